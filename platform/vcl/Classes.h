#pragma once
// Persistent objects, components with ownership, string lists, registration and the reading of
// form descriptions.

#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "vcl/SysUtils.h"
#include "vcl/System.h"
#include "vcl/TypInfo.h"

using TNotifyEvent = TClosure<void(TObject* Sender)>;
extern const TTypeInfo TypeInfo_TNotifyEvent;

/// A window message record as the platform passes it: four machine words. On this 64-bit build
/// WParam and LParam are pointer-sized, so LParam can carry an address.
struct TMessage {
  Cardinal Msg = 0;
  std::uintptr_t WParam = 0;
  std::intptr_t LParam = 0;
  std::intptr_t Result = 0;
};

class TPersistent : public TObject {
 public:
  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }
};

class TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* AOwner);
  /// Destroys every owned component, then leaves the owner's list.
  ~TComponent() override;

  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }

  TComponent* Owner() const { return owner_; }
  const AnsiString& Name() const { return name_; }
  /// Throws EReadError for a name that is not an identifier or that another component of the
  /// same owner already carries.
  void SetName(const AnsiString& Value);
  NativeInt Tag() const { return tag_; }
  void SetTag(NativeInt Value) { tag_ = Value; }

  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int Index) const { return components_.at(static_cast<std::size_t>(Index)); }
  TComponent* FindComponent(std::string_view AName) const;

  void InsertComponent(TComponent* AComponent);
  void RemoveComponent(TComponent* AComponent);
  /// Frees the owned components, last created first.
  void DestroyComponents();

  bool Loading() const { return loading_; }
  bool Destroying() const { return destroying_; }

  /// Called by the form reader with the object that encloses this one in the description; a
  /// control makes it its parent. Components without a place on screen ignore it.
  virtual void SetParentComponent(TComponent* Value);

 protected:
  friend class TReader;
  void SetLoading(bool Value) { loading_ = Value; }

 private:
  TComponent* owner_ = nullptr;
  AnsiString name_;
  NativeInt tag_ = 0;
  std::vector<TComponent*> components_;
  bool loading_ = false;
  bool destroying_ = false;
};

/// An ordered list of texts. Controls that show lists derive their own kind.
class TStrings : public TPersistent {
 public:
  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }

  virtual int Count() const = 0;
  virtual AnsiString Get(int Index) const = 0;
  virtual void Put(int Index, const AnsiString& S) = 0;
  virtual void Insert(int Index, const AnsiString& S) = 0;
  virtual void Delete(int Index) = 0;
  virtual void Clear() = 0;

  int Add(const AnsiString& S);
  AnsiString operator[](int Index) const { return Get(Index); }
  /// Replaces the whole list.
  virtual void Assign(const std::vector<AnsiString>& Lines);
  std::vector<AnsiString> ToVector() const;
  /// The lines joined with line breaks, each line followed by one.
  AnsiString Text() const;
  int IndexOf(std::string_view S) const;
};

class TStringList : public TStrings {
 public:
  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }

  int Count() const override { return static_cast<int>(items_.size()); }
  AnsiString Get(int Index) const override;
  void Put(int Index, const AnsiString& S) override;
  void Insert(int Index, const AnsiString& S) override;
  void Delete(int Index) override;
  void Clear() override { items_.clear(); }

 private:
  std::vector<AnsiString> items_;
};

// Registration of component classes: by class name for the form reader, and on a palette page
// for a visual design environment.

/// Makes Class known to FindClass and to the form reader.
void RegisterClass(const TClassInfo& Class);
/// Class by name (case-insensitive): the registered classes and the library's own controls.
const TClassInfo* GetClass(std::string_view Name);
/// As GetClass, but throws EClassNotFound.
const TClassInfo& FindClass(std::string_view Name);

/// Places classes on a palette page of the design environment, and registers them.
void RegisterComponents(const AnsiString& Page, std::initializer_list<const TClassInfo*> Classes);
/// The classes placed on Page, in registration order (empty for an unknown page).
std::vector<const TClassInfo*> PaletteClasses(std::string_view Page);
std::vector<AnsiString> PalettePages();

// Named resources held in the binary: the form descriptions and the icon.

/// Registers Data under Name (upper case by convention); the bytes must outlive the program.
void RegisterResource(const char* Name, const void* Data, std::size_t Size);
std::optional<std::string_view> FindResource(std::string_view Name);

/// Registers a resource from a static initializer of the unit that owns it.
struct TResourceRegistration {
  TResourceRegistration(const char* Name, const void* Data, std::size_t Size) {
    RegisterResource(Name, Data, Size);
  }
};

/// Reads a form description into Root: Root's own properties, then every nested component,
/// created by class name with Root as owner, its properties applied through their writers in the
/// order of the text, its name bound to Root's published field of that name and its events to
/// Root's published methods. SourceName names the text in error messages. On any error it throws
/// EReadError naming SourceName and the line, after freeing every component it created and
/// clearing every field it bound.
void ReadComponentText(TComponent* Root, std::string_view Text, std::string_view SourceName);
/// ReadComponentText on the resource named ResourceName; EResNotFound when there is none.
void ReadComponentRes(TComponent* Root, std::string_view ResourceName);
