#include "pdf/cos/object.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace folaria::cos {

namespace {
constexpr size_t kIndexThreshold = 31;
}

CosDictionary::CosDictionary() = default;
CosDictionary::~CosDictionary() = default;
CosDictionary::CosDictionary(CosDictionary&&) noexcept = default;
CosDictionary& CosDictionary::operator=(CosDictionary&&) noexcept = default;
CosDictionary::CosDictionary(const CosDictionary& o) : entries(o.entries) {
  if (o.index) index = std::make_unique<std::unordered_map<std::string, size_t>>(*o.index);
}
CosDictionary& CosDictionary::operator=(const CosDictionary& o) {
  if (this != &o) {
    entries = o.entries;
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

const CosObject* cos_dict_get(const CosDictionary& d, std::string_view key) {
  if (d.index) {
    auto it = d.index->find(std::string(key));
    return it == d.index->end() ? nullptr : &d.entries[it->second].value;
  }
  for (const auto& e : d.entries)
    if (e.key == key) return &e.value;
  return nullptr;
}

void cos_dict_insert(CosDictionary& d, std::string key, CosObject value) {
  if (d.index) {
    auto it = d.index->find(key);
    if (it != d.index->end()) {
      d.entries[it->second].value = std::move(value);
      return;
    }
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
    if (!std::isfinite(v) || v != std::trunc(v)) return std::nullopt;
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

std::string cos_lossy_utf8(std::string_view s) {
  // Each maximal ill-formed subpart becomes one U+FFFD (Unicode's recommended practice).
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  while (i < n) {
    uint8_t c = b(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool good = true;
    for (size_t k = 0; k < need; ++k, ++j) {
      uint8_t l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (j >= n || b(j) < l || b(j) > h) {
        good = false;
        break;
      }
    }
    if (!good) {
      out += "\xEF\xBF\xBD";
      i = j;
      continue;
    }
    out.append(s.substr(i, need + 1));
    i = j;
  }
  return out;
}

}  // namespace folaria::cos
