/*
 * Models a document as values that own their children, linked across objects only by ids. A
 * LoaderObject is a variant whose index doubles as its kind, so copying an array, dictionary or
 * stream copies everything beneath it, while a reference copies just an id to be resolved through
 * a LoaderObjectTable. LoaderReader holds the settings, input view and working state of a read,
 * and LoaderDocument holds the trailer, cross-reference map and objects. Failures travel as a
 * LoaderError inside a LoaderResult, which callers test before taking the value. Accessors and
 * look-ups mostly lend pointers into these structures, so the owner must outlive them and stay
 * unchanged while they are in use.
 */
#pragma once
// The loader's value model: plain PDF values owned by a whole-document record, the cross-reference
// map, the one error type with its fixed texts, and the look-up helpers every loader step uses.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pdf/base/encoding/utf8.h"
#include "pdf/loader/pool.h"
#include "pdf/syntax/crypt/crypt_keys.h"

namespace folaria::loader {

using folaria::syntax::SecretBytes;

// The defaulted comparison goes by number and then generation, which fixes the order of
// LoaderObjectTable: 2 with generation 5 comes before 10 with generation 0.
struct LoaderObjectId {
  uint32_t number = 0;
  uint16_t generation = 0;
  friend auto operator<=>(const LoaderObjectId&, const LoaderObjectId&) = default;
};

class LoaderObject;
// Only declared here because the types are recursive: an entry holds a LoaderObject, which can
// hold a dictionary of entries.
struct LoaderDictEntry;
using LoaderDictEntries = std::vector<LoaderDictEntry, LoaderPoolAllocator<LoaderDictEntry>>;

// Insertion-ordered map from key bytes to values. Small dictionaries are searched in place; a
// hash index over the entries appears once a dictionary grows past a few keys.
class LoaderDictionary {
 public:
  // These members are defined in the source file, where LoaderDictEntry is complete. Defaulting
  // them here would need the entry type before it exists.
  LoaderDictionary();
  ~LoaderDictionary();
  LoaderDictionary(const LoaderDictionary& o);
  LoaderDictionary& operator=(const LoaderDictionary& o);
  LoaderDictionary(LoaderDictionary&&) noexcept;
  LoaderDictionary& operator=(LoaderDictionary&&) noexcept;

  const LoaderObject* find(std::string_view key) const;
  LoaderObject* find(std::string_view key);
  // A present key keeps its position and takes the new value; a new key goes last.
  void insert(std::string key, LoaderObject value);
  // The last entry moves into the removed entry's place. Returns the removed value.
  std::optional<LoaderObject> remove(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  size_t size() const;
  bool empty() const { return size() == 0; }
  const LoaderDictEntries& entries() const { return entries_; }
  // Edits made through this bypass the index. Changing values in place is fine, but adding,
  // removing, reordering or renaming entries has to go through insert and remove, or look-ups in a
  // dictionary of 12 or more keys can miss or return the wrong entry.
  LoaderDictEntries& mutable_entries() { return entries_; }

 private:
  // The insert that brings the count to 12 builds the index; up to 11 entries a scan is used.
  static constexpr size_t kIndexFrom = 12;
  std::optional<size_t> position(std::string_view key) const;
  void reindex();
  LoaderDictEntries entries_;
  // Maps each key to its position in entries_. Null means there is no index and look-ups scan, so
  // dropping it is always correct, whereas keeping a stale one is not.
  std::unique_ptr<std::unordered_map<std::string, size_t>> index_;
};

enum class LoaderStringForm : uint8_t { Literal, Hexadecimal };

struct LoaderName {
  std::string bytes;
  friend bool operator==(const LoaderName&, const LoaderName&) = default;
};
// Equality includes the form, so the same bytes written as a literal and as a hexadecimal string
// compare unequal.
struct LoaderString {
  std::string bytes;
  LoaderStringForm form = LoaderStringForm::Literal;
  friend bool operator==(const LoaderString&, const LoaderString&) = default;
};
using LoaderArray = std::vector<LoaderObject, LoaderPoolAllocator<LoaderObject>>;

struct LoaderStream {
  LoaderDictionary dictionary;
  std::string content;
  // Empty when no position is known, as for streams made by loader_stream_new.
  std::optional<uint64_t> start_position;
};

// A stream kept apart from the value that holds it: inline, its dictionary and content made every
// value of a document (each array element and dictionary entry) nearly twice as large, and a
// whole-file load touched that much more memory. A moved-from box holds nothing.
class LoaderStreamBox {
 public:
  explicit LoaderStreamBox(LoaderStream s) : p_(std::make_unique<LoaderStream>(std::move(s))) {}
  // Copying is deep, so two objects never share one stream, and copying an empty box gives an
  // empty box.
  LoaderStreamBox(const LoaderStreamBox& o)
      : p_(o.p_ ? std::make_unique<LoaderStream>(*o.p_) : nullptr) {}
  LoaderStreamBox& operator=(const LoaderStreamBox& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<LoaderStream>(*o.p_) : nullptr;
    return *this;
  }
  LoaderStreamBox(LoaderStreamBox&&) noexcept = default;
  LoaderStreamBox& operator=(LoaderStreamBox&&) noexcept = default;
  // The pointer is mutable even from a const box. LoaderObject::as_stream restores const for
  // callers that hold a const object.
  LoaderStream* get() const { return p_.get(); }

 private:
  std::unique_ptr<LoaderStream> p_;
};

// The order must match the alternatives of LoaderObject::Value and the name table behind
// loader_object_type_name, because kind() casts the variant index straight to this enum. A new
// kind has to go in the same place in all three.
enum class LoaderKind : uint8_t {
  Null,
  Boolean,
  Integer,
  Real,
  Name,
  String,
  Array,
  Dictionary,
  Stream,
  Reference
};

class LoaderObject {
 public:
  using Value = std::variant<std::monostate, bool, int64_t, float, LoaderName, LoaderString,
                             LoaderArray, LoaderDictionary, LoaderStreamBox, LoaderObjectId>;
  // The first alternative is monostate, so a default-constructed object is the PDF null.
  LoaderObject() = default;
  LoaderObject(Value v) : v_(std::move(v)) {}  // NOLINT
  static LoaderObject null() { return {}; }
  // Here and in the next two factories the alternative is chosen by index, so no implicit
  // conversion between bool, integer and float can select another one.
  static LoaderObject boolean(bool b) { return Value(std::in_place_index<1>, b); }
  static LoaderObject integer(int64_t i) { return Value(std::in_place_index<2>, i); }
  static LoaderObject real(float f) { return Value(std::in_place_index<3>, f); }
  static LoaderObject name(std::string b) { return Value(LoaderName{std::move(b)}); }
  static LoaderObject string(std::string b, LoaderStringForm f = LoaderStringForm::Literal) {
    return Value(LoaderString{std::move(b), f});
  }
  static LoaderObject array(LoaderArray a) { return Value(std::move(a)); }
  static LoaderObject dictionary(LoaderDictionary d) { return Value(std::move(d)); }
  static LoaderObject stream(LoaderStream s) {
    // Index 8 is the box's place in Value and must follow if the alternatives are reordered.
    return Value(std::in_place_index<8>, LoaderStreamBox(std::move(s)));
  }
  static LoaderObject reference(LoaderObjectId id) { return Value(id); }

  LoaderKind kind() const { return static_cast<LoaderKind>(v_.index()); }
  bool is(LoaderKind k) const { return kind() == k; }
  const Value& value() const { return v_; }
  Value& value() { return v_; }

  // The as_ accessors return null when the object is of another kind and convert nothing: as_int
  // on a real 3.0 is null. Their pointers reach into the variant and die when the object is
  // assigned or destroyed.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const int64_t* as_int() const { return std::get_if<int64_t>(&v_); }
  const float* as_real() const { return std::get_if<float>(&v_); }
  const LoaderName* as_name() const { return std::get_if<LoaderName>(&v_); }
  const LoaderString* as_string() const { return std::get_if<LoaderString>(&v_); }
  LoaderString* as_string() { return std::get_if<LoaderString>(&v_); }
  const LoaderArray* as_array() const { return std::get_if<LoaderArray>(&v_); }
  LoaderArray* as_array() { return std::get_if<LoaderArray>(&v_); }
  // Null for a stream, whose dictionary is reached through as_stream()->dictionary. Code that
  // walks every dictionary has to handle both kinds.
  const LoaderDictionary* as_dict() const { return std::get_if<LoaderDictionary>(&v_); }
  LoaderDictionary* as_dict() { return std::get_if<LoaderDictionary>(&v_); }
  const LoaderStream* as_stream() const {
    const LoaderStreamBox* b = std::get_if<LoaderStreamBox>(&v_);
    // Null has two causes: the object is not a stream, or its box was moved from. In the second
    // case kind() still says Stream, so test the pointer and not the kind.
    return b ? b->get() : nullptr;
  }
  LoaderStream* as_stream() {
    const LoaderStreamBox* b = std::get_if<LoaderStreamBox>(&v_);
    return b ? b->get() : nullptr;
  }
  const LoaderObjectId* as_ref() const { return std::get_if<LoaderObjectId>(&v_); }
  // Compares the name's bytes exactly, without the leading slash. An object of another kind gives
  // false, including a string with the same bytes.
  bool is_name(std::string_view n) const {
    const LoaderName* p = as_name();
    return p && p->bytes == n;
  }

 private:
  Value v_;
};

struct LoaderDictEntry {
  std::string key;
  LoaderObject value;
};

// ---- cross-reference map

struct LoaderXrefInFile {
  uint32_t offset = 0;
  uint16_t generation = 0;
};
// For an object packed in an object stream: the container's object number and the position inside
// it. It has no file offset, so the container must be read first.
struct LoaderXrefCompressed {
  uint32_t container = 0;
  uint16_t index = 0;
};
using LoaderXrefEntry = std::variant<LoaderXrefInFile, LoaderXrefCompressed>;

struct LoaderXref {
  std::map<uint32_t, LoaderXrefEntry, std::less<uint32_t>,
           LoaderPoolAllocator<std::pair<const uint32_t, LoaderXrefEntry>>>
      entries;
  // One past the highest number passed to insert, which raises it but does not lower it. It is an
  // upper bound and not a count, since numbers may have gaps.
  uint32_t size = 0;
  void insert(uint32_t number, LoaderXrefEntry entry);
  // Entries of `older` whose numbers this map lacks.
  void merge_older(const LoaderXref& older);
};

// One cross-reference section with its own trailer, kept together so that sections of an updated
// file can be merged in order.
struct LoaderXrefSection {
  LoaderXref xref;
  LoaderDictionary trailer;
};

// ---- errors

enum class DecompressCauseKind : uint8_t {
  Ascii85Failure,
  AsciiHexFailure,
  PredictorFailure,
  OutputLimit
};
struct DecompressCause {
  DecompressCauseKind kind = DecompressCauseKind::OutputLimit;
  std::string message;
  // Filled in by LoaderError::output_limit; it stays 0 unless whoever builds the cause sets it.
  uint64_t limit = 0;
};

enum class DecryptionErrorKind : uint8_t {
  SaslPrepFailed,
  EncryptDictionaryUnavailable,
  MissingVersion,
  MissingRevision,
  MissingOwnerHash,
  MissingUserHash,
  MissingPermissions,
  MissingFileId,
  InvalidHashLength,
  InvalidKeyLength,
  InvalidCiphertextLength,
  UnsupportedVersion,
  UnsupportedRevision,
  InvalidType,
  IncorrectPassword,
  InvalidVersion,
  InvalidPadding,
};
struct DecryptionError {
  DecryptionErrorKind kind = DecryptionErrorKind::IncorrectPassword;
  std::string detail;  // SASLprep's reason
  // Only the kind is compared, so two errors with different detail texts count as equal.
  friend bool operator==(const DecryptionError& a, const DecryptionError& b) {
    return a.kind == b.kind;
  }
};

enum class LoaderErrorKind : uint8_t {
  MissingFeature,
  WrongObjectType,
  WrongDictionaryType,
  AlreadyEncrypted,
  InvalidCharacterEncoding,
  DecompressFailed,
  ParseFailed,
  DecryptionFailed,
  MissingDictionaryKey,
  InvalidInlineImage,
  InvalidOutline,
  InvalidStream,
  InvalidObjectStream,
  InvalidByteOffset,
  Io,
  NoOutline,
  NotEncrypted,
  InvalidPassword,
  MissingXrefEntry,
  ObjectNotFound,
  ReferenceCycle,
  PageNumberNotFound,
  NumericCastFailed,
  DereferenceLimit,
  NestingDepthLimit,
  TextStringDecodeFailed,
  XrefParseFailed,
  InvalidIndirectObject,
  ObjectIdMismatch,
  ContentStreamSyntax,
  ToUnicodeCmapFailed,
  IntegerConversionFailed,
  UnsupportedSecurityHandler,
  InvalidDifferenceCode,
  InvalidDifferenceGlyphName,
};

// The kind of an input/output failure carried by `Io`.
enum class LoaderIoKind : uint8_t { InvalidData, UnexpectedEof, Other };

// One flat record for all failures: kind decides which other fields mean something, and the rest
// keep their defaults. The factories below fill the fields that belong to a kind, and
// loader_error_display reads the same ones, so a kind with new data needs both changed.
struct LoaderError {
  LoaderErrorKind kind = LoaderErrorKind::ParseFailed;
  std::string text;    // feature, key, expected type, message...
  std::string found;   // WrongObjectType: the found type
  int64_t number = 0;  // InvalidIndirectObject offset, InvalidDifferenceCode
  LoaderObjectId id;   // ObjectNotFound, ReferenceCycle
  LoaderIoKind io = LoaderIoKind::Other;
  DecompressCause decompress;
  DecryptionError decryption;

  static LoaderError of(LoaderErrorKind k, std::string text = {}) {
    LoaderError e;
    e.kind = k;
    e.text = std::move(text);
    return e;
  }
  static LoaderError wrong_type(std::string expected, std::string found) {
    LoaderError e = of(LoaderErrorKind::WrongObjectType, std::move(expected));
    e.found = std::move(found);
    return e;
  }
  static LoaderError with_id(LoaderErrorKind k, LoaderObjectId id) {
    LoaderError e = of(k);
    e.id = id;
    return e;
  }
  static LoaderError indirect(uint64_t offset) {
    LoaderError e = of(LoaderErrorKind::InvalidIndirectObject);
    // Offsets above INT64_MAX turn negative here, and the display casts back to unsigned, so the
    // printed offset is still right.
    e.number = static_cast<int64_t>(offset);
    return e;
  }
  // The display text is the same for each cause. Code that must tell an exceeded limit from
  // damaged data checks decompress.kind.
  static LoaderError decompress_failed(DecompressCause c) {
    LoaderError e = of(LoaderErrorKind::DecompressFailed);
    e.decompress = std::move(c);
    return e;
  }
  static LoaderError output_limit(uint64_t limit) {
    return decompress_failed({DecompressCauseKind::OutputLimit, {}, limit});
  }
  static LoaderError decryption_failed(DecryptionError d) {
    LoaderError e = of(LoaderErrorKind::DecryptionFailed);
    e.decryption = std::move(d);
    return e;
  }
  static LoaderError io_error(LoaderIoKind k, std::string text) {
    LoaderError e = of(LoaderErrorKind::Io, std::move(text));
    e.io = k;
    return e;
  }
};

std::string loader_error_display(const LoaderError& e);

// A value or one LoaderError.
template <class T>
class LoaderResult {
 public:
  // The two converting constructors let a function return a plain value or a LoaderError directly.
  LoaderResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}            // NOLINT
  LoaderResult(LoaderError e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  // Tells whether a value is present, not what it is: a LoaderResult<bool> holding false still
  // converts to true, so the answer itself has to be read with *.
  explicit operator bool() const { return v_.index() == 0; }
  bool ok() const { return v_.index() == 0; }
  // Taking the value of a failed result, or the error of a successful one, throws
  // std::bad_variant_access, so test first.
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const LoaderError& error() const { return std::get<1>(v_); }
  LoaderError& error() { return std::get<1>(v_); }

 private:
  std::variant<T, LoaderError> v_;
};
// An empty value for operations that can fail but have nothing to return.
struct LoaderOk {};
using LoaderStatus = LoaderResult<LoaderOk>;

// ---- the whole document

struct LoaderSecurityParams {
  // Empty means no length was given, which stays distinct from a length of 0.
  std::optional<uint32_t> key_length;
  std::string owner_hash;
  std::string owner_encrypted_key;
  std::string user_hash;
  std::string user_encrypted_key;
  std::string permissions_check;
  int64_t version = 0;
  int64_t revision = 0;
  int64_t permissions = 0;
  bool encrypt_metadata = true;
};

// A declaration is enough here, since shared_ptr can hold an incomplete type. Copies of a filter
// map share the same const filter objects.
class LoaderCryptFilter;
using LoaderCryptFilterMap = std::map<std::string, std::shared_ptr<const LoaderCryptFilter>>;

struct LoaderEncryptionState {
  LoaderSecurityParams parameters;
  SecretBytes file_key;
  LoaderCryptFilterMap crypt_filters;
  std::string stream_filter;
  std::string string_filter;
  std::optional<LoaderObjectId> encryption_dictionary_id;
};

using LoaderObjectTable =
    std::map<LoaderObjectId, LoaderObject, std::less<LoaderObjectId>,
             LoaderPoolAllocator<std::pair<const LoaderObjectId, LoaderObject>>>;

// The table is a std::map, so a pointer to one object stays valid while others are added or
// removed; results of loader_dereference rely on that. Copying a document copies all its values.
struct LoaderDocument {
  std::string version = "1.4";
  std::string binary_mark = "\xE2\xE3\xCF\xD3";
  LoaderDictionary trailer;
  LoaderXref xref;
  uint64_t xref_start = 0;
  LoaderObjectTable objects;
  uint32_t highest_object_number = 0;
  // Empty when the document carries no encryption state.
  std::optional<LoaderEncryptionState> security;
};

using LoaderObjectFilter = std::function<std::optional<std::pair<LoaderObjectId, LoaderObject>>(
    LoaderObjectId, LoaderObject)>;

// The atomic member makes a reader neither copyable nor movable, so it is built in place and
// passed by reference.
struct LoaderReader {
  std::optional<uint64_t> decode_limit;
  bool strict = false;
  LoaderDocument document;
  std::optional<SecretBytes> password;
  // A view, not a copy: the caller keeps the file's bytes alive and unchanged for the whole read.
  std::string_view buffer;
  // Worker threads for the parallel phases; 0 lets the pool decide.
  int threads = 0;

  // Working state of one read, set by the reader.
  std::vector<uint32_t> offsets;  // ascending distinct in-file offsets
  std::optional<LoaderEncryptionState> security;
  // Atomic so that several workers can draw on one shared allowance. It belongs to the reader, so
  // a new reader starts with the full amount.
  std::atomic<uint64_t> object_stream_allowance{8388608};
};

// 256 MiB, that is 256 * 1024 * 1024 bytes.
inline constexpr uint64_t kLoaderDecodeLimit = 268435456;

// ---- accessors

const char* loader_object_type_name(const LoaderObject& o);
LoaderResult<bool> loader_as_bool(const LoaderObject& o);
LoaderResult<int64_t> loader_as_integer(const LoaderObject& o);
LoaderResult<float> loader_as_number(const LoaderObject& o);
LoaderResult<const std::string*> loader_as_name(const LoaderObject& o);
LoaderResult<const std::string*> loader_as_string(const LoaderObject& o);
LoaderResult<const LoaderArray*> loader_as_array(const LoaderObject& o);
LoaderResult<const LoaderDictionary*> loader_as_dictionary(const LoaderObject& o);
LoaderResult<const LoaderStream*> loader_as_stream(const LoaderObject& o);
LoaderResult<LoaderObjectId> loader_as_reference(const LoaderObject& o);

// The engine's UTF-8 reading (pdf/base/encoding): one sequence at `i`, and key bytes as text
// with each maximal invalid sequence as U+FFFD.
using Utf8Step = encoding::Utf8Step;
inline Utf8Step loader_utf8_step(std::string_view s, size_t i) { return encoding::utf8_step(s, i); }
inline std::string loader_lossy_utf8(std::string_view bytes) { return encoding::utf8_lossy(bytes); }

LoaderResult<const LoaderObject*> loader_dict_get(const LoaderDictionary& d, std::string_view key);

struct LoaderDereferenced {
  const LoaderObject* object = nullptr;
  // The last reference followed, or empty when the value was direct.
  std::optional<LoaderObjectId> id;
};
LoaderResult<LoaderDereferenced> loader_dereference(const LoaderObjectTable& table,
                                                    const LoaderObject& o);
LoaderResult<const LoaderDictionary*> loader_get_dictionary(const LoaderObjectTable& table,
                                                            LoaderObjectId id);
LoaderStream loader_stream_new(LoaderDictionary dictionary, std::string content);

}  // namespace folaria::loader
