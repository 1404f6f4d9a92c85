#pragma once
// Run-time type information: the published properties, fields and methods of each class, which
// the form reader uses to build a window from its description.
//
// Every table is a constant: a class lists its own published properties in declaration order and
// names its parent class, whose properties come first.

#include <span>
#include <string_view>
#include <type_traits>

#include "vcl/System.h"

class TComponent;
class TPersistent;

enum class TTypeKind { Integer, Boolean, Enumeration, Set, String, Class, Method };

/// An identifier of an enumeration or set element, or a named integer constant (clRed,
/// crHandPoint, DEFAULT_CHARSET). For a set, Value is the element's bit number.
struct TIdentMapEntry {
  long long Value;
  const char* Name;
};

/// A key that is equal for two method types exactly when their parameter lists are equal.
template <class Signature>
inline constexpr char SignatureKey = 0;

struct TTypeInfo {
  TTypeKind Kind;
  const char* Name;
  std::span<const TIdentMapEntry> Idents{};
  long long MinValue = 0;
  long long MaxValue = 0;
  const void* Signature = nullptr;         // Method: the handler's parameter list
  const TClassInfo* ClassType = nullptr;   // Class: the class of the sub-object
};

/// A closure with its type erased, as the form reader carries it from a published method to an
/// event property whose signature it has checked.
struct TRawClosure {
  void* Data = nullptr;
  void (*Code)() = nullptr;
};

struct TPropInfo {
  const char* Name;
  const TTypeInfo* Type;
  // Integer, Boolean, Enumeration and Set properties.
  long long (*GetOrd)(const TObject*) = nullptr;
  void (*SetOrd)(TObject*, long long) = nullptr;
  // String properties.
  AnsiString (*GetStr)(const TObject*) = nullptr;
  void (*SetStr)(TObject*, const AnsiString&) = nullptr;
  // Class properties: the sub-object whose own properties a dotted name reaches (Font.Color).
  TPersistent* (*GetObject)(TObject*) = nullptr;
  // Method properties.
  TRawClosure (*GetMethod)(const TObject*) = nullptr;
  void (*SetMethod)(TObject*, const TRawClosure&) = nullptr;
  bool HasDefault = false;
  long long Default = 0;

  bool ReadOnly() const { return SetOrd == nullptr && SetStr == nullptr && SetMethod == nullptr; }
};

/// A published component field of a form, bound by name to the component of that name.
struct TFieldInfo {
  const char* Name;
  const TClassInfo* Type;
  void (*Assign)(TObject* Root, TComponent* Value);
};

/// A published method of a form, bound by name to event properties of the same signature.
struct TMethodInfo {
  const char* Name;
  const void* Signature;
  TRawClosure (*Make)(TObject* Root);
};

struct TClassInfo {
  const char* Name;
  const TClassInfo* Parent;
  /// Creates an instance owned by Owner; null for a class that cannot be created by name.
  TComponent* (*Create)(TComponent* Owner) = nullptr;
  std::span<const TPropInfo> Properties{};
  std::span<const TFieldInfo> Fields{};
  std::span<const TMethodInfo> Methods{};

  bool InheritsFrom(const TClassInfo& Other) const;
  /// Published property by name, searched from this class up to its ancestors.
  const TPropInfo* FindProperty(std::string_view Name) const;
  const TFieldInfo* FindField(std::string_view Name) const;
  const TMethodInfo* FindMethod(std::string_view Name) const;
};

/// Type information of the basic property types.
extern const TTypeInfo TypeInfo_Integer;
extern const TTypeInfo TypeInfo_Cardinal;
extern const TTypeInfo TypeInfo_Word;
extern const TTypeInfo TypeInfo_Boolean;
extern const TTypeInfo TypeInfo_String;

namespace vcl::detail {

template <class M>
struct MemberTraits;
template <class C, class R>
struct MemberTraits<R (C::*)() const> {
  using Class = C;
  using Value = R;
};
template <class C, class R>
struct MemberTraits<R (C::*)() const noexcept> {
  using Class = C;
  using Value = R;
};
template <class C, class A>
struct MemberTraits<void (C::*)(A)> {
  using Class = C;
  using Value = std::remove_cvref_t<A>;
};
template <class C, class T>
struct MemberTraits<T C::*> {
  using Class = C;
  using Value = T;
};

template <class M>
struct MethodTraits;
template <class C, class R, class... A>
struct MethodTraits<R (C::*)(A...)> {
  using Class = C;
  using Signature = R(A...);
};

template <class E>
struct ClosureTraits;
template <class Sig>
struct ClosureTraits<TClosure<Sig>> {
  using Signature = Sig;
};

}  // namespace vcl::detail

/// A published ordinal property read by Getter and written by Setter (or read-only with nullptr).
template <auto Getter, auto Setter>
constexpr TPropInfo OrdProperty(const char* Name, const TTypeInfo& Type) {
  using C = typename vcl::detail::MemberTraits<decltype(Getter)>::Class;
  using V = typename vcl::detail::MemberTraits<decltype(Getter)>::Value;
  TPropInfo p{Name, &Type};
  p.GetOrd = [](const TObject* o) { return static_cast<long long>((static_cast<const C*>(o)->*Getter)()); };
  if constexpr (!std::is_same_v<decltype(Setter), std::nullptr_t>) {
    p.SetOrd = [](TObject* o, long long v) { (static_cast<C*>(o)->*Setter)(static_cast<V>(v)); };
  }
  return p;
}

template <auto Getter, auto Setter>
constexpr TPropInfo OrdProperty(const char* Name, const TTypeInfo& Type, long long Default) {
  TPropInfo p = OrdProperty<Getter, Setter>(Name, Type);
  p.HasDefault = true;
  p.Default = Default;
  return p;
}

template <auto Getter, auto Setter>
constexpr TPropInfo StrProperty(const char* Name) {
  using C = typename vcl::detail::MemberTraits<decltype(Getter)>::Class;
  TPropInfo p{Name, &TypeInfo_String};
  p.GetStr = [](const TObject* o) { return AnsiString((static_cast<const C*>(o)->*Getter)()); };
  p.SetStr = [](TObject* o, const AnsiString& v) { (static_cast<C*>(o)->*Setter)(v); };
  return p;
}

/// A published sub-object (a TFont, a TStrings) reached through Getter.
template <auto Getter>
constexpr TPropInfo ObjProperty(const char* Name, const TTypeInfo& Type) {
  using C = typename vcl::detail::MemberTraits<decltype(Getter)>::Class;
  TPropInfo p{Name, &Type};
  p.GetObject = [](TObject* o) -> TPersistent* { return (static_cast<C*>(o)->*Getter)(); };
  return p;
}

/// A published event held in the closure field Field and assigned straight to it.
template <auto Field>
constexpr TPropInfo EventProperty(const char* Name, const TTypeInfo& Type) {
  using C = typename vcl::detail::MemberTraits<decltype(Field)>::Class;
  using E = typename vcl::detail::MemberTraits<decltype(Field)>::Value;
  TPropInfo p{Name, &Type};
  p.GetMethod = [](const TObject* o) {
    const E& e = static_cast<const C*>(o)->*Field;
    return TRawClosure{e.Data(), reinterpret_cast<void (*)()>(e.Function())};
  };
  p.SetMethod = [](TObject* o, const TRawClosure& r) {
    static_cast<C*>(o)->*Field = E(r.Data, reinterpret_cast<typename E::Code>(r.Code));
  };
  return p;
}

/// A published event read by Getter and written by Setter (for events that need more than a
/// plain field, such as one read on another thread).
template <auto Getter, auto Setter>
constexpr TPropInfo EventProperty(const char* Name, const TTypeInfo& Type) {
  using C = typename vcl::detail::MemberTraits<decltype(Getter)>::Class;
  using E = typename vcl::detail::MemberTraits<decltype(Getter)>::Value;
  TPropInfo p{Name, &Type};
  p.GetMethod = [](const TObject* o) {
    const E e = (static_cast<const C*>(o)->*Getter)();
    return TRawClosure{e.Data(), reinterpret_cast<void (*)()>(e.Function())};
  };
  p.SetMethod = [](TObject* o, const TRawClosure& r) {
    (static_cast<C*>(o)->*Setter)(E(r.Data, reinterpret_cast<typename E::Code>(r.Code)));
  };
  return p;
}

/// Type information of an event type (a TClosure).
template <class E>
constexpr TTypeInfo EventType(const char* Name) {
  return TTypeInfo{TTypeKind::Method, Name, {}, 0, 0,
                   &SignatureKey<typename vcl::detail::ClosureTraits<E>::Signature>};
}

template <class E>
constexpr TTypeInfo EnumType(const char* Name, std::span<const TIdentMapEntry> Idents) {
  static_assert(std::is_enum_v<E> || std::is_integral_v<E>);
  return TTypeInfo{TTypeKind::Enumeration, Name, Idents, 0, static_cast<long long>(Idents.size()) - 1};
}

/// A published component field of a form (Field is a pointer-to-member of a component pointer).
template <auto Field>
constexpr TFieldInfo PublishedField(const char* Name) {
  using C = typename vcl::detail::MemberTraits<decltype(Field)>::Class;
  using P = typename vcl::detail::MemberTraits<decltype(Field)>::Value;
  using T = std::remove_pointer_t<P>;
  return TFieldInfo{Name, &T::StaticClass, [](TObject* root, TComponent* value) {
                      static_cast<C*>(root)->*Field = static_cast<T*>(value);
                    }};
}

/// A published method of a form, by which the form description binds events.
template <auto Method>
constexpr TMethodInfo PublishedMethod(const char* Name) {
  using C = typename vcl::detail::MethodTraits<decltype(Method)>::Class;
  using Sig = typename vcl::detail::MethodTraits<decltype(Method)>::Signature;
  return TMethodInfo{Name, &SignatureKey<Sig>, [](TObject* root) {
                       auto c = TClosure<Sig>::template Bind<Method>(static_cast<C*>(root));
                       return TRawClosure{c.Data(), reinterpret_cast<void (*)()>(c.Function())};
                     }};
}

/// Ordinal value of a published property of Instance, for tests and tools. Throws EReadError
/// when there is no such ordinal property.
long long GetOrdProp(const TObject* Instance, std::string_view PropName);
AnsiString GetStrProp(const TObject* Instance, std::string_view PropName);
