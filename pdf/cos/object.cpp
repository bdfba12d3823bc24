/*
 * Implements dictionary lookup and editing, conversion of numbers to integers, and the text of
 * errors. A dictionary keeps its entries in a vector in insertion order and, once it has grown
 * large, a map from key to position beside it. Insertion and removal here update both together;
 * changing keys or positions in the vector directly would leave the map pointing at the wrong
 * entries.
 */
#include "pdf/cos/object.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "pdf/base/encoding/utf8.h"

namespace folaria::cos {

namespace {
// Up to this many entries are searched one by one; the insertion that adds the 32nd builds the
// index. Later removals do not drop it.
constexpr size_t kIndexThreshold = 31;
}

CosDictionary::CosDictionary() = default;
CosDictionary::~CosDictionary() = default;
CosDictionary::CosDictionary(CosDictionary&&) noexcept = default;
CosDictionary& CosDictionary::operator=(CosDictionary&&) noexcept = default;
// The index is held by a unique pointer, so a copy needs its own. Its positions stay right because
// the entries are copied in the same order.
CosDictionary::CosDictionary(const CosDictionary& o) : entries(o.entries) {
  if (o.index) index = std::make_unique<std::unordered_map<std::string, size_t>>(*o.index);
}
CosDictionary& CosDictionary::operator=(const CosDictionary& o) {
  if (this != &o) {
    entries = o.entries;
    // A source without an index must clear the old one here, as its positions describe the
    // replaced entries.
    index = o.index ? std::make_unique<std::unordered_map<std::string, size_t>>(*o.index) : nullptr;
  }
  return *this;
}

const CosDictionary* CosObject::dict_or_stream_dict() const {
  if (auto d = as_dict()) return d;
  if (auto s = as_stream()) return &s->dictionary;
  return nullptr;
}

bool CosObject::is_name(std::string_view n) const {
  auto p = as_name();
  return p && p->bytes == n;
}

CosObject cos_object_clone(const CosObject& o) { return o; }

// Null means the key is absent. The pointer leads into the entries vector, so an insertion or
// removal can invalidate it.
const CosObject* cos_dict_get(const CosDictionary& d, std::string_view key) {
  if (d.index) {
    auto it = d.index->find(std::string(key));
    return it == d.index->end() ? nullptr : &d.entries[it->second].value;
  }
  for (const auto& e : d.entries)
    if (e.key == key) return &e.value;
  return nullptr;
}

// An existing key keeps its position and only its value is replaced.
void cos_dict_insert(CosDictionary& d, std::string key, CosObject value) {
  if (d.index) {
    auto it = d.index->find(key);
    if (it != d.index->end()) {
      d.entries[it->second].value = std::move(value);
      return;
    }
    // The index is filled before the push, while key has not been moved from and the size still
    // equals the position the new entry will take.
    d.index->emplace(key, d.entries.size());
    d.entries.push_back(CosDictEntry{std::move(key), std::move(value)});
    return;
  }
  for (auto& e : d.entries)
    if (e.key == key) {
      e.value = std::move(value);
      return;
    }
  if (d.entries.size() >= kIndexThreshold) {
    d.index = std::make_unique<std::unordered_map<std::string, size_t>>();
    d.index->reserve(d.entries.size() * 2);
    for (size_t i = 0; i < d.entries.size(); ++i) d.index->emplace(d.entries[i].key, i);
    d.index->emplace(key, d.entries.size());
  }
  d.entries.push_back(CosDictEntry{std::move(key), std::move(value)});
}

bool cos_dict_remove(CosDictionary& d, std::string_view key) {
  size_t pos = d.entries.size();
  if (d.index) {
    auto it = d.index->find(std::string(key));
    if (it == d.index->end()) return false;
    pos = it->second;
    d.index->erase(it);
    // Erasing shifts later entries down by one, so with position 2 removed, 3 becomes 2. Removal
    // therefore takes linear time even with an index.
    for (auto& [k, i] : *d.index)
      if (i > pos) --i;
  } else {
    for (size_t i = 0; i < d.entries.size(); ++i)
      if (d.entries[i].key == key) {
        pos = i;
        break;
      }
    if (pos == d.entries.size()) return false;
  }
  d.entries.erase(d.entries.begin() + static_cast<std::ptrdiff_t>(pos));
  return true;
}

std::optional<int64_t> cos_integral_value(const CosObject& o) {
  if (auto i = o.as_int()) return *i;
  if (auto r = o.as_real()) {
    double v = *r;
    // Infinity equals its own truncation, so it needs the separate finite test.
    if (!std::isfinite(v) || v != std::trunc(v)) return std::nullopt;
    // As a double this literal is 2^63, one more than int64_t can hold. Casting a value out of
    // range is undefined, so 1e19 clamps to the maximum.
    if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

std::string cos_error_display(const CosError& e) {
  switch (e.kind) {
    case CosErrorKind::NotPdf:
      return "not a PDF file (no %PDF- header)";
    case CosErrorKind::Syntax:
      return fmt::format("syntax error at byte {}: {}", e.offset, e.message);
    case CosErrorKind::MissingObject:
      return fmt::format("object {} is missing", e.number);
    case CosErrorKind::NotADictionary:
      return fmt::format("object {} {} R is not a dictionary", e.number, e.generation);
    case CosErrorKind::Decode:
      return "stream data could not be decoded: " + e.message;
    case CosErrorKind::PasswordRequired:
      return "the document is protected by a password";
    case CosErrorKind::WrongPassword:
      return "the password is incorrect";
    case CosErrorKind::UnsupportedSecurity:
      return "unsupported security: " + e.message;
    case CosErrorKind::LockPoisoned:
      return "internal lock poisoned";
    case CosErrorKind::ReadOnly:
      return "this document was opened read-only with a decode limit and cannot be saved";
  }
  return {};
}

std::string cos_lossy_utf8(std::string_view s) { return encoding::utf8_lossy(s); }

}  // namespace folaria::cos
