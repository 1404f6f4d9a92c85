// The form-description reader: every kind of value, and every kind of error with its line and
// nothing left behind.

#include <gtest/gtest.h>

#include <QLabel>
#include <string>

#include <vcl/Forms.h>
#include <vcl/StdCtrls.h>
#include <vcl/detail/Widgets.h>

namespace {

// The values run 0, 1, 2, and TThing starts at mdSlow, so its default is not simply zero and a
// default wrongly taken as 0 shows up in the tests below.
enum TMode { mdOff, mdSlow, mdFast };
constexpr TIdentMapEntry kModeIdents[] = {{mdOff, "mdOff"}, {mdSlow, "mdSlow"}, {mdFast, "mdFast"}};
const TTypeInfo TypeInfo_TMode = EnumType<TMode>("TMode", kModeIdents);

using TFlags = unsigned;
// For a set the first number of an entry is a bit position, not a mask: [flA, flC] becomes (1 <<
// 0) | (1 << 2) = 5. An entry whose number was already a mask would set the wrong bit.
constexpr TIdentMapEntry kFlagIdents[] = {{0, "flA"}, {1, "flB"}, {2, "flC"}};
const TTypeInfo TypeInfo_TFlags{TTypeKind::Set, "TFlags", kFlagIdents};

using TTickEvent = TClosure<void(TObject* Sender, char Tick)>;
// The extra char parameter sets this event apart from TNotifyEvent. The HandlerOfOtherSignature
// case depends on it: Ticked fits OnTick but is refused for OnCreate.
const TTypeInfo TypeInfo_TTickEvent = EventType<TTickEvent>("TTickEvent");

// A non-visual component with a published property of every kind.
class TThing : public TComponent {
 public:
  explicit TThing(TComponent* AOwner) : TComponent(AOwner) {}
  static const TClassInfo StaticClass;
  // Reports the class of the actual object, so code holding only a TComponent pointer still
  // reaches TThing's own property table.
  const TClassInfo& ClassType() const override { return StaticClass; }

  int Count() const { return count_; }
  void SetCount(int v) { count_ = v; }
  bool Active() const { return active_; }
  void SetActive(bool v) { active_ = v; }
  TMode Mode() const { return mode_; }
  void SetMode(TMode v) { mode_ = v; }
  TFlags Flags() const { return flags_; }
  void SetFlags(TFlags v) { flags_ = v; }
  const AnsiString& Label() const { return label_; }
  void SetLabel(const AnsiString& v) { label_ = v; }
  Word Rate() const { return rate_; }
  void SetRate(Word v) { rate_ = v; }
  TColor Shade() const { return shade_; }
  void SetShade(TColor v) { shade_ = v; }
  // There is no setter, and the property table passes nullptr in its place. A description that
  // assigns Version is refused as read-only.
  int Version() const { return 3; }
  /// A writer that refuses, as a component may.
  int Strict() const { return 0; }
  void SetStrict(int v) {
    if (v < 0) throw Exception("Strict must not be negative");
  }

  TTickEvent OnTick;
  TNotifyEvent OnPing;

 private:
  // These starting values must agree with the defaults in kThingProperties, for example mdSlow,
  // 120 and clBlue. PublishedDefaults compares the two, so change them together.
  int count_ = 0;
  bool active_ = false;
  TMode mode_ = mdSlow;
  TFlags flags_ = 0;
  AnsiString label_;
  Word rate_ = 120;
  TColor shade_ = clBlue;
};

// The last argument of an ordinal entry is its default. Version gives none, and neither do the
// string and event entries, so those three kinds take no part in the comparison of defaults.
const TPropInfo kThingProperties[] = {
    OrdProperty<&TThing::Count, &TThing::SetCount>("Count", TypeInfo_Integer, 0),
    OrdProperty<&TThing::Active, &TThing::SetActive>("Active", TypeInfo_Boolean, false),
    OrdProperty<&TThing::Mode, &TThing::SetMode>("Mode", TypeInfo_TMode, mdSlow),
    OrdProperty<&TThing::Flags, &TThing::SetFlags>("Flags", TypeInfo_TFlags, 0),
    StrProperty<&TThing::Label, &TThing::SetLabel>("Label"),
    OrdProperty<&TThing::Rate, &TThing::SetRate>("Rate", TypeInfo_Word, 120),
    OrdProperty<&TThing::Shade, &TThing::SetShade>("Shade", TypeInfo_TColor, clBlue),
    OrdProperty<&TThing::Version, nullptr>("Version", TypeInfo_Integer),
    OrdProperty<&TThing::Strict, &TThing::SetStrict>("Strict", TypeInfo_Integer, 0),
    EventProperty<&TThing::OnTick>("OnTick", TypeInfo_TTickEvent),
    EventProperty<&TThing::OnPing>("OnPing", TypeInfo_TNotifyEvent),
};

// The function lets the reader create a TThing knowing only its class info, with the given
// component as owner. The property table stands above because this object refers to it, and
// objects in one source file are initialised from top to bottom.
const TClassInfo TThing::StaticClass{"TThing", &TComponent::StaticClass,
                                     [](TComponent* o) -> TComponent* { return new TThing(o); }, kThingProperties};

// The form the descriptions are read into. Its pointers start null and are filled by the reader
// when an object of the same name appears, so a null pointer afterwards means that no such object
// was read.
class TReaderForm : public TForm {
 public:
  TLabel* Lbl = nullptr;
  TComboBox* Combo = nullptr;
  TMemo* Memo = nullptr;
  TButton* Btn = nullptr;
  TThing* Thing = nullptr;

  // Both handlers just record their arguments on the form. A test can then fire the event and see
  // that the closure reached this very form with the right sender.
  void Pinged(TObject* Sender) { pinged = Sender; }
  void Ticked(TObject* Sender, char Tick) {
    ticked = Sender;
    lastTick = Tick;
  }

  TObject* pinged = nullptr;
  TObject* ticked = nullptr;
  char lastTick = 0;

  explicit TReaderForm(TComponent* Owner) : TForm(Owner) {}
  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }
};

// The link between an object's name in the text and the pointer it fills. The pointer's class
// counts too: "object Lbl: TButton" is an error because Lbl is declared as a TLabel.
const TFieldInfo kReaderFormFields[] = {
    PublishedField<&TReaderForm::Lbl>("Lbl"),     PublishedField<&TReaderForm::Combo>("Combo"),
    PublishedField<&TReaderForm::Memo>("Memo"),   PublishedField<&TReaderForm::Btn>("Btn"),
    PublishedField<&TReaderForm::Thing>("Thing"),
};
// Event values are looked up here by name. A handler that is missing from this table cannot be
// named in a description, even if the form has such a method.
const TMethodInfo kReaderFormMethods[] = {
    PublishedMethod<&TReaderForm::Pinged>("Pinged"),
    PublishedMethod<&TReaderForm::Ticked>("Ticked"),
};
// No create function is given, since the tests construct the form themselves, and the empty braces
// mean it adds no properties. Left, Caption, Font and the rest are found through the parent
// classes.
const TClassInfo TReaderForm::StaticClass{"TReaderForm", &TForm::StaticClass, nullptr, {},
                                          kReaderFormFields, kReaderFormMethods};

class Reader : public ::testing::Test {
 protected:
  // Every test gets a new form, so nothing one test reads can reach the next. It has no owner,
  // which is why TearDown must free it; that also runs when an ASSERT has ended the test early.
  void SetUp() override { form_ = new TReaderForm(nullptr); }
  void TearDown() override { form_->Free(); }
  void Read(const std::string& text) { ReadComponentText(form_, text, "TEST"); }
  TReaderForm* form_ = nullptr;
};

TEST_F(Reader, AppliesEveryKindOfValue) {
  Read(R"(object ReaderForm: TReaderForm
  Left = -20
  Top = $20
  Caption = 'It''s '#9'tabbed'#32 +
    ' and joined  '
  ClientWidth = 300
  ClientHeight = 200
  BorderStyle = bsDialog
  BorderIcons = [biSystemMenu]
  Font.Height = -13
  Font.Name = 'Arial'
  Font.Style = [fsBold, fsItalic]
  Font.Color = $00FF00
  object Thing: TThing
    Count = -2147483648
    Active = True
    Mode = mdFast
    Flags = [flA, flC]
    Label = #65#66'C'#$44
    Rate = 65535
    Shade = clTeal
    Tag = 7
    OnTick = Ticked
    OnPing = Pinged
  end
  object Lbl: TLabel
    Left = 8
    Top = 40
    Caption = '<b>bold?</b> & more'
    Alignment = taCenter
    Cursor = crHandPoint
  end
  object Combo: TComboBox
    Left = 8
    Top = 16
    Items.Strings = (
      'one'
      'two'
      ''
      'four  ')
    ItemIndex = 1
    TabOrder = 0
  end
  object Memo: TMemo
    Lines.Strings = (
      'first'
      '     '
      'tab'#9)
    ReadOnly = True
    ScrollBars = ssVertical
  end
end
)");
  EXPECT_EQ(form_->Name(), "ReaderForm");
  EXPECT_EQ(form_->Left(), -20);
  // The dollar sign marks a hexadecimal number: $20 is 2 * 16 = 32.
  EXPECT_EQ(form_->Top(), 32);
  // The doubled quote stands for one quote and #9 for a tab. #32 adds a space before the '+', and
  // the joined string begins with its own, hence the two spaces after "tabbed".
  EXPECT_EQ(form_->Caption(), "It's \ttabbed  and joined  ");
  EXPECT_EQ(form_->ClientWidth(), 300);
  EXPECT_EQ(form_->BorderStyle(), bsDialog);
  EXPECT_EQ(form_->BorderIcons(), biSystemMenu);
  EXPECT_EQ(form_->Font()->Height(), -13);
  EXPECT_EQ(form_->Font()->Name(), "Arial");
  EXPECT_EQ(form_->Font()->Style(), fsBold | fsItalic);
  EXPECT_EQ(form_->Font()->Color(), RGB(0, 0xFF, 0));

  ASSERT_NE(form_->Thing, nullptr);
  EXPECT_EQ(form_->Thing->Owner(), form_);
  // The lowest 32-bit value. Its magnitude, 2147483648, is one more than the largest int, so the
  // range can only be judged once the sign has been applied.
  EXPECT_EQ(form_->Thing->Count(), INT32_MIN);
  EXPECT_TRUE(form_->Thing->Active());
  EXPECT_EQ(form_->Thing->Mode(), mdFast);
  EXPECT_EQ(form_->Thing->Flags(), 0b101u);
  // Character codes and quoted text join without a '+': #65 is A, #66 is B, then the quoted C, and
  // #$44 is 68, which is D.
  EXPECT_EQ(form_->Thing->Label(), "ABCD");
  // The largest Word. The WordOutOfRange case uses the next number, 65536, so the two pin the
  // limit from both sides.
  EXPECT_EQ(form_->Thing->Rate(), 65535);
  EXPECT_EQ(form_->Thing->Shade(), clTeal);
  EXPECT_EQ(form_->Thing->Tag(), 7);
  // An ASSERT, because the closure is called on the next line and must be bound by then.
  ASSERT_TRUE(form_->Thing->OnTick);
  form_->Thing->OnTick(form_->Thing, 42);
  EXPECT_EQ(form_->ticked, form_->Thing);
  EXPECT_EQ(form_->lastTick, 42);
  form_->Thing->OnPing(form_->Thing);
  EXPECT_EQ(form_->pinged, form_->Thing);

  // Stops the test here if the field was not filled, as the lines below dereference it.
  ASSERT_NE(form_->Lbl, nullptr);
  EXPECT_EQ(form_->Lbl->Parent(), form_);
  // Tags and the ampersand are kept as ordinary characters in the caption.
  EXPECT_EQ(form_->Lbl->Caption(), "<b>bold?</b> & more");
  EXPECT_EQ(form_->Lbl->Alignment(), taCenter);
  EXPECT_EQ(form_->Lbl->Cursor(), crHandPoint);
  // The description gives the label no font, so it still follows its parent and shows the form's
  // Arial.
  EXPECT_TRUE(form_->Lbl->ParentFont());
  EXPECT_EQ(form_->Lbl->Font()->Name(), "Arial");

  ASSERT_NE(form_->Combo, nullptr);
  // Blank entries and trailing spaces in a list are data and must survive the reading.
  EXPECT_EQ(form_->Combo->Items()->ToVector(), (std::vector<AnsiString>{"one", "two", "", "four  "}));
  // Indexes start at 0, so 1 selects 'two'. In the text ItemIndex stands after Items.Strings, so
  // the items are present when the index is applied.
  EXPECT_EQ(form_->Combo->ItemIndex(), 1);
  EXPECT_EQ(form_->Combo->Text(), "two");
  EXPECT_EQ(form_->Combo->TabOrder(), 0);

  ASSERT_NE(form_->Memo, nullptr);
  EXPECT_EQ(form_->Memo->Lines()->ToVector(), (std::vector<AnsiString>{"first", "     ", "tab\t"}));
  EXPECT_TRUE(form_->Memo->ReadOnly());
  EXPECT_EQ(form_->Memo->ScrollBars(), ssVertical);
  EXPECT_EQ(form_->Btn, nullptr) << "a field with no object in the description stays unassigned";
}

TEST_F(Reader, ValuesAreAppliedInTheOrderOfTheText) {
  // A later value for the same property wins, and a sub-property after ParentFont = True
  // makes the font the control's own again.
  Read(R"(object F: TReaderForm
  object Lbl: TLabel
    Caption = 'first'
    Caption = 'second'
    ParentFont = True
    Font.Color = clRed
  end
end
)");
  EXPECT_EQ(form_->Lbl->Caption(), "second");
  EXPECT_FALSE(form_->Lbl->ParentFont());
  EXPECT_EQ(form_->Lbl->Font()->Color(), clRed);
}

// Two forms with the same owner cannot share a name, so the second Main becomes Main_1 instead of
// failing. Inside one description a repeated name is an error, as the DuplicateName case shows.
TEST_F(Reader, TwoFormsOfOneClassGetDistinctNames) {
  TComponent owner(nullptr);
  auto* a = new TReaderForm(&owner);
  auto* b = new TReaderForm(&owner);
  ReadComponentText(a, "object Main: TReaderForm\nend\n", "A");
  ReadComponentText(b, "object Main: TReaderForm\nend\n", "B");
  EXPECT_EQ(a->Name(), "Main");
  EXPECT_EQ(b->Name(), "Main_1");
}

struct Malformed {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* Name;
  const char* Text;
  // Counted from 1, and it is the line where the reader notices the error, which may be later than
  // where the construct began.
  int Line;
  // A fragment to be found anywhere in the message, so it may leave out details that follow.
  const char* Message;
  // GoogleTest finds this function when it prints a parameter, and so shows the short name instead
  // of the raw bytes of the struct.
  friend void PrintTo(const Malformed& m, std::ostream* os) { *os << m.Name; }
};

const Malformed kMalformed[] = {
    {"Empty", "", 1, "'object' expected but the text ends"},
    {"NoEnd", "object F: TReaderForm\n  Left = 1\n", 3, "'end' expected but the text ends"},
    {"TextAfterEnd", "object F: TReaderForm\nend\nend\n", 3, "text after the final 'end'"},
    {"NoColon", "object F TReaderForm\nend\n", 1, "':' expected"},
    {"NoClassName", "object F: 5\nend\n", 1, "class name expected but found a number"},
    {"WrongRootClass", "object F: TLabel\nend\n", 1, "the description is for TLabel, not for TReaderForm"},
    {"UnknownClass", "object F: TReaderForm\n  object X: TNope\n  end\nend\n", 2, "class TNope not found"},
    {"UnknownProperty", "object F: TReaderForm\n  Nope = 1\nend\n", 2, "TReaderForm has no property Nope"},
    {"UnknownSubObject", "object F: TReaderForm\n  Nope.Color = clRed\nend\n", 2, "has no object property Nope"},
    {"UnknownSubProperty", "object F: TReaderForm\n  Font.Nope = 1\nend\n", 2, "TFont has no property Nope"},
    {"StringForInteger", "object F: TReaderForm\n  Left = '1'\nend\n", 2, "invalid value for Left (Integer): a string"},
    {"IntegerForString", "object F: TReaderForm\n  Caption = 12\nend\n", 2, "invalid value for Caption (string)"},
    {"UnknownIdentifier", "object F: TReaderForm\n  Color = clNope\nend\n", 2, "invalid value for Color (TColor): an identifier 'clNope'"},
    {"UnknownEnumValue", "object F: TReaderForm\n  BorderStyle = bsWrong\nend\n", 2, "invalid value for BorderStyle"},
    {"IntegerForEnum", "object F: TReaderForm\n  BorderStyle = 1\nend\n", 2, "invalid value for BorderStyle"},
    {"BadBoolean", "object F: TReaderForm\n  object Lbl: TLabel\n    AutoSize = Yes\n  end\nend\n", 3, "invalid value for AutoSize (Boolean)"},
    {"UnknownSetElement", "object F: TReaderForm\n  Font.Style = [fsBold, fsNope]\nend\n", 2, "'fsNope' is not an element of TFontStyles"},
    {"SetForInteger", "object F: TReaderForm\n  Left = [fsBold]\nend\n", 2, "invalid value for Left"},
    {"UnknownHandler", "object F: TReaderForm\n  OnCreate = Missing\nend\n", 2, "TReaderForm has no method Missing for OnCreate"},
    {"HandlerOfOtherSignature", "object F: TReaderForm\n  OnCreate = Ticked\nend\n", 2, "method Ticked does not have the parameters of TNotifyEvent"},
    {"HandlerAsString", "object F: TReaderForm\n  OnCreate = 'Pinged'\nend\n", 2, "invalid value for OnCreate"},
    {"UnterminatedString", "object F: TReaderForm\n  Caption = 'abc\nend\n", 2, "unterminated string"},
    {"PlusWithoutString", "object F: TReaderForm\n  Caption = 'a' +\n 1\nend\n", 3, "string expected after '+'"},
    {"MissingEquals", "object F: TReaderForm\n  Caption 'a'\nend\n", 2, "'=' expected but found a string"},
    {"NumberTooLarge", "object F: TReaderForm\n  Tag = 99999999999999999999\nend\n", 2, "number out of range"},
    {"IntegerOutOfRange", "object F: TReaderForm\n  Left = 3000000000\nend\n", 2, "value 3000000000 out of range for Left"},
    {"WordOutOfRange", "object F: TReaderForm\n  object Thing: TThing\n    Rate = 65536\n  end\nend\n", 3, "out of range for Rate (Word)"},
    {"NegativeWord", "object F: TReaderForm\n  object Thing: TThing\n    Rate = -1\n  end\nend\n", 3, "out of range for Rate"},
    {"FloatNumber", "object F: TReaderForm\n  Left = 1.5\nend\n", 2, "invalid number"},
    {"CharacterCodeTooLarge", "object F: TReaderForm\n  Caption = #1114112\nend\n", 2, "character code out of range"},
    {"ReadOnlyProperty", "object F: TReaderForm\n  object Thing: TThing\n    Version = 4\n  end\nend\n", 3, "property Version is read-only"},
    {"ObjectPropertyGivenAValue", "object F: TReaderForm\n  Font = 1\nend\n", 2, "property Font is an object"},
    {"WriterRefuses", "object F: TReaderForm\n  object Thing: TThing\n    Strict = -1\n  end\nend\n", 3, "Strict must not be negative"},
    {"DuplicateName", "object F: TReaderForm\n  object A: TLabel\n  end\n  object A: TButton\n  end\nend\n", 4, "a component named A already exists"},
    {"FieldOfOtherClass", "object F: TReaderForm\n  object Lbl: TButton\n  end\nend\n", 2, "field Lbl is a TLabel, not a TButton"},
    {"ControlInsideALabel", "object F: TReaderForm\n  object L: TLabel\n    object B: TButton\n    end\n  end\nend\n", 3, "cannot hold the control B"},
    {"NotAComponentClass", "object F: TReaderForm\n  object X: TStringList\n  end\nend\n", 2, "class TStringList not found"},
    {"InheritedObject", "inherited F: TReaderForm\nend\n", 1, "'inherited' objects are not supported"},
    {"BinaryValue", "object F: TReaderForm\n  Caption = {00FF}\nend\n", 2, "binary property values are not supported"},
    {"CollectionValue", "object F: TReaderForm\n  Caption = <\n  >\nend\n", 2, "collection property values are not supported"},
    {"StrayCharacter", "object F: TReaderForm\n  Caption = @\nend\n", 2, "unexpected character '@'"},
    {"ControlCharacter", "object F: TReaderForm\n\x01\nend\n", 2, "unexpected character #1"},
    {"ListOfNumbers", "object F: TReaderForm\n  object Memo: TMemo\n    Lines.Strings = (\n      1)\n  end\nend\n", 4, "string or ')' expected"},
    {"StringsGivenAString", "object F: TReaderForm\n  object Memo: TMemo\n    Lines.Strings = 'x'\n  end\nend\n", 3, "a list of strings expected"},
    {"BadPropertyName", "object F: TReaderForm\n  Font..Color = clRed\nend\n", 2, "invalid property name"},
    {"BadComponentName", "object F: TReaderForm\n  object 'A': TLabel\n  end\nend\n", 2, "object name expected but found a string"},
    {"ErrorAfterSeveralObjects",
     "object F: TReaderForm\n  object Lbl: TLabel\n  end\n  object Combo: TComboBox\n  end\n  object Thing: TThing\n    "
     "Mode = mdNope\n  end\nend\n",
     7, "invalid value for Mode (TMode)"},
};

// Combines the form fixture with a table row as parameter, so each row runs as a test of its own
// with a new form.
class ReaderErrors : public Reader, public ::testing::WithParamInterface<Malformed> {};

// After the exception the form must own no components, hold no controls and have its field
// pointers null again. ErrorAfterSeveralObjects is the telling case, as the mistake comes after
// two complete objects. Property values set on the form itself are not part of these checks.
TEST_P(ReaderErrors, RaiseWithTheLineAndLeaveNothingBehind) {
  const Malformed& m = GetParam();
  try {
    Read(m.Text);
    // FAIL returns from the test at once, so the checks below run only after an EReadError was
    // caught.
    FAIL() << "no exception";
  } catch (const EReadError& e) {
    const std::string want = "TEST line " + std::to_string(m.Line) + ": ";
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // message begins with the source name and line.
    EXPECT_EQ(e.Message().rfind(want, 0), 0u) << e.Message();
    EXPECT_NE(e.Message().find(m.Message), std::string::npos) << e.Message();
  }
  EXPECT_EQ(form_->ComponentCount(), 0);
  EXPECT_EQ(form_->ControlCount(), 0);
  // A pointer still set here would refer to a component the form no longer has.
  EXPECT_EQ(form_->Lbl, nullptr);
  EXPECT_EQ(form_->Combo, nullptr);
  EXPECT_EQ(form_->Memo, nullptr);
  EXPECT_EQ(form_->Btn, nullptr);
  EXPECT_EQ(form_->Thing, nullptr);
}

// Names each test after its row, so a failure shows NoColon, for instance, and not an index.
INSTANTIATE_TEST_SUITE_P(Malformed, ReaderErrors, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(Reader, NestingDeeperThanAWindowIsRefused) {
  std::string text = "object F: TReaderForm\n";
  // A label cannot hold a control, yet the error expected is the one about depth. The limit must
  // therefore be noticed before the reader tries to put L1 inside L0.
  for (int i = 0; i < 40; ++i) text += "object L" + std::to_string(i) + ": TLabel\n";
  // One 'end' for each label, and a last one below for the form, leave the text well formed apart
  // from its depth.
  for (int i = 0; i < 40; ++i) text += "end\n";
  text += "end\n";
  try {
    Read(text);
    FAIL() << "no exception";
  } catch (const EReadError& e) {
    EXPECT_NE(e.Message().find("nested too deeply"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(form_->ComponentCount(), 0);
}

TEST_F(Reader, MissingResourceRaises) {
  // A missing resource has its own exception type, as no text was found in which a line could be
  // named.
  EXPECT_THROW(ReadComponentRes(form_, "NOSUCHFORM"), EResNotFound);
}

TEST_F(Reader, ResourcesAreFoundByName) {
  // Static, so the text stays valid after this test returns, however long the registration refers
  // to it.
  static const char text[] = "object F: TReaderForm\n  Caption = 'from a resource'\nend\n";
  // The size leaves out the terminating null, which would otherwise count as a character of the
  // description.
  RegisterResource("TREADERFORM", text, sizeof text - 1);
  // Registered in capitals and asked for in small letters: the case of a resource name does not
  // matter.
  ReadComponentRes(form_, "treaderform");
  EXPECT_EQ(form_->Caption(), "from a resource");
}

// Stream defaults are what a fresh instance carries: a description that leaves a property out
// gets exactly its default.
TComponent* Fresh(const TClassInfo& c, TComponent* owner) {
  // Classes with a create function are built through it. The two lines below serve those without
  // one, so another such class added to the test needs its own branch, or it would be built as a
  // plain TComponent and its getters would run on the wrong type.
  if (c.Create != nullptr) return c.Create(owner);
  if (&c == &TForm::StaticClass) return new TForm(owner);
  return new TComponent(owner);
}

// Builds one instance of each class and compares its ordinal properties with the declared
// defaults, from the class itself up through its parents.
TEST(PublishedDefaults, AreTheConstructorsValues) {
  const TClassInfo* classes[] = {&TComponent::StaticClass, &TLabel::StaticClass, &TComboBox::StaticClass,
                                 &TButton::StaticClass,    &TMemo::StaticClass,  &TForm::StaticClass,
                                 &TThing::StaticClass};
  TComponent owner(nullptr);
  for (const TClassInfo* c : classes) {
    TComponent* instance = Fresh(*c, &owner);
    int checked = 0;
    for (const TClassInfo* k = c; k != nullptr; k = k->Parent) {
      for (const TPropInfo& p : k->Properties) {
        // Skips properties that declare no default and those without an ordinal getter, which
        // cannot be compared this way.
        if (!p.HasDefault || p.GetOrd == nullptr) continue;
        // The most derived declaration of a property holds its default.
        if (c->FindProperty(p.Name) != &p) continue;
        EXPECT_EQ(p.GetOrd(instance), p.Default) << c->Name << "." << p.Name;
        ++checked;
      }
    }
    // Without this a class whose properties were all skipped would pass with nothing compared.
    EXPECT_GT(checked, 0) << c->Name;
  }
  // TFont is handled apart, as it is created directly with no owner and does not go through Fresh.
  TFont font;
  for (const TPropInfo& p : TFont::StaticClass.Properties) {
    // GetOrd is called without a null check here, so a TFont property may declare a default only
    // if it has an ordinal getter.
    if (p.HasDefault) {
      EXPECT_EQ(p.GetOrd(&font), p.Default) << "TFont." << p.Name;
    }
  }
}

}  // namespace
