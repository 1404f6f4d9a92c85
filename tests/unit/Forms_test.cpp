// Forms: built from their descriptions, OnCreate at the end, and torn down in a safe order.

#include <vcl/Forms.h>

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include <vcl/StdCtrls.h>
#include <vcl/detail/Widgets.h>

namespace {

// A non-visual component that, like a timer or a port, may call into the form's controls until
// it is destroyed: it records what it finds at that moment.
class TWatcher : public TComponent {
 public:
  explicit TWatcher(TComponent* AOwner) : TComponent(AOwner) {}
  ~TWatcher() override {
    auto* form = static_cast<TForm*>(Owner());
    controlsLeft = form != nullptr ? form->ControlCount() : -1;
  }
  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }
  static inline int controlsLeft = -2;
};
const TClassInfo TWatcher::StaticClass{"TWatcher", &TComponent::StaticClass,
                                       [](TComponent* o) -> TComponent* { return new TWatcher(o); }};

class TSampleForm : public TForm {
 public:
  TLabel* Caption1 = nullptr;
  TWatcher* Watcher1 = nullptr;
  void FormCreate(TObject*) {
    createdWithLabel = Caption1 != nullptr && Watcher1 != nullptr;
    Caption1->SetCaption("set by OnCreate");
  }
  void Caption1Click(TObject* Sender) { clickedBy = Sender; }
  bool createdWithLabel = false;
  TObject* clickedBy = nullptr;

  explicit TSampleForm(TComponent* Owner) : TForm(Owner) { InitInheritedComponent(); }
  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }
};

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
const TResourceRegistration kSampleResource("TSAMPLEFORM", kSample, sizeof kSample - 1);

TEST(Form, IsBuiltFromItsDescriptionAndThenRaisesOnCreate) {
  auto* form = new TSampleForm(nullptr);
  EXPECT_TRUE(form->createdWithLabel);
  EXPECT_EQ(form->Caption1->Caption(), "set by OnCreate");
  EXPECT_EQ(form->ClientWidth(), 200);
  form->Free();
}

TEST(Form, NonVisualComponentsGoBeforeAnyControl) {
  TWatcher::controlsLeft = -2;
  auto* form = new TSampleForm(nullptr);
  form->Free();
  EXPECT_EQ(TWatcher::controlsLeft, 1) << "the label must still exist when the watcher stops";
}

TEST(Form, NonVisualComponentsGoFirstAlsoWhenDeletedDirectly) {
  TWatcher::controlsLeft = -2;
  delete new TSampleForm(nullptr);
  EXPECT_EQ(TWatcher::controlsLeft, 1);
}

TEST(Form, ClickingALabelRaisesItsOnClick) {
  auto* form = new TSampleForm(nullptr);
  form->Show();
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

}  // namespace
