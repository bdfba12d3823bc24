/*
 * Implements the ordered dictionary and the cross-reference map, turns errors into text, and
 * resolves references through the object table. Dictionary lookup, insertion and removal share one
 * position search, which uses the hash index when there is one and a scan otherwise, so a change
 * to the entries must update the index, rebuild it or drop it. The typed accessors hand back a
 * scalar copy or a pointer into the object they were given, or else an error naming the expected
 * and found types. No state is kept between calls, and returned pointers last only as long as the
 * caller's object or table entry.
 */
#include "pdf/loader/object.h"

#include <fmt/format.h>

namespace folaria::loader {

LoaderDictionary::LoaderDictionary() = default;
LoaderDictionary::~LoaderDictionary() = default;
LoaderDictionary::LoaderDictionary(LoaderDictionary&&) noexcept = default;
LoaderDictionary& LoaderDictionary::operator=(LoaderDictionary&&) noexcept = default;
// The index owns its key strings and stores positions, not pointers, so a plain copy of it is
// right for the copied entries, which keep the same order.
LoaderDictionary::LoaderDictionary(const LoaderDictionary& o) : entries_(o.entries_) {
  if (o.index_) index_ = std::make_unique<std::unordered_map<std::string, size_t>>(*o.index_);
}
LoaderDictionary& LoaderDictionary::operator=(const LoaderDictionary& o) {
  if (this != &o) {
    entries_ = o.entries_;
    // The old index has to go even when the source has none, because it maps keys to positions in
    // the entries just replaced.
    index_.reset();
    if (o.index_) index_ = std::make_unique<std::unordered_map<std::string, size_t>>(*o.index_);
  }
  return *this;
}

size_t LoaderDictionary::size() const { return entries_.size(); }

// Every keyed operation starts here. Both paths pick the first entry with the key, since reindex
// keeps the first position it sees for a key, just as the scan does.
std::optional<size_t> LoaderDictionary::position(std::string_view key) const {
  if (index_) {
    auto it = index_->find(std::string(key));
    if (it == index_->end()) return std::nullopt;
    return it->second;
  }
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].key == key) return i;
  return std::nullopt;
}

// The pointer aims into the entries vector, so an insert or remove on this dictionary can
// invalidate it. A missing key gives null, while a key whose value is the PDF null gives a
// non-null pointer.
const LoaderObject* LoaderDictionary::find(std::string_view key) const {
  auto p = position(key);
  return p ? &entries_[*p].value : nullptr;
}
LoaderObject* LoaderDictionary::find(std::string_view key) {
  auto p = position(key);
  return p ? &entries_[*p].value : nullptr;
}

// Rebuilds the index from scratch, or drops it below kIndexFrom entries. Going from 12 entries to
// 11 therefore returns the dictionary to scanning.
void LoaderDictionary::reindex() {
  if (entries_.size() < kIndexFrom) {
    index_.reset();
    return;
  }
  index_ = std::make_unique<std::unordered_map<std::string, size_t>>();
  index_->reserve(entries_.size() * 2);
  for (size_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].key, i);
}

void LoaderDictionary::insert(std::string key, LoaderObject value) {
  if (auto p = position(key)) {
    entries_[*p].value = std::move(value);
    return;
  }
  entries_.push_back({std::move(key), std::move(value)});
  if (index_) {
    // The key parameter has been moved from by now, so the index copies it from the stored entry.
    index_->emplace(entries_.back().key, entries_.size() - 1);
  } else if (entries_.size() >= kIndexFrom) {
    reindex();
  }
}

std::optional<LoaderObject> LoaderDictionary::remove(std::string_view key) {
  auto p = position(key);
  if (!p) return std::nullopt;
  LoaderObject out = std::move(entries_[*p].value);
  // Filling the gap with the last entry avoids shifting the rest: removing B from A, B, C, D
  // leaves A, D, C. The test skips a self-move when the removed entry is already last.
  if (*p + 1 != entries_.size()) entries_[*p] = std::move(entries_.back());
  entries_.pop_back();
  // The removed key must leave the index and the moved entry has a new position, so the whole
  // index is rebuilt. Removing from a large dictionary thus costs time in proportion to its size.
  if (index_) reindex();
  return out;
}

// Replaces any entry already held for the number and keeps size at one past the highest number
// inserted, so inserting 7 into an empty map gives size 8. UINT32_MAX stays as it is, because
// adding one would wrap to 0.
void LoaderXref::insert(uint32_t number, LoaderXrefEntry entry) {
  entries[number] = entry;
  const uint32_t next = number == UINT32_MAX ? UINT32_MAX : number + 1;
  if (next > size) size = next;
}

void LoaderXref::merge_older(const LoaderXref& older) {
  for (const auto& [n, e] : older.entries)
    if (!entries.count(n)) insert(n, e);
}

std::string loader_error_display(const LoaderError& e) {
  using K = LoaderErrorKind;
  // There is no default case, so a compiler can warn when a new kind lacks a text. The return
  // after the switch covers values outside the enum.
  switch (e.kind) {
    case K::MissingFeature:
      return "unsupported feature: " + e.text;
    case K::WrongObjectType:
      return fmt::format("object has wrong type; expected type {} but found type {}", e.text,
                         e.found);
    case K::WrongDictionaryType:
      return "dictionary has wrong type: ";
    case K::AlreadyEncrypted:
      return "PDF document is already encrypted";
    case K::InvalidCharacterEncoding:
      return "invalid character encoding";
    case K::DecompressFailed:
      return "couldn't decompress stream";
    case K::ParseFailed:
      return "couldn't parse input";
    case K::DecryptionFailed:
      return "decryption error";
    case K::MissingDictionaryKey:
      return "missing required dictionary key \"" + e.text + "\"";
    case K::InvalidInlineImage:
      return "invalid inline image: " + e.text;
    case K::InvalidOutline:
      return "invalid document outline: " + e.text;
    case K::InvalidStream:
      return "invalid stream: " + e.text;
    case K::InvalidObjectStream:
      return "invalid object stream: " + e.text;
    case K::InvalidByteOffset:
      return "invalid byte offset";
    // The message and io kind stored by io_error are not part of this text; a caller that needs
    // them reads the fields.
    case K::Io:
      return "IO error";
    case K::NoOutline:
      return "PDF document does not have an outline";
    case K::NotEncrypted:
      return "PDF document is not encrypted";
    case K::InvalidPassword:
      return "invalid password for encrypted PDF";
    case K::MissingXrefEntry:
      return "missing xref entry";
    case K::ObjectNotFound:
      return fmt::format("object ID {} {} not found", e.id.number, e.id.generation);
    case K::ReferenceCycle:
      return fmt::format("reference cycle with object ID {} {}", e.id.number, e.id.generation);
    case K::PageNumberNotFound:
      return "page number not found";
    case K::NumericCastFailed:
      return "numberic type cast failed: " + e.text;
    case K::DereferenceLimit:
      return "dereferencing object reached limit, may indicate a reference cycle";
    case K::NestingDepthLimit:
      return "object graph traversal reached the nesting-depth limit, may indicate a reference "
             "cycle";
    case K::TextStringDecodeFailed:
      return "decoding text string failed";
    case K::XrefParseFailed:
      return "failed parsing cross reference table";
    case K::InvalidIndirectObject:
      // The offset was stored as a signed value, and the cast back restores the original unsigned
      // one.
      return fmt::format("invalid indirect object at byte offset {}",
                         static_cast<uint64_t>(e.number));
    case K::ObjectIdMismatch:
      return "found object ID does not match expected object ID";
    case K::ContentStreamSyntax:
      return "syntax error in content stream: " + e.text;
    case K::ToUnicodeCmapFailed:
      return "failed parsing ToUnicode CMap";
    case K::IntegerConversionFailed:
      return "converting integer";
    case K::UnsupportedSecurityHandler:
      return "unsupported security handler";
    case K::InvalidDifferenceCode:
      return fmt::format("invalid encoding difference code: {}", e.number);
    case K::InvalidDifferenceGlyphName:
      return "invalid encoding difference glyph name: " + e.text;
  }
  return "couldn't parse input";
}

const char* loader_object_type_name(const LoaderObject& o) {
  // Indexed by LoaderKind, so the order must match that enum exactly: Dictionary is kind 7 and the
  // eighth name.
  static const char* const kNames[] = {"Null",   "Boolean", "Integer",    "Real",   "Name",
                                       "String", "Array",   "Dictionary", "Stream", "Reference"};
  return kNames[static_cast<size_t>(o.kind())];
}

namespace {
LoaderError wrong(const char* expected, const LoaderObject& o) {
  return LoaderError::wrong_type(expected, loader_object_type_name(o));
}
}  // namespace

LoaderResult<bool> loader_as_bool(const LoaderObject& o) {
  if (auto p = o.as_bool()) return *p;
  return wrong("Boolean", o);
}
LoaderResult<int64_t> loader_as_integer(const LoaderObject& o) {
  if (auto p = o.as_int()) return *p;
  return wrong("Integer", o);
}
// Accepts both numeric kinds. An integer beyond 24 bits may be rounded by the float, as 16777217
// becomes 16777216, so exact values such as offsets and lengths belong with loader_as_integer.
LoaderResult<float> loader_as_number(const LoaderObject& o) {
  if (auto p = o.as_int()) return static_cast<float>(*p);
  if (auto p = o.as_real()) return *p;
  return wrong("Integer or Real", o);
}
LoaderResult<const std::string*> loader_as_name(const LoaderObject& o) {
  if (auto p = o.as_name()) return &p->bytes;
  return wrong("Name", o);
}
LoaderResult<const std::string*> loader_as_string(const LoaderObject& o) {
  if (auto p = o.as_string()) return &p->bytes;
  return wrong("String", o);
}
LoaderResult<const LoaderArray*> loader_as_array(const LoaderObject& o) {
  if (auto p = o.as_array()) return p;
  return wrong("Array", o);
}
LoaderResult<const LoaderDictionary*> loader_as_dictionary(const LoaderObject& o) {
  if (auto p = o.as_dict()) return p;
  return wrong("Dictionary", o);
}
LoaderResult<const LoaderStream*> loader_as_stream(const LoaderObject& o) {
  if (auto p = o.as_stream()) return p;
  return wrong("Stream", o);
}
LoaderResult<LoaderObjectId> loader_as_reference(const LoaderObject& o) {
  if (auto p = o.as_ref()) return *p;
  return wrong("Reference", o);
}

LoaderResult<const LoaderObject*> loader_dict_get(const LoaderDictionary& d, std::string_view key) {
  if (const LoaderObject* o = d.find(key)) return o;
  // Key bytes need not be valid UTF-8, so they are made into readable text before going into the
  // message.
  return LoaderError::of(LoaderErrorKind::MissingDictionaryKey, loader_lossy_utf8(key));
}

// Follows a chain of references to the first value that isn't one. A direct value returns at once
// with no id; otherwise id names the last object reached. If object 9 is a reference to 11 and 11
// holds 3.0, a reference to 9 yields 3.0 with id 11.
LoaderResult<LoaderDereferenced> loader_dereference(const LoaderObjectTable& table,
                                                    const LoaderObject& o) {
  LoaderDereferenced r{&o, std::nullopt};
  int followed = 0;
  while (const LoaderObjectId* id = r.object->as_ref()) {
    auto it = table.find(*id);
    if (it == table.end()) return LoaderError::with_id(LoaderErrorKind::ObjectNotFound, *id);
    // Up to 128 references are followed, and needing one more is an error. This is what ends a
    // cycle, even an object that refers to itself. The table lookup comes first, so a missing
    // target is reported as ObjectNotFound even at the limit.
    if (followed == 128) return LoaderError::of(LoaderErrorKind::DereferenceLimit);
    ++followed;
    r.id = *id;
    r.object = &it->second;
  }
  return r;
}

LoaderResult<const LoaderDictionary*> loader_get_dictionary(const LoaderObjectTable& table,
                                                            LoaderObjectId id) {
  auto it = table.find(id);
  if (it == table.end()) return LoaderError::with_id(LoaderErrorKind::ObjectNotFound, id);
  auto d = loader_dereference(table, it->second);
  if (!d) return d.error();
  // The entry may itself be a reference, which has been resolved by now. A stream is a kind of its
  // own and gives a wrong-type error here, though it contains a dictionary.
  return loader_as_dictionary(*d->object);
}

LoaderStream loader_stream_new(LoaderDictionary dictionary, std::string content) {
  // The size must be read before content is moved below. An existing Length is overwritten in
  // place, so the entry always matches the bytes stored.
  dictionary.insert("Length", LoaderObject::integer(static_cast<int64_t>(content.size())));
  return LoaderStream{std::move(dictionary), std::move(content), std::nullopt};
}

}  // namespace folaria::loader
