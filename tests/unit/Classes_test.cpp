// Components and their ownership, closures, registration.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <vcl/Classes.h>
#include <vcl/StdCtrls.h>

namespace {

// Records its own destruction, so that tests can see who freed what, and in which order.
class TProbe : public TComponent {
 public:
  TProbe(TComponent* AOwner, std::vector<std::string>* log) : TComponent(AOwner), log_(log) {}
  // The name is read here, while the TComponent part is still whole, so the log gives the order in
  // which the probes' own destructors ran.
  ~TProbe() override { log_->push_back(Name()); }

 private:
  std::vector<std::string>* log_;
};

TEST(Component, OwnerFreesWhatItOwnsLastCreatedFirst) {
  std::vector<std::string> log;
  auto* owner = new TProbe(nullptr, &log);
  owner->SetName("Owner");
  auto* a = new TProbe(owner, &log);
  a->SetName("A");
  auto* b = new TProbe(owner, &log);
  b->SetName("B");
  // C belongs to B, not to the owner, so the owner counts two components. Freeing it logs Owner,
  // then B as the last created, then B's own C, and A at the end.
  auto* c = new TProbe(b, &log);
  c->SetName("C");
  EXPECT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(owner->FindComponent("b"), b) << "names compare without case";
  owner->Free();
  // Each component's own destructor runs before it frees what it owns.
  EXPECT_EQ(log, (std::vector<std::string>{"Owner", "B", "C", "A"}));
}

TEST(Component, FreedFirstItLeavesItsOwnersList) {
  std::vector<std::string> log;
  // Declared after the log and so destroyed before it: b is freed with its owner at the end of the
  // test and still writes its name to a live vector.
  TComponent owner(nullptr);
  auto* a = new TProbe(&owner, &log);
  auto* b = new TProbe(&owner, &log);
  a->Free();
  ASSERT_EQ(owner.ComponentCount(), 1);
  EXPECT_EQ(owner.Components(0), b);
}

TEST(Component, NamesAreIdentifiersAndUniqueWithinTheOwner) {
  TComponent owner(nullptr);
  auto* a = new TComponent(&owner);
  auto* b = new TComponent(&owner);
  a->SetName("Label1");
  EXPECT_THROW(b->SetName("LABEL1"), EReadError);
  EXPECT_THROW(b->SetName("1abel"), EReadError);
  EXPECT_THROW(b->SetName("has space"), EReadError);
  // A refused name changes nothing: after three throws b still has the empty name it began with.
  EXPECT_EQ(b->Name(), "");
  b->SetName("_Label2");
  EXPECT_EQ(b->Name(), "_Label2");
  a->SetName("Label1");  // its own name again is fine
}

TEST(Component, ReparentingMovesBetweenOwners) {
  TComponent first(nullptr), second(nullptr);
  auto* c = new TComponent(&first);
  // The move must also take c off the first owner's list, or both owners would free it when they
  // go out of scope.
  second.InsertComponent(c);
  EXPECT_EQ(first.ComponentCount(), 0);
  EXPECT_EQ(c->Owner(), &second);
}

struct Target {
  int calls = 0;
  int sum = 0;
  void Add(int a, int b) {
    ++calls;
    sum += a + b;
  }
  // Same signature as Add, so closures bound to one target can differ in the member alone.
  void Other(int, int) {}
};

TEST(Closure, IsTwoPointersAndCallsTheBoundMember) {
  using TAddEvent = TClosure<void(int, int)>;
  static_assert(sizeof(TAddEvent) == 2 * sizeof(void*));
  Target t;
  TAddEvent e = TAddEvent::Bind<&Target::Add>(&t);
  e(2, 3);
  EXPECT_EQ(t.calls, 1);
  EXPECT_EQ(t.sum, 5);
  EXPECT_EQ(e.Data(), &t);
}

TEST(Closure, ComparesWithUnassignedAndWithOthers) {
  using TAddEvent = TClosure<void(int, int)>;
  Target t, u;
  TAddEvent none;
  EXPECT_TRUE(none == nullptr);
  EXPECT_FALSE(static_cast<bool>(none));
  const TAddEvent add = TAddEvent::Bind<&Target::Add>(&t);
  EXPECT_FALSE(add == nullptr);
  EXPECT_EQ(add, TAddEvent::Bind<&Target::Add>(&t));
  // This pair differs only in the object and the next only in the member, so equality has to
  // compare both pointers.
  EXPECT_NE(add, TAddEvent::Bind<&Target::Add>(&u));
  EXPECT_NE(add, TAddEvent::Bind<&Target::Other>(&t));
}

TEST(SharedClosure, AReaderNeverSeesHalfOfOneAndHalfOfAnother) {
  using TAddEvent = TClosure<void(int, int)>;
  Target t, u;
  const TAddEvent first = TAddEvent::Bind<&Target::Add>(&t);
  // Differs from the first in both object and member. A mixed read, such as Add with u, therefore
  // equals neither and is counted as torn.
  const TAddEvent second = TAddEvent::Bind<&Target::Other>(&u);
  TSharedClosure<void(int, int)> shared;
  // Stored before the writer starts, since an unassigned closure read early would also count as
  // torn.
  shared.Store(first);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200000; ++i) shared.Store(i % 2 ? first : second);
    stop = true;
  });
  long long torn = 0, reads = 0;
  while (!stop) {
    const TAddEvent seen = shared.Load();
    ++reads;
    if (seen != first && seen != second) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  shared.Store(nullptr);
  EXPECT_FALSE(shared);
}

TEST(Registration, PlacesClassesOnTheirPaletteAndMakesThemFindable) {
  const TClassInfo probe{"TPaletteProbe", &TComponent::StaticClass};
  RegisterComponents("Test page", {&probe});
  // Registering the same class again must not list it twice on the page.
  RegisterComponents("Test page", {&probe});
  EXPECT_EQ(PaletteClasses("Test page"), (std::vector<const TClassInfo*>{&probe}));
  EXPECT_TRUE(PaletteClasses("No page").empty());
  EXPECT_EQ(GetClass("tpaletteprobe"), &probe);
  EXPECT_EQ(&FindClass("TLabel"), &TLabel::StaticClass) << "the library's own controls need no registration";
  EXPECT_THROW(FindClass("TNothing"), EClassNotFound);
}

TEST(SysUtils, IntToStrCoversTheWholeRange) {
  EXPECT_EQ(IntToStr(0), "0");
  EXPECT_EQ(IntToStr(120), "120");
  EXPECT_EQ(IntToStr(-1), "-1");
  // The minimum has no positive counterpart in 64 bits, so a conversion that simply negates its
  // input would overflow here.
  EXPECT_EQ(IntToStr(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(IntToStr(INT64_MAX), "9223372036854775807");
}

TEST(Strings, ListOperations) {
  TStringList list;
  list.Add("a");
  list.Add("c");
  list.Insert(1, "b");
  EXPECT_EQ(list.ToVector(), (std::vector<AnsiString>{"a", "b", "c"}));
  EXPECT_EQ(list.IndexOf("c"), 2);
  // Every line ends with a newline, the last one too.
  EXPECT_EQ(list.Text(), "a\nb\nc\n");
  list.Delete(0);
  EXPECT_EQ(list[0], "b");
  // Two items are left after the deletion, so index 5 is out of range and throws, as does the
  // negative position below.
  EXPECT_THROW(list.Delete(5), Exception);
  EXPECT_THROW(list.Insert(-1, "x"), Exception);
}

}  // namespace
