#pragma once
// The byte cursor of the syntax layer and the lexical readers every parser stands on: character
// classes, white space and comments, tolerant numbers, names, keywords, references and
// indirect-object headers. Every reader fails silently (none / false).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/codec/bytes.h"
#include "pdf/codec/char_class.h"

namespace folaria::syntax {

using codec::Bytes;
using codec::ByteView;
using codec::UnclearedAllocator;
using codec::UnclearedBytes;

inline ByteView as_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view as_text(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

inline bool is_ws(uint8_t c) { return codec::pdf_is_white(c); }
inline bool is_delim(uint8_t c) { return codec::pdf_is_delimiter(c); }
inline bool is_regular(uint8_t c) { return codec::pdf_is_regular(c); }
inline bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

constexpr uint32_t kMaxDepth = 128;

struct PdfReader {
  const uint8_t* data = nullptr;
  size_t len = 0;
  size_t pos = 0;
  uint32_t depth = 0;
  bool eod = false;
  size_t hw = 0;  // furthest position a failed skip reached

  PdfReader() = default;
  explicit PdfReader(ByteView b, size_t at = 0) : data(b.data()), len(b.size()), pos(at) {}
  PdfReader(const uint8_t* d, size_t n, size_t at = 0) : data(d), len(n), pos(at) {}

  bool at_end() const { return pos >= len; }
  size_t remaining() const { return pos < len ? len - pos : 0; }
  // Byte at pos, or -1 (and the end-of-data flag) at the end.
  int peek() {
    if (pos >= len) {
      eod = true;
      return -1;
    }
    return data[pos];
  }
  int peek_at(size_t k) {
    if (pos + k >= len) {
      eod = true;
      return -1;
    }
    return data[pos + k];
  }
  bool starts_with(std::string_view s) const {
    return remaining() >= s.size() &&
           std::string_view(reinterpret_cast<const char*>(data + pos), s.size()) == s;
  }
  // Consumes s when it is at pos.
  bool eat(std::string_view s) {
    if (starts_with(s)) {
      pos += s.size();
      return true;
    }
    if (remaining() < s.size()) eod = true;
    return false;
  }
  ByteView slice(size_t from, size_t to) const { return ByteView(data + from, to - from); }
};

// A byte string that borrows the source when it can and owns its bytes otherwise.
class ByteStr {
 public:
  ByteStr() = default;
  static ByteStr borrowed(ByteView v) {
    ByteStr s;
    s.p_ = v.data();
    s.n_ = v.size();
    return s;
  }
  static ByteStr owned(std::string v) {
    ByteStr s;
    s.own_ = std::move(v);
    s.owned_ = true;
    s.p_ = reinterpret_cast<const uint8_t*>(s.own_.data());
    s.n_ = s.own_.size();
    return s;
  }
  ByteStr(const ByteStr& o) { *this = o; }
  ByteStr& operator=(const ByteStr& o) {
    if (this == &o) return *this;
    owned_ = o.owned_;
    if (owned_) {
      own_ = o.own_;
      p_ = reinterpret_cast<const uint8_t*>(own_.data());
    } else {
      own_.clear();
      p_ = o.p_;
    }
    n_ = o.n_;
    return *this;
  }
  ByteStr(ByteStr&& o) noexcept { *this = std::move(o); }
  ByteStr& operator=(ByteStr&& o) noexcept {
    if (this == &o) return *this;
    owned_ = o.owned_;
    if (owned_) {
      own_ = std::move(o.own_);
      p_ = reinterpret_cast<const uint8_t*>(own_.data());
    } else {
      p_ = o.p_;
    }
    n_ = o.n_;
    return *this;
  }
  ByteView view() const { return ByteView(p_, n_); }
  std::string_view text() const { return std::string_view(reinterpret_cast<const char*>(p_), n_); }
  size_t size() const { return n_; }
  bool is_owned() const { return owned_; }
  bool operator==(const ByteStr& o) const { return text() == o.text(); }
  bool operator==(std::string_view s) const { return text() == s; }

 private:
  std::string own_;
  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
  bool owned_ = false;
};

using PdfName = ByteStr;

struct PdfNumber {
  bool is_integer = true;
  int64_t i = 0;
  double r = 0;
  double as_f64() const { return is_integer ? static_cast<double>(i) : r; }
  int64_t as_i64() const;  // reals toward zero, saturating, NaN as 0
};

struct PdfObjRef {
  uint32_t num = 0;
  uint32_t gen = 0;
  bool operator==(const PdfObjRef&) const = default;
};

// White space and comments.
// Inline: the parser calls it before nearly every token.
inline void pdf_skip_ws_and_comments(PdfReader& r) {
  while (true) {
    while (r.pos < r.len && is_ws(r.data[r.pos])) ++r.pos;
    if (r.pos >= r.len) {
      r.eod = true;
      return;
    }
    if (r.data[r.pos] != '%') return;
    while (r.pos < r.len && r.data[r.pos] != '\r' && r.data[r.pos] != '\n') ++r.pos;
  }
}
void skip_ws_only(PdfReader& r);
bool pdf_skip_comment(PdfReader& r);

// Numbers (the tolerant token syntax). Syntax errors restore the position; range errors leave
// the token consumed.
std::optional<PdfNumber> pdf_read_number(PdfReader& r);
std::optional<int64_t> pdf_read_number_i64(PdfReader& r);
std::optional<int32_t> pdf_read_number_i32(PdfReader& r);
std::optional<uint32_t> pdf_read_number_u32(PdfReader& r);
std::optional<uint64_t> pdf_read_number_usize(PdfReader& r);
std::optional<uint16_t> pdf_read_number_u16(PdfReader& r);
std::optional<uint8_t> pdf_read_number_u8(PdfReader& r);
std::optional<double> pdf_read_number_f64(PdfReader& r);
std::optional<float> pdf_read_number_f32(PdfReader& r);
bool pdf_skip_number(PdfReader& r);

bool pdf_parse_bool(PdfReader& r);
std::optional<bool> pdf_parse_bool_keyword(PdfReader& r);

std::optional<PdfName> pdf_decode_name(ByteView bytes);
std::optional<PdfName> pdf_parse_name(PdfReader& r);
// The name's bytes as text, or "{non-ascii key}" when they are not UTF-8.
std::string pdf_name_as_str(const PdfName& n);

bool pdf_skip_ref(PdfReader& r);
// pdf_parse_ref at a byte that may start a reference.
std::optional<PdfObjRef> pdf_parse_ref_at_number(PdfReader& r);
// Inline: most values it is tried on are not references and tell so by their first byte (a none
// returned from a call is put together in memory and read back before its stores have landed).
inline std::optional<PdfObjRef> pdf_parse_ref(PdfReader& r) {
  if (r.pos >= r.len) {
    r.eod = true;
    return std::nullopt;
  }
  const uint8_t c0 = r.data[r.pos];
  if (!is_digit(c0) && c0 != '+' && c0 != '-' && c0 != '.') return std::nullopt;
  return pdf_parse_ref_at_number(r);
}
std::optional<PdfObjRef> pdf_parse_obj_header(PdfReader& r);
std::optional<PdfObjRef> pdf_read_obj_header_lenient(PdfReader& r);
bool pdf_skip_obj_header(PdfReader& r);

// Skipping whole values without building them.
bool pdf_skip_object(PdfReader& r, bool content);
bool pdf_skip_array(PdfReader& r, bool content);
bool pdf_skip_dict(PdfReader& r, bool content);
// Skips a dictionary value or array element: a reference first (outside content), else one object.
bool skip_value(PdfReader& r, bool content);
bool pdf_skip_indirect_object(PdfReader& r);

// Version code of "1.0".."1.7" (0..7), "2.0" (8), otherwise 255.
uint8_t pdf_version_from_name(ByteView b);

// Knows, for one buffer, which literal strings never close, so that skipping many unterminated
// strings over that buffer stays linear. Built on the first failed string skip.
class StringOracle {
 public:
  explicit StringOracle(ByteView buf) : buf_(buf) {}
  bool covers(const uint8_t* data, size_t len) const {
    return data == buf_.data() && len == buf_.size();
  }
  bool built() const { return built_; }
  void build();
  bool unterminated(size_t open_paren) const {
    return (unterm_[open_paren >> 6] >> (open_paren & 63)) & 1;
  }

 private:
  ByteView buf_;
  bool built_ = false;
  std::vector<uint64_t> unterm_;
};
// Installs an oracle for the calling thread (null to remove).
void set_string_oracle(StringOracle* o);
StringOracle* current_string_oracle();

// Finds needle in hay from `from`; npos when absent.
size_t find_bytes(ByteView hay, std::string_view needle, size_t from = 0);
size_t rfind_bytes(ByteView hay, std::string_view needle);

}  // namespace folaria::syntax
