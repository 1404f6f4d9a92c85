// Forms: built from their descriptions, OnCreate at the end, and torn down in a safe order.

#include <vcl/Forms.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <filesystem>
#include <functional>
#include <QTest>

#include <vcl/StdCtrls.h>
#include <vcl/detail/RuntimeDir.h>
#include <vcl/detail/Widgets.h>

namespace {

// A non-visual component that, like a timer or a port, may call into the form's controls until
// it is destroyed: it records what it finds at that moment.
class TWatcher : public TComponent {
 public:
  explicit TWatcher(TComponent* AOwner) : TComponent(AOwner) {}
  ~TWatcher() override {
    // The cast holds because the watcher is created from a form's description, with that form as
    // its owner.
    auto* form = static_cast<TForm*>(Owner());
    controlsLeft = form != nullptr ? form->ControlCount() : -1;
  }
  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }
  // -2 means no watcher was destroyed since the last reset, -1 one without an owner, and 0 or more
  // the controls it still found.
  static inline int controlsLeft = -2;
};
const TClassInfo TWatcher::StaticClass{"TWatcher", &TComponent::StaticClass,
                                       [](TComponent* o) -> TComponent* { return new TWatcher(o); }};

class TSampleForm : public TForm {
 public:
  TLabel* Caption1 = nullptr;
  TWatcher* Watcher1 = nullptr;
  // The new caption replaces the one in the description, which shows that OnCreate came after the
  // label's properties were read.
  void FormCreate(TObject*) {
    createdWithLabel = Caption1 != nullptr && Watcher1 != nullptr;
    Caption1->SetCaption("set by OnCreate");
  }
  void Caption1Click(TObject* Sender) { clickedBy = Sender; }
  bool createdWithLabel = false;
  TObject* clickedBy = nullptr;

  // InitInheritedComponent has to be called from this body and not from a base constructor: only
  // here have the member initialisers run, which would otherwise set the fields back to null and
  // false, and only here does the virtual ClassType answer for this class.
  explicit TSampleForm(TComponent* Owner) : TForm(Owner) { InitInheritedComponent(); }
  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }
};

// The strings tie the description to the class: field names match its object names, method names
// its OnCreate and OnClick values. Both tables stand before StaticClass, which takes them, since
// these objects are initialised from top to bottom.
const TFieldInfo kSampleFields[] = {PublishedField<&TSampleForm::Caption1>("Caption1"),
                                    PublishedField<&TSampleForm::Watcher1>("Watcher1")};
const TMethodInfo kSampleMethods[] = {PublishedMethod<&TSampleForm::FormCreate>("FormCreate"),
                                      PublishedMethod<&TSampleForm::Caption1Click>("Caption1Click")};
const TClassInfo TSampleForm::StaticClass{"TSampleForm", &TForm::StaticClass, nullptr, {}, kSampleFields,
                                          kSampleMethods};

const char kSample[] = R"(object SampleForm: TSampleForm
  ClientWidth = 200
  ClientHeight = 100
  OnCreate = FormCreate
  object Caption1: TLabel
    Left = 8
    Top = 8
    Caption = 'from the description'
    OnClick = Caption1Click
  end
  object Watcher1: TWatcher
  end
end
)";
// The 1 taken off is the closing zero that sizeof counts. This works only while kSample is an
// array, not a pointer.
const TResourceRegistration kSampleResource("TSAMPLEFORM", kSample, sizeof kSample - 1);

TEST(Form, IsBuiltFromItsDescriptionAndThenRaisesOnCreate) {
  auto* form = new TSampleForm(nullptr);
  EXPECT_TRUE(form->createdWithLabel);
  EXPECT_EQ(form->Caption1->Caption(), "set by OnCreate");
  EXPECT_EQ(form->ClientWidth(), 200);
  form->Free();
}

// Caption1 is the form's one control, so the watcher must count 1; 0 would mean that the label
// went first. The reset matters because the static keeps its value from test to test.
TEST(Form, NonVisualComponentsGoBeforeAnyControl) {
  TWatcher::controlsLeft = -2;
  auto* form = new TSampleForm(nullptr);
  form->Free();
  EXPECT_EQ(TWatcher::controlsLeft, 1) << "the label must still exist when the watcher stops";
}

// A plain delete bypasses Free, so the order has to come from the destructors themselves.
TEST(Form, NonVisualComponentsGoFirstAlsoWhenDeletedDirectly) {
  TWatcher::controlsLeft = -2;
  delete new TSampleForm(nullptr);
  EXPECT_EQ(TWatcher::controlsLeft, 1);
}

TEST(Form, ClickingALabelRaisesItsOnClick) {
  auto* form = new TSampleForm(nullptr);
  form->Show();
  // The click goes to the label's Qt widget, so the way from the mouse event to OnClick is tested
  // as well, and Sender must be the label, not the form.
  QTest::mouseClick(vcl::detail::WidgetOf(form->Caption1), Qt::LeftButton);
  EXPECT_EQ(form->clickedBy, form->Caption1);
  form->Free();
}

class TBrokenForm : public TForm {
 public:
  TLabel* Caption1 = nullptr;
  explicit TBrokenForm(TComponent* Owner) : TForm(Owner) { InitInheritedComponent(); }
  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }
};
const TFieldInfo kBrokenFields[] = {PublishedField<&TBrokenForm::Caption1>("Caption1")};
const TClassInfo TBrokenForm::StaticClass{"TBrokenForm", &TForm::StaticClass, nullptr, {}, kBrokenFields};
const char kBroken[] = "object BrokenForm: TBrokenForm\n  object Caption1: TLabel\n    Width = 'wide'\n  end\nend\n";
const TResourceRegistration kBrokenResource("TBROKENFORM", kBroken, sizeof kBroken - 1);

// The exception leaves the constructor's body, so ~TBrokenForm never runs, but the language
// destroys the finished TForm base and frees the memory. The base has to leave the owner's list on
// that path, or the owner would keep a dangling pointer. The variable stays null because the
// assignment is never reached.
TEST(Form, ThatCannotBeReadIsNotCreated) {
  TComponent owner(nullptr);
  TBrokenForm* form = nullptr;
  try {
    form = new TBrokenForm(&owner);
    FAIL() << "created";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), "TBROKENFORM line 3: invalid value for Width (Integer): a string");
  }
  EXPECT_EQ(form, nullptr);
  EXPECT_EQ(owner.ComponentCount(), 0);
}

// The fallback runtime directory: used only when it is a real directory of this user's that
// nobody else can reach. Each case prepares the path as someone might have left it.
struct RuntimeDirCase {
  const char* Name;
  // Receives the path to be judged, where nothing exists yet, and the scratch directory around it
  // for whatever else the case needs.
  std::function<void(const std::string& path, const std::string& scratch)> Prepare;
  bool Usable;
  bool NeedsRoot = false;
  friend void PrintTo(const RuntimeDirCase& c, std::ostream* os) { *os << c.Name; }
};

const RuntimeDirCase kRuntimeDirs[] = {
    {"MissingIsMadeWithMode0700", [](const std::string&, const std::string&) {}, true},
    {"OurOwnWithMode0700", [](const std::string& p, const std::string&) { mkdir(p.c_str(), 0700); }, true},
    {"OurOwnOpenToAll",
     [](const std::string& p, const std::string&) {
       mkdir(p.c_str(), 0700);
       // The umask cuts the mode given to mkdir (0777 under 022 gives 0755) but not the one given
       // to chmod.
       chmod(p.c_str(), 0777);
     },
     false},
    {"AnotherUsersOpenToAll",
     [](const std::string& p, const std::string&) {
       mkdir(p.c_str(), 0777);
       chmod(p.c_str(), 0777);
       ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
     },
     false, true},
    {"AnotherUsersWithMode0700",
     [](const std::string& p, const std::string&) {
       mkdir(p.c_str(), 0700);
       // The mode is right here, so the owner alone must get the directory refused. The case runs
       // only as root, whose id is not 65534.
       ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
     },
     false, true},
    {"ALinkToOurOwnDirectory",
     [](const std::string& p, const std::string& scratch) {
       const std::string target = scratch + "/elsewhere";
       mkdir(target.c_str(), 0700);
       // The target would pass by itself, being ours with mode 0700; the link is the one reason to
       // refuse.
       ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
     },
     false},
    {"AFile",
     [](const std::string& p, const std::string&) {
       FILE* f = std::fopen(p.c_str(), "w");
       ASSERT_NE(f, nullptr);
       std::fclose(f);
     },
     false},
};

class RuntimeDir : public ::testing::TestWithParam<RuntimeDirCase> {
 protected:
  void SetUp() override {
    // This must be a writable array, since mkdtemp puts the name it picked over the X's.
    char dir[] = "/tmp/zorven-runtime-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    scratch_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(scratch_); }
  std::string scratch_;
};

TEST_P(RuntimeDir, IsUsedOnlyWhenItIsSafelyOurs) {
  if (GetParam().NeedsRoot && geteuid() != 0) GTEST_SKIP() << "making a directory another user owns needs root";
  const std::string path = scratch_ + "/runtime";
  GetParam().Prepare(path, scratch_);
  EXPECT_EQ(vcl::detail::UsableRuntimeDir(path.c_str()), GetParam().Usable);
  // Unlike stat, lstat looks at the path itself and not through a link. It must succeed in every
  // case, so a missing directory has to have been made by UsableRuntimeDir.
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  if (GetParam().Usable) {
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

INSTANTIATE_TEST_SUITE_P(Prepared, RuntimeDir, ::testing::ValuesIn(kRuntimeDirs),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
