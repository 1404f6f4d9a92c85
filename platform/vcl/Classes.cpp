/*
 * Keeps ownership trees of components consistent and holds the process-wide tables in which
 * classes and resources are found by name. An owner stores plain pointers: construction enters a
 * component in its owner's list, destruction takes it out, and a dying owner frees what is still
 * listed. Classes, palette entries and resources sit in one registry behind one mutex, while the
 * component lists have no lock. ReadComponentRes joins the two halves by fetching a text from the
 * registry and handing it to the form reader.
 */
#include "vcl/Classes.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <span>

#include "vcl/UiQueue.h"

namespace vcl::detail {
/// The library's own control and form classes, which descriptions may name without registering.
std::span<const TClassInfo* const> StandardClasses();
}  // namespace vcl::detail

const TTypeInfo TypeInfo_TNotifyEvent = EventType<TNotifyEvent>("TNotifyEvent");

const TClassInfo TPersistent::StaticClass{"TPersistent", &TObject::StaticClass};

namespace {

const TPropInfo kComponentProperties[] = {
    StrProperty<&TComponent::Name, &TComponent::SetName>("Name"),
    OrdProperty<&TComponent::Tag, &TComponent::SetTag>("Tag", TypeInfo_Integer, 0),
};

// Accepts ASCII only, whatever the locale: "Edit_1" passes, "1Edit" fails on its first character,
// and an empty text is no identifier.
bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

}  // namespace

const TClassInfo TComponent::StaticClass{"TComponent", &TPersistent::StaticClass, nullptr,
                                         kComponentProperties};

TComponent::TComponent(TComponent* AOwner) {
  if (AOwner != nullptr) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  destroying_ = true;
  vcl::UiQueue::Drop(this);
  // The owned components go while this one is still on its own owner's list. When that owner is
  // doing the freeing, it has already cleared owner_, and the step after this is passed over.
  DestroyComponents();
  if (owner_ != nullptr) owner_->RemoveComponent(this);
}

// The checks come before the assignment, so a throw leaves the old name in place. An empty name is
// accepted and may occur several times under one owner. Names are compared without regard to case,
// so renaming "Edit1" to "edit1" finds the component itself, which is allowed.
void TComponent::SetName(const AnsiString& Value) {
  if (Value == name_) return;
  if (!Value.empty() && !IsIdentifier(Value)) {
    throw EReadError("'" + Value + "' is not a valid component name");
  }
  if (!Value.empty() && owner_ != nullptr) {
    TComponent* other = owner_->FindComponent(Value);
    if (other != nullptr && other != this) {
      throw EReadError("A component named " + Value + " already exists");
    }
  }
  name_ = Value;
}

// Looks at directly owned components only, not at what they own in turn. The empty name is refused
// first, as it would otherwise match an unnamed component.
TComponent* TComponent::FindComponent(std::string_view AName) const {
  if (AName.empty()) return nullptr;
  for (TComponent* c : components_) {
    if (SameText(c->Name(), AName)) return c;
  }
  return nullptr;
}

void TComponent::InsertComponent(TComponent* AComponent) {
  // A component has at most one owner, so it leaves the old list before it enters the new one.
  if (AComponent->owner_ != nullptr) AComponent->owner_->RemoveComponent(AComponent);
  components_.push_back(AComponent);
  AComponent->owner_ = this;
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  auto it = std::find(components_.begin(), components_.end(), AComponent);
  if (it != components_.end()) {
    components_.erase(it);
    AComponent->owner_ = nullptr;
  }
}

void TComponent::DestroyComponents() {
  while (!components_.empty()) {
    // The end of the list is read afresh in each round, because a destructor may free siblings,
    // which then take themselves off.
    TComponent* c = components_.back();
    // Its destructor takes it off this list; take it off first so that a component whose
    // destruction fails to do so cannot make this loop spin.
    components_.pop_back();
    c->owner_ = nullptr;
    c->Free();
  }
}

void TComponent::SetParentComponent(TComponent*) {}

// TStrings and TStringList.

const TClassInfo TStrings::StaticClass{"TStrings", &TPersistent::StaticClass};
const TClassInfo TStringList::StaticClass{"TStringList", &TStrings::StaticClass};

int TStrings::Add(const AnsiString& S) {
  // The index is taken before Insert, which raises Count().
  const int index = Count();
  Insert(index, S);
  return index;
}

void TStrings::Assign(const std::vector<AnsiString>& Lines) {
  Clear();
  for (const AnsiString& s : Lines) Add(s);
}

std::vector<AnsiString> TStrings::ToVector() const {
  std::vector<AnsiString> r;
  r.reserve(static_cast<std::size_t>(Count()));
  for (int i = 0; i < Count(); ++i) r.push_back(Get(i));
  return r;
}

AnsiString TStrings::Text() const {
  AnsiString r;
  for (int i = 0; i < Count(); ++i) {
    r += Get(i);
    r += '\n';
  }
  return r;
}

int TStrings::IndexOf(std::string_view S) const {
  for (int i = 0; i < Count(); ++i) {
    if (Get(i) == S) return i;
  }
  return -1;
}

AnsiString TStringList::Get(int Index) const { return items_.at(static_cast<std::size_t>(Index)); }

void TStringList::Put(int Index, const AnsiString& S) { items_.at(static_cast<std::size_t>(Index)) = S; }

void TStringList::Insert(int Index, const AnsiString& S) {
  // Index may equal Count(), which appends and is what Add relies on: with three items, 0 to 3 are
  // accepted and 4 throws.
  if (Index < 0 || Index > Count()) throw Exception("List index out of bounds (" + IntToStr(Index) + ")");
  items_.insert(items_.begin() + Index, S);
}

void TStringList::Delete(int Index) {
  if (Index < 0 || Index >= Count()) throw Exception("List index out of bounds (" + IntToStr(Index) + ")");
  items_.erase(items_.begin() + Index);
}

// Registries. Registration happens at start-up (static initializers of the units that register)
// and lookups later, possibly from tests on other threads: one lock each.

namespace {

// Resources holds views of the registered bytes, not copies. Palette is a plain list so that it
// keeps the order of registration.
struct Registry {
  std::mutex Lock;
  std::vector<const TClassInfo*> Classes;
  std::vector<std::pair<AnsiString, const TClassInfo*>> Palette;
  std::map<AnsiString, std::string_view, std::less<>> Resources;
};

Registry& TheRegistry() {
  // Never destroyed: registrations may come from static initializers of any unit, and lookups
  // from static destructors.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void RegisterClass(const TClassInfo& Class) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.Lock);
  // Classes are told apart by address. Two different ones with the same name both stay, and
  // GetClass returns the one registered first.
  if (std::find(r.Classes.begin(), r.Classes.end(), &Class) == r.Classes.end()) r.Classes.push_back(&Class);
}

const TClassInfo* GetClass(std::string_view Name) {
  // This list never changes, so it is searched without the lock. It also comes first: a registered
  // class cannot replace one of these by taking its name.
  for (const TClassInfo* c : vcl::detail::StandardClasses()) {
    if (SameText(c->Name, Name)) return c;
  }
  Registry& r = TheRegistry();
  std::lock_guard lock(r.Lock);
  for (const TClassInfo* c : r.Classes) {
    if (SameText(c->Name, Name)) return c;
  }
  return nullptr;
}

const TClassInfo& FindClass(std::string_view Name) {
  const TClassInfo* c = GetClass(Name);
  if (c == nullptr) throw EClassNotFound("Class " + AnsiString(Name) + " not found");
  return *c;
}

void RegisterComponents(const AnsiString& Page, std::initializer_list<const TClassInfo*> Classes) {
  // RegisterClass takes the lock itself, and std::mutex is not recursive, so this loop has to
  // finish before the lock is taken below.
  for (const TClassInfo* c : Classes) RegisterClass(*c);
  Registry& r = TheRegistry();
  std::lock_guard lock(r.Lock);
  for (const TClassInfo* c : Classes) {
    const bool known = std::any_of(r.Palette.begin(), r.Palette.end(),
                                   [&](const auto& e) { return e.first == Page && e.second == c; });
    if (!known) r.Palette.emplace_back(Page, c);
  }
}

std::vector<const TClassInfo*> PaletteClasses(std::string_view Page) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.Lock);
  std::vector<const TClassInfo*> out;
  for (const auto& [page, c] : r.Palette) {
    if (page == Page) out.push_back(c);
  }
  return out;
}

std::vector<AnsiString> PalettePages() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.Lock);
  std::vector<AnsiString> out;
  for (const auto& e : r.Palette) {
    if (std::find(out.begin(), out.end(), e.first) == out.end()) out.push_back(e.first);
  }
  return out;
}

void RegisterResource(const char* Name, const void* Data, std::size_t Size) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.Lock);
  // Names are folded to upper case here and in FindResource, so lookups ignore case. Registering a
  // name again replaces the earlier entry.
  r.Resources[UpperCase(Name)] = std::string_view(static_cast<const char*>(Data), Size);
}

std::optional<std::string_view> FindResource(std::string_view Name) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.Lock);
  auto it = r.Resources.find(UpperCase(Name));
  if (it == r.Resources.end()) return std::nullopt;
  // The view stays usable after the lock is released, since it points at the registered bytes and
  // not into the map.
  return it->second;
}

void ReadComponentRes(TComponent* Root, std::string_view ResourceName) {
  std::optional<std::string_view> text = FindResource(ResourceName);
  if (!text) throw EResNotFound("Resource " + AnsiString(ResourceName) + " not found");
  ReadComponentText(Root, *text, ResourceName);
}
