/*
 * Answers questions about an object's class at run time from constant tables. ClassType yields the
 * TClassInfo of the object's class, and the lookups follow Parent from there until they match or
 * run out of ancestors. GetOrdProp and GetStrProp build on this: they find a property by name,
 * then call its getter on the instance.
 */
#include "vcl/System.h"

#include "vcl/SysUtils.h"
#include "vcl/TypInfo.h"

const TClassInfo TObject::StaticClass{"TObject", nullptr};

TObject::~TObject() = default;

const TClassInfo& TObject::ClassType() const { return StaticClass; }

AnsiString TObject::ClassName() const { return ClassType().Name; }

bool TObject::InheritsFrom(const TClassInfo& Class) const { return ClassType().InheritsFrom(Class); }

void TObject::BeforeDestruction() {}

// The hook must come first: once destructors start, a virtual call no longer reaches the derived
// override. A plain delete skips the hook.
void TObject::Free() {
  BeforeDestruction();
  delete this;
}

// Compares addresses, not names, and a class counts as inheriting from itself.
bool TClassInfo::InheritsFrom(const TClassInfo& Other) const {
  for (const TClassInfo* c = this; c != nullptr; c = c->Parent) {
    if (c == &Other) return true;
  }
  return false;
}

// The nearest class wins, so a redeclared property hides its ancestor's. Null means no match.
const TPropInfo* TClassInfo::FindProperty(std::string_view Name) const {
  for (const TClassInfo* c = this; c != nullptr; c = c->Parent) {
    for (const TPropInfo& p : c->Properties) {
      if (SameText(p.Name, Name)) return &p;
    }
  }
  return nullptr;
}

const TFieldInfo* TClassInfo::FindField(std::string_view Name) const {
  for (const TClassInfo* c = this; c != nullptr; c = c->Parent) {
    for (const TFieldInfo& f : c->Fields) {
      if (SameText(f.Name, Name)) return &f;
    }
  }
  return nullptr;
}

const TMethodInfo* TClassInfo::FindMethod(std::string_view Name) const {
  for (const TClassInfo* c = this; c != nullptr; c = c->Parent) {
    for (const TMethodInfo& m : c->Methods) {
      if (SameText(m.Name, Name)) return &m;
    }
  }
  return nullptr;
}

namespace {
constexpr TIdentMapEntry kBooleanIdents[] = {{0, "False"}, {1, "True"}};
}

const TTypeInfo TypeInfo_Integer{TTypeKind::Integer, "Integer", {}, INT32_MIN, INT32_MAX};
// The bounds are long long, so 4294967295 fits without wrapping.
const TTypeInfo TypeInfo_Cardinal{TTypeKind::Integer, "Cardinal", {}, 0, UINT32_MAX};
const TTypeInfo TypeInfo_Word{TTypeKind::Integer, "Word", {}, 0, UINT16_MAX};
const TTypeInfo TypeInfo_Boolean{TTypeKind::Boolean, "Boolean", kBooleanIdents, 0, 1};
const TTypeInfo TypeInfo_String{TTypeKind::String, "string"};

long long GetOrdProp(const TObject* Instance, std::string_view PropName) {
  const TPropInfo* p = Instance->ClassType().FindProperty(PropName);
  // A property of another kind, such as a string, leaves GetOrd null and throws like an unknown
  // name.
  if (p == nullptr || p->GetOrd == nullptr) {
    throw EReadError(Instance->ClassName() + " has no ordinal property " + AnsiString(PropName));
  }
  return p->GetOrd(Instance);
}

AnsiString GetStrProp(const TObject* Instance, std::string_view PropName) {
  const TPropInfo* p = Instance->ClassType().FindProperty(PropName);
  if (p == nullptr || p->GetStr == nullptr) {
    throw EReadError(Instance->ClassName() + " has no string property " + AnsiString(PropName));
  }
  return p->GetStr(Instance);
}
