// The reader of text form descriptions:
//
//   object Name: TClass
//     Property = value
//     Sub.Property = value
//     object Child: TChildClass
//       ...
//     end
//   end
//
// Values: integers (optionally negative, or $hex), identifiers (True, clRed, bsDialog, and the
// names of handlers for events), strings ('text' with '' for a quote, #nn character codes, parts
// joined when adjacent or by '+', also across lines), sets ([fsBold, fsItalic]) and lists of
// strings (( 'one' 'two' )).
//
// The whole text is parsed before anything is created, so a syntax error builds nothing. While
// components are created and their properties applied, every created component and every bound
// field is remembered, so that an error can undo all of them before it is reported.

#include <algorithm>
#include <charconv>
#include <memory>
#include <variant>

#include "vcl/Classes.h"
#include "vcl/TypInfo.h"

namespace {

// Deeper nesting is certainly not a window; the limit keeps hostile input from exhausting the
// stack of this recursive reader.
constexpr int kMaxDepth = 32;

// Thrown by the lexer, the parser and the reader alike, and turned into EReadError in
// TReader::Read, which adds the source name. The line travels apart from the message so that the
// text is put together in one place.
struct ReadFailure {
  int Line;
  AnsiString Message;
};

enum class Tok { End, Ident, Integer, String, Symbol };

// A default token is the End token, which is what Next returns once the text is used up.
struct Token {
  Tok Kind = Tok::End;
  int Line = 1;
  AnsiString Text;       // Ident: the name; String: the decoded bytes; Symbol: the character
  long long Value = 0;   // Integer
};

// Cuts the text into tokens on demand, one per call of Next. It holds only a view, so the text
// must outlive it, and line_ advances with each newline skipped between tokens. Keywords are not
// known here: 'object' and 'end' come out as plain identifiers.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Token Next() {
    // Skipping comes first so that the token gets the line it starts on, not the line where the
    // previous one ended.
    SkipSpace();
    Token t;
    t.Line = line_;
    if (pos_ >= text_.size()) return t;
    const char c = text_[pos_];
    // Dots are taken into the name, so Font.Name arrives as one token. Where a dotted name is not
    // allowed, the parser rejects it.
    if (IsIdentStart(c)) {
      const std::size_t start = pos_;
      while (pos_ < text_.size() && (IsIdentStart(text_[pos_]) || IsDigit(text_[pos_]) || text_[pos_] == '.')) ++pos_;
      t.Kind = Tok::Ident;
      t.Text = AnsiString(text_.substr(start, pos_ - start));
      return t;
    }
    // A minus belongs to a number only when a digit or '$' follows directly: -$10 reads as -16,
    // while a lone '-' ends up as an unexpected character.
    if (IsDigit(c) || c == '$' || (c == '-' && pos_ + 1 < text_.size() && (IsDigit(text_[pos_ + 1]) || text_[pos_ + 1] == '$'))) {
      t.Kind = Tok::Integer;
      t.Value = ReadInteger();
      return t;
    }
    if (c == '\'' || c == '#') {
      t.Kind = Tok::String;
      t.Text = ReadString();
      return t;
    }
    if (c == ':' || c == '=' || c == '[' || c == ']' || c == '(' || c == ')' || c == ',' || c == '+' ||
        c == '<' || c == '>' || c == '{' || c == '}') {
      ++pos_;
      t.Kind = Tok::Symbol;
      t.Text = AnsiString(1, c);
      return t;
    }
    // The unsigned cast keeps bytes from 128 up positive, so a byte such as 0xE9 is reported as
    // #233 and not as a negative number.
    const unsigned char u = static_cast<unsigned char>(c);
    Fail("unexpected character " + (u >= 0x20 && u < 0x7F ? "'" + AnsiString(1, c) + "'" : "#" + IntToStr(u)));
  }

  [[noreturn]] void Fail(const AnsiString& message) const { throw ReadFailure{line_, message}; }

 private:
  static bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  void SkipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++line_;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        break;
      }
      ++pos_;
    }
  }

  // Reads digits in base 10, or base 16 after '$', into an unsigned magnitude with an overflow
  // check, so that no input can wrap a value.
  unsigned long long ReadMagnitude() {
    int base = 10;
    if (pos_ < text_.size() && text_[pos_] == '$') {
      base = 16;
      ++pos_;
    }
    const std::size_t start = pos_;
    unsigned long long v = 0;
    while (pos_ < text_.size()) {
      const int d = base == 16 ? HexDigit(text_[pos_]) : (IsDigit(text_[pos_]) ? text_[pos_] - '0' : -1);
      if (d < 0) break;
      // Tests before multiplying: v * base + d fits exactly when v <= (max - d) / base, so the
      // next line cannot wrap.
      if (v > (~0ULL - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) Fail("number out of range");
      v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
      ++pos_;
    }
    // Catches a '$' or '#' with no digit after it.
    if (pos_ == start) Fail("digits expected");
    return v;
  }

  long long ReadInteger() {
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    const unsigned long long m = ReadMagnitude();
    // A number must not run into a name or a dot, so 12abc and 1.5 are errors instead of being
    // split into two tokens.
    if (pos_ < text_.size() && (text_[pos_] == '.' || IsIdentStart(text_[pos_]))) {
      Fail("invalid number");
    }
    constexpr unsigned long long kMax = static_cast<unsigned long long>(INT64_MAX);
    if (negative) {
      // The negative range reaches one further than the positive. The magnitude 2^63 is returned
      // as INT64_MIN directly, because it has no positive long long that could be negated.
      if (m > kMax + 1) Fail("number out of range");
      return m == kMax + 1 ? INT64_MIN : -static_cast<long long>(m);
    }
    if (m > kMax) Fail("number out of range");
    return static_cast<long long>(m);
  }

  // Codes from 256 up become two to four bytes, six bits in each byte after the first: #8364
  // (0x20AC) gives E2 82 AC. The caller has already limited the code to 0x10FFFF, which fits the
  // four-byte form.
  static void AppendUtf8(AnsiString& out, unsigned long long code) {
    if (code < 0x100) {
      // A character code below 256 is one byte of the 8-bit text, as written.
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // Quoted parts and #nn codes that touch each other form one string.
  AnsiString ReadString() {
    AnsiString out;
    // Each round takes one #code or one quoted part, until something else follows: 'A'#66'C'
    // yields ABC.
    while (pos_ < text_.size() && (text_[pos_] == '\'' || text_[pos_] == '#')) {
      if (text_[pos_] == '#') {
        ++pos_;
        // The code may be hexadecimal too, as ReadMagnitude accepts '$': #$41 is the same as #65.
        const unsigned long long code = ReadMagnitude();
        if (code > 0x10FFFF) Fail("character code out of range");
        AppendUtf8(out, code);
        continue;
      }
      ++pos_;
      for (;;) {
        // A quoted part has to close on its own line. This also keeps line_ right, since no
        // newline is ever consumed here.
        if (pos_ >= text_.size() || text_[pos_] == '\n' || text_[pos_] == '\r') Fail("unterminated string");
        if (text_[pos_] == '\'') {
          // Two quotes in a row stand for one and the string goes on: 'it''s' yields it's. A
          // single quote ends the part.
          if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
            out += '\'';
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        out += text_[pos_++];
      }
    }
    return out;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

enum class VK { Integer, Ident, String, Set, List };

// Kind tells which member counts: Int for Integer, Text for Ident and String, Items for Set and
// List. The parser does not know the property's type, so whether the kind fits is decided later in
// TReader::Assign.
struct Value {
  VK Kind = VK::Integer;
  int Line = 0;
  long long Int = 0;
  AnsiString Text;                 // Ident or String
  std::vector<AnsiString> Items;   // Set: identifiers; List: strings
};

// Path is kept as written, dots included, and is resolved against the real object only when the
// property is applied.
struct PropertyNode {
  AnsiString Path;
  Value Val;
  int Line = 0;
};

// One object of the description with everything nested in it. Properties and children keep the
// order of the text, which is also the order in which they are applied and created.
struct ObjectNode {
  AnsiString Name;
  AnsiString ClassName;
  int Line = 0;
  std::vector<PropertyNode> Properties;
  std::vector<std::unique_ptr<ObjectNode>> Children;
};

// Recursive descent with one token of lookahead. tok_ is the next token not yet consumed, and a
// parsing method leaves it on the first token after what it has read.
class Parser {
 public:
  // Loads the first token, so construction can already throw ReadFailure; TReader::Read therefore
  // builds the parser inside its try block.
  explicit Parser(std::string_view text) : lex_(text) { Advance(); }

  std::unique_ptr<ObjectNode> ParseRoot() {
    auto root = ParseObject(0);
    if (tok_.Kind != Tok::End) Fail(tok_.Line, "text after the final 'end'");
    return root;
  }

 private:
  [[noreturn]] static void Fail(int line, const AnsiString& message) { throw ReadFailure{line, message}; }

  void Advance() { tok_ = lex_.Next(); }

  bool IsSymbol(char c) const { return tok_.Kind == Tok::Symbol && tok_.Text[0] == c; }
  // Keywords match without regard to case, so End closes an object as end does.
  bool IsKeyword(std::string_view k) const { return tok_.Kind == Tok::Ident && SameText(tok_.Text, k); }

  void Expect(char c) {
    if (IsSymbol(c)) {
      Advance();
      return;
    }
    // Built up in place: GCC 12 at -O3 takes "literal" + std::string for an overlapping copy.
    AnsiString message(1, '\'');
    message += c;
    message += "' expected";
    message += Found();
    Fail(tok_.Line, message);
  }

  AnsiString Found() const {
    switch (tok_.Kind) {
      case Tok::End: return " but the text ends";
      case Tok::Ident: return " but found '" + tok_.Text + "'";
      case Tok::Integer: return " but found a number";
      case Tok::String: return " but found a string";
      case Tok::Symbol: return " but found '" + tok_.Text + "'";
    }
    return {};
  }

  // Refuses dotted names, which the lexer lets through: object, class and set element names have a
  // single part. The parameter 'what' only words the error.
  AnsiString ExpectPlainIdent(const char* what) {
    if (tok_.Kind != Tok::Ident || tok_.Text.find('.') != AnsiString::npos) {
      Fail(tok_.Line, AnsiString(what) + " expected" + Found());
    }
    AnsiString s = tok_.Text;
    Advance();
    return s;
  }

  std::unique_ptr<ObjectNode> ParseObject(int depth) {
    // The root has depth 0, so 32 levels are accepted and the 33rd fails.
    if (depth >= kMaxDepth) Fail(tok_.Line, "objects nested too deeply");
    if (IsKeyword("inherited") || IsKeyword("inline")) Fail(tok_.Line, "'" + tok_.Text + "' objects are not supported");
    if (!IsKeyword("object")) Fail(tok_.Line, "'object' expected" + Found());
    auto node = std::make_unique<ObjectNode>();
    node->Line = tok_.Line;
    Advance();
    node->Name = ExpectPlainIdent("object name");
    Expect(':');
    node->ClassName = ExpectPlainIdent("class name");
    // Properties have to come before the nested objects. Once a child has been read, a further
    // property ends in "'end' expected".
    while (tok_.Kind == Tok::Ident && !IsKeyword("object") && !IsKeyword("end") && !IsKeyword("inherited") &&
           !IsKeyword("inline")) {
      PropertyNode p;
      p.Line = tok_.Line;
      p.Path = tok_.Text;
      // Guarantees that SplitPath later yields no empty part: Font. and Font..Name stop here with
      // their line.
      if (p.Path.front() == '.' || p.Path.back() == '.' || p.Path.find("..") != AnsiString::npos) {
        Fail(p.Line, "invalid property name '" + p.Path + "'");
      }
      Advance();
      Expect('=');
      p.Val = ParseValue();
      node->Properties.push_back(std::move(p));
    }
    // The unsupported keywords enter the loop as well, so that ParseObject can reject them with
    // its own message instead of a missing 'end'.
    while (IsKeyword("object") || IsKeyword("inherited") || IsKeyword("inline")) {
      node->Children.push_back(ParseObject(depth + 1));
    }
    if (!IsKeyword("end")) Fail(tok_.Line, "'end' expected" + Found());
    Advance();
    return node;
  }

  AnsiString ParseStringValue() {
    AnsiString s = tok_.Text;
    Advance();
    // Only '+' joins strings that are separate tokens. In a list this decides the number of items:
    // ('a' 'b') has two, ('a' + 'b') has one.
    while (IsSymbol('+')) {
      Advance();
      if (tok_.Kind != Tok::String) Fail(tok_.Line, "string expected after '+'" + Found());
      s += tok_.Text;
      Advance();
    }
    return s;
  }

  Value ParseValue() {
    Value v;
    v.Line = tok_.Line;
    switch (tok_.Kind) {
      case Tok::Integer:
        v.Int = tok_.Value;
        Advance();
        return v;
      case Tok::Ident:
        if (tok_.Text.find('.') != AnsiString::npos) Fail(tok_.Line, "invalid value '" + tok_.Text + "'");
        v.Kind = VK::Ident;
        v.Text = tok_.Text;
        Advance();
        return v;
      case Tok::String:
        v.Kind = VK::String;
        v.Text = ParseStringValue();
        return v;
      case Tok::Symbol:
        if (IsSymbol('[')) {
          v.Kind = VK::Set;
          Advance();
          // An empty set [] is valid. After a comma another element is required, so [fsBold,] is
          // an error.
          if (!IsSymbol(']')) {
            for (;;) {
              v.Items.push_back(ExpectPlainIdent("set element"));
              if (IsSymbol(']')) break;
              Expect(',');
            }
          }
          Advance();
          return v;
        }
        if (IsSymbol('(')) {
          v.Kind = VK::List;
          Advance();
          while (!IsSymbol(')')) {
            // The End token is not a string either, so a list that is never closed fails here and
            // cannot loop forever.
            if (tok_.Kind != Tok::String) Fail(tok_.Line, "string or ')' expected" + Found());
            v.Items.push_back(ParseStringValue());
          }
          Advance();
          return v;
        }
        if (IsSymbol('{')) Fail(tok_.Line, "binary property values are not supported");
        if (IsSymbol('<')) Fail(tok_.Line, "collection property values are not supported");
        break;
      case Tok::End:
        break;
    }
    // Reached by the end of the text and by symbols that cannot start a value, such as ')' or '='.
    Fail(tok_.Line, "value expected" + Found());
  }

  Lexer lex_;
  Token tok_;
};

const char* KindName(VK k) {
  switch (k) {
    case VK::Integer: return "a number";
    case VK::Ident: return "an identifier";
    case VK::String: return "a string";
    case VK::Set: return "a set";
    case VK::List: return "a list";
  }
  return "a value";
}

// Font.Name gives Font and Name; a path without a dot gives one part, so the result is never
// empty.
std::vector<AnsiString> SplitPath(const AnsiString& path) {
  std::vector<AnsiString> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = path.find('.', start);
    // For the last part dot is npos, which makes the length huge; substr cuts it to the rest of
    // the string.
    parts.push_back(path.substr(start, dot - start));
    if (dot == AnsiString::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

// Applies a parsed tree to an existing root: creates the children, binds the root's fields and
// sets properties. created_ and bound_ log what has been done so that Undo can reverse it. The
// root itself is never logged, so a failed read leaves it alive for the caller.
class TReader {
 public:
  TReader(TComponent* root, std::string_view source) : root_(root), source_(source) {}

  // Both handlers undo first and report afterwards. A ReadFailure becomes an EReadError with
  // source name and line; other exceptions pass on unchanged.
  void Read(std::string_view text) {
    try {
      Parser parser(text);
      const std::unique_ptr<ObjectNode> tree = parser.ParseRoot();
      ReadRoot(*tree);
    } catch (const ReadFailure& f) {
      Undo();
      throw EReadError(AnsiString(source_) + " line " + IntToStr(f.Line) + ": " + f.Message);
    } catch (...) {
      Undo();
      throw;
    }
  }

 private:
  [[noreturn]] static void Fail(int line, const AnsiString& message) { throw ReadFailure{line, message}; }

  void ReadRoot(const ObjectNode& node) {
    // Stops a description from being applied to a root of another class before anything has been
    // changed.
    if (!SameText(node.ClassName, root_->ClassName())) {
      Fail(node.Line, "the description is for " + node.ClassName + ", not for " + root_->ClassName());
    }
    SetRootName(node.Name);
    // The root stays in the loading state until its properties and all nested objects are done. If
    // an error skips the reset below, Undo does it.
    root_->SetLoading(true);
    ApplyProperties(root_, node);
    for (const auto& child : node.Children) ReadChild(*child, root_);
    root_->SetLoading(false);
  }

  // Two forms of one class may live side by side: the second gets a numbered name.
  void SetRootName(const AnsiString& name) {
    TComponent* owner = root_->Owner();
    AnsiString candidate = name;
    // Tries Form1, Form1_1, Form1_2 and so on until the name is free. A match that is the root
    // itself does not count as taken, and without an owner the name is used as it stands.
    for (int n = 1; owner != nullptr && owner->FindComponent(candidate) != nullptr &&
                    owner->FindComponent(candidate) != root_;
         ++n) {
      candidate = name + "_" + IntToStr(n);
    }
    Guard(0, [&] { root_->SetName(candidate); });
  }

  // Looks first at the types of the fields declared by the root's class and its ancestors, then
  // asks GetClass. A class that is the type of such a field is therefore found without GetClass.
  const TClassInfo* FindComponentClass(std::string_view name) const {
    for (const TClassInfo* c = &root_->ClassType(); c != nullptr; c = c->Parent) {
      for (const TFieldInfo& f : c->Fields) {
        if (SameText(f.Type->Name, name)) return f.Type;
      }
    }
    return GetClass(name);
  }

  // Creates one component and, recursively, those nested in it. Class and name are checked before
  // creation, so these errors leave nothing to undo for this node.
  void ReadChild(const ObjectNode& node, TComponent* enclosing) {
    const TClassInfo* cls = FindComponentClass(node.ClassName);
    if (cls == nullptr) Fail(node.Line, "class " + node.ClassName + " not found");
    if (!cls->InheritsFrom(TComponent::StaticClass) || cls->Create == nullptr) {
      Fail(node.Line, "class " + node.ClassName + " is not a component that can be created");
    }
    // Every component is created with the root as owner, however deep it is nested, so a name may
    // occur only once in the whole description.
    if (root_->FindComponent(node.Name) != nullptr) {
      Fail(node.Line, "a component named " + node.Name + " already exists");
    }
    TComponent* c = nullptr;
    Guard(node.Line, [&] { c = cls->Create(root_); });
    // Logged right after creation: naming, parenting or any property may still fail, and Undo then
    // frees the component.
    created_.push_back(c);
    Guard(node.Line, [&] {
      c->SetName(node.Name);
      // The parent is the enclosing object of the text, whereas the owner is the root. For a
      // button inside a panel on a form, the panel is the parent and the form the owner.
      c->SetParentComponent(enclosing);
    });
    // A field is optional; a component without one of its name is created all the same. The
    // field's type may be an ancestor of the class, but an unrelated type would leave a pointer to
    // the wrong kind of object, so it is refused before the assignment.
    if (const TFieldInfo* field = root_->ClassType().FindField(node.Name)) {
      if (!cls->InheritsFrom(*field->Type)) {
        Fail(node.Line, "field " + node.Name + " is a " + field->Type->Name + ", not a " + cls->Name);
      }
      field->Assign(root_, c);
      bound_.push_back(field);
    }
    // Name, parent and field are in place before the first property is set, so a setter can
    // already rely on them.
    c->SetLoading(true);
    ApplyProperties(c, node);
    for (const auto& child : node.Children) ReadChild(*child, c);
    c->SetLoading(false);
  }

  void ApplyProperties(TComponent* instance, const ObjectNode& node) {
    for (const PropertyNode& p : node.Properties) ApplyProperty(instance, p);
  }

  // Walks all parts of the path but the last through object properties, then sets the last on the
  // object reached. For Font.Color on a control, Font yields the TFont and Color is looked up in
  // that object's class.
  void ApplyProperty(TObject* instance, const PropertyNode& p) {
    const std::vector<AnsiString> parts = SplitPath(p.Path);
    TObject* target = instance;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const TPropInfo* sub = target->ClassType().FindProperty(parts[i]);
      if (sub == nullptr || sub->GetObject == nullptr) {
        Fail(p.Line, target->ClassName() + " has no object property " + parts[i]);
      }
      target = sub->GetObject(target);
    }
    const AnsiString& name = parts.back();
    // The lines of a string list are handled ahead of the property lookup, because a list value
    // has no case in Assign. The whole list goes over in one call.
    if (target->InheritsFrom(TStrings::StaticClass) && SameText(name, "Strings")) {
      if (p.Val.Kind != VK::List) Fail(p.Line, "a list of strings expected for " + p.Path);
      TStrings* list = static_cast<TStrings*>(target);
      Guard(p.Line, [&] { list->Assign(p.Val.Items); });
      return;
    }
    const TPropInfo* prop = target->ClassType().FindProperty(name);
    if (prop == nullptr) Fail(p.Line, target->ClassName() + " has no property " + name);
    // An object property cannot take a value itself: Font = 8 is refused, Font.Size = 8 is the way
    // to write it.
    if (prop->Type->Kind == TTypeKind::Class) {
      Fail(p.Line, "property " + p.Path + " is an object: set its own properties");
    }
    if (prop->ReadOnly()) Fail(p.Line, "property " + p.Path + " is read-only");
    Guard(p.Line, [&] { Assign(target, *prop, p); });
  }

  [[noreturn]] void WrongValue(const PropertyNode& p, const TTypeInfo& type) {
    Fail(p.Line, "invalid value for " + p.Path + " (" + type.Name + "): " + KindName(p.Val.Kind) +
                     (p.Val.Kind == VK::Ident ? " '" + p.Val.Text + "'" : AnsiString()));
  }

  // Returns the entry and not its value, because 0 is a valid value and null has to mean not
  // found.
  static const TIdentMapEntry* FindIdent(const TTypeInfo& type, std::string_view name) {
    for (const TIdentMapEntry& e : type.Idents) {
      if (SameText(e.Name, name)) return &e;
    }
    return nullptr;
  }

  // Converts the parsed value to the property's type and calls the matching setter. All checks
  // come before the setter, so a rejected value leaves the target untouched. ApplyProperty has
  // already excluded read-only and object properties.
  void Assign(TObject* target, const TPropInfo& prop, const PropertyNode& p) {
    const TTypeInfo& type = *prop.Type;
    const Value& v = p.Val;
    switch (type.Kind) {
      case TTypeKind::Integer: {
        long long value = 0;
        if (v.Kind == VK::Integer) {
          value = v.Int;
        } else if (v.Kind == VK::Ident && FindIdent(type, v.Text) != nullptr) {
          value = FindIdent(type, v.Text)->Value;
        } else {
          WrongValue(p, type);
        }
        // Applies to named values as well as numbers. With the range 0 to 255 of TFontCharset, 256
        // is an error instead of being cut to 0.
        if (value < type.MinValue || value > type.MaxValue) {
          Fail(p.Line, "value " + IntToStr(value) + " out of range for " + p.Path + " (" + type.Name + ")");
        }
        prop.SetOrd(target, value);
        return;
      }
      case TTypeKind::Boolean:
      case TTypeKind::Enumeration: {
        // Only names are accepted, so a Boolean is written True or False and never 1 or 0.
        if (v.Kind != VK::Ident || FindIdent(type, v.Text) == nullptr) WrongValue(p, type);
        prop.SetOrd(target, FindIdent(type, v.Text)->Value);
        return;
      }
      case TTypeKind::Set: {
        if (v.Kind != VK::Set) WrongValue(p, type);
        long long bits = 0;
        for (const AnsiString& item : v.Items) {
          const TIdentMapEntry* e = FindIdent(type, item);
          if (e == nullptr) Fail(p.Line, "'" + item + "' is not an element of " + type.Name);
          // The entry's value is the bit position: [fsBold, fsUnderline] gives 1 | 4 = 5. Naming
          // an element twice changes nothing, and [] gives 0.
          bits |= 1LL << e->Value;
        }
        prop.SetOrd(target, bits);
        return;
      }
      case TTypeKind::String:
        if (v.Kind != VK::String) WrongValue(p, type);
        prop.SetStr(target, v.Text);
        return;
      case TTypeKind::Method: {
        if (v.Kind != VK::Ident) WrongValue(p, type);
        // Handlers are looked up in the root's class and bound to the root, even when the event
        // belongs to a nested component.
        const TMethodInfo* m = root_->ClassType().FindMethod(v.Text);
        if (m == nullptr) Fail(p.Line, root_->ClassName() + " has no method " + v.Text + " for " + p.Path);
        // The handler is found by name alone, so the signatures are compared before binding;
        // otherwise the event could call a method with parameters it does not have.
        if (m->Signature != type.Signature) {
          Fail(p.Line, "method " + v.Text + " does not have the parameters of " + type.Name);
        }
        prop.SetMethod(target, m->Make(root_));
        return;
      }
      case TTypeKind::Class:
        break;
    }
    WrongValue(p, type);
  }

  // A writer or constructor that throws an Exception gets the line of the text that caused it.
  template <class F>
  void Guard(int line, F&& f) {
    try {
      // A ReadFailure keeps the line it already carries. Exceptions of other types than Exception
      // are not caught and reach the general handler in Read.
      f();
    } catch (const ReadFailure&) {
      throw;
    } catch (const Exception& e) {
      Fail(line, e.Message());
    }
  }

  // Fields are cleared first, so that none of them points to a freed component. Components then go
  // in reverse order of creation, nested ones before those that enclose them. It is noexcept
  // because it runs while another error is being handled: an exception escaping from here would
  // end the program.
  void Undo() noexcept {
    for (const TFieldInfo* f : bound_) f->Assign(root_, nullptr);
    bound_.clear();
    while (!created_.empty()) {
      TComponent* c = created_.back();
      // Removed from the log before it is freed, so the list never holds a pointer to a component
      // that is gone.
      created_.pop_back();
      c->Free();
    }
    root_->SetLoading(false);
  }

  TComponent* root_;
  std::string_view source_;
  std::vector<TComponent*> created_;
  std::vector<const TFieldInfo*> bound_;
};

// The entry point: Root must already exist and be of the class named in Text. SourceName appears
// only in error messages, and the reader lives just for this call, so neither view has to outlast
// it.
void ReadComponentText(TComponent* Root, std::string_view Text, std::string_view SourceName) {
  TReader(Root, SourceName).Read(Text);
}
