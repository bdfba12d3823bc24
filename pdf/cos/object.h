#pragma once
// The object layer's own PDF values, its error type and a small result type. Stream data is a
// range of a shared buffer (the file's own buffer for streams read from a file).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace folaria::cos {

using CosBytes = std::vector<uint8_t>;
using CosByteView = std::span<const uint8_t>;
// Shared, immutable byte buffer (file bytes, decoded data).
using CosBuffer = std::shared_ptr<const CosBytes>;

class CosObject;

struct CosDictEntry;

// Entries in insertion order; a key index exists only once the dictionary has grown past 31 keys.
class CosDictionary {
 public:
  CosDictionary();
  ~CosDictionary();
  CosDictionary(const CosDictionary& o);
  CosDictionary& operator=(const CosDictionary& o);
  CosDictionary(CosDictionary&&) noexcept;
  CosDictionary& operator=(CosDictionary&&) noexcept;

  std::vector<CosDictEntry> entries;
  std::unique_ptr<std::unordered_map<std::string, size_t>> index;
};

struct CosString {
  std::string bytes;
  bool hex = false;
};
struct CosName {
  std::string bytes;
};
struct CosReference {
  uint32_t number = 0;
  uint16_t generation = 0;
};
using CosArray = std::vector<CosObject>;

struct CosStream {
  CosDictionary dictionary;
  CosBuffer buffer;
  uint64_t start = 0;
  uint64_t end = 0;
};

enum class CosKind : uint8_t {
  Null,
  Boolean,
  Integer,
  Real,
  String,
  Name,
  Array,
  Dictionary,
  Stream,
  Reference
};

class CosObject {
 public:
  using Value = std::variant<std::monostate, bool, int64_t, double, CosString, CosName, CosArray,
                             CosDictionary, CosStream, CosReference>;
  CosObject() = default;
  CosObject(Value v) : v_(std::move(v)) {}  // NOLINT: values convert implicitly
  static CosObject integer(int64_t i) { return CosObject(Value(std::in_place_index<2>, i)); }
  static CosObject real(double d) { return CosObject(Value(std::in_place_index<3>, d)); }
  static CosObject boolean(bool b) { return CosObject(Value(std::in_place_index<1>, b)); }
  static CosObject name(std::string n) { return CosObject(Value(CosName{std::move(n)})); }

  CosKind kind() const { return static_cast<CosKind>(v_.index()); }
  bool is_null() const { return kind() == CosKind::Null; }
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const int64_t* as_int() const { return std::get_if<int64_t>(&v_); }
  const double* as_real() const { return std::get_if<double>(&v_); }
  const CosString* as_string() const { return std::get_if<CosString>(&v_); }
  const CosName* as_name() const { return std::get_if<CosName>(&v_); }
  const CosArray* as_array() const { return std::get_if<CosArray>(&v_); }
  const CosDictionary* as_dict() const { return std::get_if<CosDictionary>(&v_); }
  const CosStream* as_stream() const { return std::get_if<CosStream>(&v_); }
  const CosReference* as_ref() const { return std::get_if<CosReference>(&v_); }
  CosArray* as_array() { return std::get_if<CosArray>(&v_); }
  CosDictionary* as_dict() { return std::get_if<CosDictionary>(&v_); }
  CosStream* as_stream() { return std::get_if<CosStream>(&v_); }
  // A dictionary's or stream's dictionary, for the many lookups that accept either.
  const CosDictionary* dict_or_stream_dict() const;
  bool is_name(std::string_view n) const;

  const Value& value() const { return v_; }
  Value& value() { return v_; }

 private:
  Value v_;
};

struct CosDictEntry {
  std::string key;
  CosObject value;
};

using CosObjectRef = std::shared_ptr<const CosObject>;

struct CosIndirectObject {
  uint32_t number = 0;
  uint16_t generation = 0;
  CosObject object;
};

// Deep copy; a stream's data buffer is the one thing shared with the original.
CosObject cos_object_clone(const CosObject& o);

const CosObject* cos_dict_get(const CosDictionary& d, std::string_view key);
// A new key goes at the end; an existing key keeps its position and takes the new value.
void cos_dict_insert(CosDictionary& d, std::string key, CosObject value);
// Later keys move up by one position. Returns whether the key was present.
bool cos_dict_remove(CosDictionary& d, std::string_view key);

// Integer, or a finite Real without a fractional part (saturated to 64 bits).
std::optional<int64_t> cos_integral_value(const CosObject& o);

enum class CosErrorKind : uint8_t {
  NotPdf,
  Syntax,
  MissingObject,
  NotADictionary,
  Decode,
  PasswordRequired,
  WrongPassword,
  UnsupportedSecurity,
  LockPoisoned,
  ReadOnly
};

struct CosError {
  CosErrorKind kind = CosErrorKind::Syntax;
  std::string message;  // Syntax message, Decode and UnsupportedSecurity texts
  uint64_t offset = 0;  // Syntax
  uint32_t number = 0;  // MissingObject, NotADictionary
  uint16_t generation = 0;

  static CosError syntax(std::string msg, uint64_t at) {
    return CosError{CosErrorKind::Syntax, std::move(msg), at, 0, 0};
  }
  static CosError simple(CosErrorKind k) { return CosError{k, {}, 0, 0, 0}; }
  static CosError missing(uint32_t n) { return CosError{CosErrorKind::MissingObject, {}, 0, n, 0}; }
  static CosError decode(std::string text) {
    return CosError{CosErrorKind::Decode, std::move(text), 0, 0, 0};
  }
  static CosError unsupported(std::string text) {
    return CosError{CosErrorKind::UnsupportedSecurity, std::move(text), 0, 0, 0};
  }
};

std::string cos_error_display(const CosError& e);

// A value or the layer's error.
template <class T>
class CosResult {
 public:
  CosResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}         // NOLINT
  CosResult(CosError e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const CosError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, CosError> v_;
};

// Text of arbitrary bytes with invalid UTF-8 sequences replaced by U+FFFD.
std::string cos_lossy_utf8(std::string_view bytes);

}  // namespace folaria::cos
