#include "pdf/syntax/reader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "pdf/base/encoding/utf8.h"
#include "pdf/base/hex.h"
#include "pdf/codec/lex.h"
#include "pdf/codec/lex_number.h"
#include "pdf/syntax/plain_tokens_kernel.h"

namespace folaria::syntax {

namespace {

bool ends_properly(PdfReader& r) {
  if (r.pos >= r.len) {
    r.eod = true;
    return true;
  }
  return !is_regular(r.data[r.pos]);
}

// The syntax layer's numbers: two signs, no exponent, a dash after digits skipping the run it
// starts, the tolerant running sum, and a token that ends properly. On a syntax error the
// position is restored and none returned.
constexpr codec::NumberPolicy kNumberPolicy{.max_signs = 2, .exponent = false, .dash_run = true};

std::optional<PdfNumber> lex_number(PdfReader& r) {
  const size_t start = r.pos;
  // Most numbers are a few digits with nothing around them: read those at once (18 digits fit in
  // an integer); any sign, point, further digit or dash takes the general way below.
  if (start < r.len && is_digit(r.data[start])) {
    const size_t stop = std::min(r.len, start + 18);
    size_t p = start;
    uint64_t v = 0;
    while (p < stop && is_digit(r.data[p])) v = v * 10 + static_cast<uint64_t>(r.data[p++] - '0');
    if (p == r.len || (r.data[p] != '.' && r.data[p] != '-' && !is_digit(r.data[p]))) {
      r.pos = p;
      if (!ends_properly(r)) {
        r.pos = start;
        return std::nullopt;
      }
      PdfNumber n;
      n.is_integer = true;
      n.i = static_cast<int64_t>(v);
      return n;
    }
  }
  const codec::NumberScan scan = codec::codec_scan_number(r.data, r.len, start, kNumberPolicy);
  r.pos = scan.end;
  if (scan.end >= r.len) r.eod = true;
  if (!scan.digits()) {
    // A lone sign or point reads 0 where it stopped.
    if (scan.signs || scan.point) return PdfNumber{true, 0, 0};
    r.pos = start;
    return std::nullopt;
  }
  if (!ends_properly(r)) {
    r.pos = start;
    return std::nullopt;
  }
  const codec::SummedNumber v = codec::codec_number_summed(r.data, scan);
  PdfNumber n;
  n.is_integer = v.is_integer;
  if (v.is_integer)
    n.i = v.i;
  else
    n.r = v.r;
  return n;
}

template <class T>
std::optional<T> read_int_range(PdfReader& r, int64_t lo, int64_t hi) {
  auto n = lex_number(r);
  if (!n) return std::nullopt;
  int64_t v = n->as_i64();
  if (v < lo || v > hi) return std::nullopt;
  return static_cast<T>(v);
}
// The repair scan's table of the strings of its file that never close, bound for the scan: a
// pure result of the file's bytes, used only for a reader that it covers.
thread_local StringOracle* t_oracle = nullptr;
}  // namespace

void set_string_oracle(StringOracle* o) { t_oracle = o; }
StringOracle* current_string_oracle() { return t_oracle; }

void StringOracle::build() {
  const size_t n = buf_.size();
  std::vector<uint64_t> escaped((n + 63) / 64, 0);
  size_t run = 0;
  for (size_t i = 0; i < n; ++i) {
    if (run & 1) escaped[i >> 6] |= 1ull << (i & 63);
    run = buf_[i] == '\\' ? run + 1 : 0;
  }
  unterm_.assign((n + 63) / 64, 0);
  // Q(x): balance of the bytes after x; a string opened at s never closes when no later Q
  // exceeds Q(s).
  int64_t q = 0;
  int64_t max_after = INT64_MIN;
  for (size_t x = n; x-- > 0;) {
    uint8_t c = buf_[x];
    if (c == '(' && max_after <= q) unterm_[x >> 6] |= 1ull << (x & 63);
    max_after = std::max(max_after, q);
    bool esc = (escaped[x >> 6] >> (x & 63)) & 1;
    if (!esc && c == '(') q += 1;
    if (!esc && c == ')') q -= 1;
  }
  built_ = true;
}

int64_t PdfNumber::as_i64() const {
  if (is_integer) return i;
  if (std::isnan(r)) return 0;
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

void skip_ws_only(PdfReader& r) {
  while (r.pos < r.len && is_ws(r.data[r.pos])) ++r.pos;
  if (r.pos >= r.len) r.eod = true;
}

bool pdf_skip_comment(PdfReader& r) {
  if (r.pos >= r.len) {
    r.eod = true;
    return true;
  }
  if (r.data[r.pos] != '%') return r.eod;
  while (r.pos < r.len && r.data[r.pos] != '\r' && r.data[r.pos] != '\n') ++r.pos;
  return true;
}

std::optional<PdfNumber> pdf_read_number(PdfReader& r) { return lex_number(r); }
std::optional<int64_t> pdf_read_number_i64(PdfReader& r) {
  auto n = lex_number(r);
  if (!n) return std::nullopt;
  return n->as_i64();
}
std::optional<int32_t> pdf_read_number_i32(PdfReader& r) {
  return read_int_range<int32_t>(r, INT32_MIN, INT32_MAX);
}
std::optional<uint32_t> pdf_read_number_u32(PdfReader& r) {
  return read_int_range<uint32_t>(r, 0, 0xFFFFFFFFll);
}
std::optional<uint64_t> pdf_read_number_usize(PdfReader& r) {
  return read_int_range<uint64_t>(r, 0, std::numeric_limits<int64_t>::max());
}
std::optional<uint16_t> pdf_read_number_u16(PdfReader& r) {
  return read_int_range<uint16_t>(r, 0, 0xFFFF);
}
std::optional<uint8_t> pdf_read_number_u8(PdfReader& r) {
  return read_int_range<uint8_t>(r, 0, 0xFF);
}
std::optional<double> pdf_read_number_f64(PdfReader& r) {
  auto n = lex_number(r);
  if (!n) return std::nullopt;
  return n->as_f64();
}
std::optional<float> pdf_read_number_f32(PdfReader& r) {
  auto n = lex_number(r);
  if (!n) return std::nullopt;
  return static_cast<float>(n->as_f64());
}

bool pdf_skip_number(PdfReader& r) {
  bool sign = false;
  for (int k = 0; k < 2; ++k) {
    if (r.pos < r.len && (r.data[r.pos] == '+' || r.data[r.pos] == '-')) {
      sign = true;
      ++r.pos;
    } else {
      break;
    }
  }
  auto run = [&] {
    while (r.pos < r.len && (is_digit(r.data[r.pos]) || r.data[r.pos] == '-')) ++r.pos;
  };
  if (r.pos < r.len && (is_digit(r.data[r.pos]) || r.data[r.pos] == '-')) {
    run();
    if (r.pos < r.len && r.data[r.pos] == '.') {
      ++r.pos;
      run();
    }
  } else if (r.pos < r.len && r.data[r.pos] == '.') {
    ++r.pos;
    run();
  } else if (sign) {
    if (r.pos >= r.len) return true;
    uint8_t c = r.data[r.pos];
    return is_ws(c) || c == '(' || c == '<';
  } else {
    return false;
  }
  return ends_properly(r);
}

bool pdf_parse_bool(PdfReader& r) {
  if (r.eat("true")) return true;
  if (r.eat("false")) return true;
  return false;
}

std::optional<bool> pdf_parse_bool_keyword(PdfReader& r) {
  if (r.eat("true")) return true;
  if (r.eat("false")) return false;
  return std::nullopt;
}

// A '#' without two hexadecimal digits after it fails the name.
std::optional<PdfName> pdf_decode_name(ByteView b) {
  std::string out;
  out.reserve(b.size());
  if (!codec::codec_decode_name(b.data(), b.size(), true, out)) return std::nullopt;
  return PdfName::owned(std::move(out));
}

std::optional<PdfName> pdf_parse_name(PdfReader& r) {
  if (r.peek() != '/') return std::nullopt;
  size_t s = ++r.pos;
  bool hash = false;
  while (r.pos < r.len && is_regular(r.data[r.pos])) {
    if (r.data[r.pos] == '#') hash = true;
    ++r.pos;
  }
  if (r.pos >= r.len) r.eod = true;
  ByteView v = r.slice(s, r.pos);
  if (!hash) return PdfName::borrowed(v);
  return pdf_decode_name(v);
}

std::string pdf_name_as_str(const PdfName& n) {
  if (!encoding::utf8_valid(n.view())) return "{non-ascii key}";
  return std::string(n.text());
}

namespace {
// Optional sign, at least one digit, then neither "." nor a regular byte.
bool skip_int_token(PdfReader& r) {
  if (r.pos < r.len && (r.data[r.pos] == '+' || r.data[r.pos] == '-')) ++r.pos;
  size_t d = r.pos;
  while (r.pos < r.len && is_digit(r.data[r.pos])) ++r.pos;
  if (r.pos == d) return false;
  if (r.pos >= r.len) return true;
  uint8_t c = r.data[r.pos];
  return c != '.' && !is_regular(c);
}
}  // namespace

bool pdf_skip_ref(PdfReader& r) {
  size_t s = r.pos;
  if (!skip_int_token(r)) goto fail;
  pdf_skip_ws_and_comments(r);
  if (!skip_int_token(r)) goto fail;
  pdf_skip_ws_and_comments(r);
  if (r.pos < r.len && r.data[r.pos] == 'R') {
    ++r.pos;
    return true;
  }
fail:
  r.pos = s;
  return false;
}

std::optional<PdfObjRef> pdf_parse_ref_at_number(PdfReader& r) {
  size_t s = r.pos;
  // "N G R" written plainly with numbers of up to 9 digits (which fit): read at once, to the
  // same reference and position as the general way below.
  {
    const uint8_t* d = r.data;
    const size_t n = r.len;
    size_t q = r.pos;
    auto plain_number = [&](uint32_t& x) {
      const size_t from = q;
      while (q < n && q - from < 9 && is_digit(d[q]))
        x = x * 10 + static_cast<uint32_t>(d[q++] - '0');
      if (q == from || q >= n || !is_ws(d[q])) return false;
      while (q < n && is_ws(d[q])) ++q;
      return true;
    };
    // A plain number followed by a byte that starts no number and no comment (a number value:
    // "/N 100 /First") is no reference the general way either, which would find so at the same
    // byte, having read up to it only what is read here.
    auto cannot_follow = [&](bool number) {
      if (q >= n || d[q] == '%') return false;
      const uint8_t c = d[q];
      return number ? !is_digit(c) && c != '+' && c != '-' && c != '.' : c != 'R';
    };
    uint32_t num = 0, gen = 0;
    if (plain_number(num)) {
      if (cannot_follow(true)) return std::nullopt;
      if (plain_number(gen)) {
        if (q < n && d[q] == 'R') {
          r.pos = q + 1;
          return PdfObjRef{num, gen};
        }
        if (cannot_follow(false)) return std::nullopt;
      }
    }
  }
  auto a = pdf_read_number_i32(r);
  if (a) {
    pdf_skip_ws_and_comments(r);
    auto b = pdf_read_number_i32(r);
    if (b) {
      pdf_skip_ws_and_comments(r);
      if (r.pos < r.len && r.data[r.pos] == 'R') {
        ++r.pos;
        return PdfObjRef{static_cast<uint32_t>(*a), static_cast<uint32_t>(*b)};
      }
    }
  }
  r.pos = s;
  return std::nullopt;
}

std::optional<PdfObjRef> pdf_parse_obj_header(PdfReader& r) {
  size_t s = r.pos;
  auto a = pdf_read_number_i32(r);
  if (a) {
    pdf_skip_ws_and_comments(r);
    auto b = pdf_read_number_i32(r);
    if (b) {
      pdf_skip_ws_and_comments(r);
      if (r.eat("obj")) return PdfObjRef{static_cast<uint32_t>(*a), static_cast<uint32_t>(*b)};
    }
  }
  r.pos = s;
  return std::nullopt;
}

std::optional<PdfObjRef> pdf_read_obj_header_lenient(PdfReader& r) {
  if (auto h = pdf_parse_obj_header(r)) return h;
  size_t s = r.pos;
  auto a = pdf_read_number_i32(r);
  if (a) {
    pdf_skip_ws_and_comments(r);
    size_t t = r.pos;
    if (pdf_skip_number(r) && r.pos > t) {
      pdf_skip_ws_and_comments(r);
      if (r.eat("obj")) return PdfObjRef{static_cast<uint32_t>(*a), 0};
    }
  }
  r.pos = s;
  return std::nullopt;
}

bool pdf_skip_obj_header(PdfReader& r) {
  size_t s = r.pos;
  if (skip_int_token(r)) {
    pdf_skip_ws_and_comments(r);
    if (skip_int_token(r)) {
      pdf_skip_ws_and_comments(r);
      if (r.eat("obj")) return true;
    }
  }
  r.pos = s;
  return false;
}

namespace {
// "N G R" written plainly (digits, white space, digits, white space, R), stepped over as
// pdf_skip_ref would; false, with the position kept, for anything else.
bool skip_plain_ref(PdfReader& r) {
  const uint8_t* d = r.data;
  const size_t n = r.len;
  size_t q = r.pos;
  for (int k = 0; k < 2; ++k) {
    const size_t s = q;
    while (q < n && is_digit(d[q])) ++q;
    if (q == s || q >= n || !is_ws(d[q])) return false;
    while (q < n && is_ws(d[q])) ++q;
  }
  if (q >= n || d[q] != 'R') return false;
  r.pos = q + 1;
  return true;
}
}  // namespace

bool skip_value(PdfReader& r, bool content) {
  size_t s = r.pos;
  // Only a sign or a digit can start a reference.
  const uint8_t c = s < r.len ? r.data[s] : 0;
  if (!content && is_digit(c) && skip_plain_ref(r)) return true;
  if (!content && (is_digit(c) || c == '+' || c == '-') && pdf_skip_ref(r)) return true;
  r.pos = s;
  if (pdf_skip_object(r, content) && r.pos > s) return true;
  r.pos = s;
  return false;
}

namespace {
// The first position from `p` (where a token begins) on that the byte loop of skip_container
// below must look at: whole tokens of an array of plain integers and references are stepped over
// 16 bytes at a time. A byte passes when it is a space, a line end, a digit followed by a digit, a
// space, a line end or "]", or an "R" followed by a space, a line end or "]"; the scan stops at
// the first "]" after bytes that all pass (left for the byte loop), and otherwise at the start of
// the token that holds the first byte that does not, or of the token the last whole window ends
// in. The last byte of the data is never judged (what follows it is unknown). Anything else (other
// white space, other tokens) is left to the byte loop, which reads the same tokens the same way.
// Each window's verdict depends only on its own bytes, so the loads of the next windows need not
// wait for it.
size_t skip_plain_tokens_wide(const uint8_t* d, size_t p, size_t len) {
  const size_t from = p;
#if defined(__SSE2__)
  while (len - p > 16) {
    const uint32_t stop = plain_token_stops(d + p);
    if (stop == 0) [[likely]] {
      p += 16;
      continue;
    }
    const auto first = static_cast<unsigned>(__builtin_ctz(stop));
    if (d[p + first] == ']') return p + first;
    p += first;
    break;
  }
#endif
  // Every byte before p passed: back over the digits and "R" of the token p lies in.
  while (p > from && !is_ws(d[p - 1])) --p;
  return p;
}

bool skip_container(PdfReader& r, bool content, bool dict) {
  size_t open = dict ? 2 : 1;
  r.pos += open;
  if (r.depth >= kMaxDepth) {
    r.hw = std::max(r.hw, r.pos);
    return false;
  }
  ++r.depth;
  while (true) {
    pdf_skip_ws_and_comments(r);
    if (r.pos >= r.len) {
      r.hw = r.len;
      --r.depth;
      return false;
    }
    if (dict) {
      if (r.starts_with(">>")) {
        r.pos += 2;
        --r.depth;
        return true;
      }
      if (r.data[r.pos] == '/') {
        ++r.pos;
        while (r.pos < r.len && is_regular(r.data[r.pos])) ++r.pos;
        pdf_skip_ws_and_comments(r);
        if (r.pos < r.len && r.starts_with(">>")) continue;  // a key without value
      }
      if (r.pos < r.len && r.starts_with(">>")) continue;
    } else {
      // Arrays of references and integers (page lists, /Annots, boxes) make up most of what is
      // skipped: their plain tokens are stepped over here, each exactly as skip_value would. Any
      // other byte, and a token that touches the end of the data, takes the general way below.
      const uint8_t* d = r.data;
      size_t p = skip_plain_tokens_wide(d, r.pos, r.len);
      while (p < r.len) {
        const uint8_t c = d[p];
        if (is_ws(c)) {
          ++p;
        } else if (is_digit(c)) {
          size_t q = p + 1;
          while (q < r.len && is_digit(d[q])) ++q;
          if (q >= r.len || d[q] == '.' || is_regular(d[q])) break;
          p = q;
        } else if (c == 'R' && p + 1 < r.len && !is_regular(d[p + 1])) {
          ++p;
        } else {
          break;
        }
      }
      r.pos = p;
      if (p < r.len && d[p] == ']') {
        ++r.pos;
        --r.depth;
        return true;
      }
      pdf_skip_ws_and_comments(r);
      if (r.pos >= r.len) {
        r.hw = r.len;
        --r.depth;
        return false;
      }
      if (r.data[r.pos] == ']') {
        ++r.pos;
        --r.depth;
        return true;
      }
    }
    size_t e = r.pos;
    if (!skip_value(r, content)) {
      r.hw = std::max(r.hw, e);
      r.pos = e;
      --r.depth;
      return false;
    }
  }
}
}  // namespace

bool pdf_skip_array(PdfReader& r, bool content) {
  if (r.peek() != '[') return false;
  return skip_container(r, content, false);
}

bool pdf_skip_dict(PdfReader& r, bool content) {
  if (!r.starts_with("<<")) return false;
  return skip_container(r, content, true);
}

bool pdf_skip_object(PdfReader& r, bool content) {
  int c = r.peek();
  if (c < 0) return false;
  switch (c) {
    case '(': {
      size_t s = r.pos;
      StringOracle* o = t_oracle;
      if (o && o->covers(r.data, r.len) && o->built() && o->unterminated(s)) {
        r.eod = true;
        r.hw = r.len;
        return false;
      }
      int depth = 1;
      ++r.pos;
      while (r.pos < r.len) {
        uint8_t b = r.data[r.pos++];
        if (b == '\\') {
          ++r.pos;
        } else if (b == '(') {
          ++depth;
        } else if (b == ')') {
          if (--depth == 0) return true;
        }
      }
      r.eod = true;
      r.hw = r.len;
      r.pos = s;
      if (o && o->covers(r.data, r.len) && !o->built()) o->build();
      return false;
    }
    case '/':
      ++r.pos;
      while (r.pos < r.len && is_regular(r.data[r.pos])) ++r.pos;
      return true;
    case '<': {
      if (r.starts_with("<<")) return pdf_skip_dict(r, content);
      ++r.pos;
      while (r.pos < r.len) {
        uint8_t b = r.data[r.pos];
        if (b == '>') {
          ++r.pos;
          return true;
        }
        if (!is_ws(b) && base::hex_digit_value(b) < 0) {
          r.hw = std::max(r.hw, r.pos);
          return false;
        }
        ++r.pos;
      }
      r.eod = true;
      r.hw = r.len;
      return false;
    }
    case '[':
      return pdf_skip_array(r, content);
    case 'f':
      return r.eat("false");
    case 't':
      return r.eat("true");
    case 'n':
      return r.eat("null");
    default:
      break;
  }
  if (c == '+' || c == '-' || c == '.' || is_digit(static_cast<uint8_t>(c)))
    return pdf_skip_number(r);
  if (is_regular(static_cast<uint8_t>(c))) {
    while (r.pos < r.len && is_regular(r.data[r.pos])) ++r.pos;
    return true;
  }
  return false;
}

bool pdf_skip_indirect_object(PdfReader& r) {
  size_t s = r.pos;
  if (!pdf_skip_obj_header(r)) return false;
  pdf_skip_ws_and_comments(r);
  size_t v = r.pos;
  if (!pdf_skip_object(r, false) || r.pos == v) {
    r.pos = s;
    return false;
  }
  pdf_skip_ws_and_comments(r);
  r.eat("endobj");
  return true;
}

uint8_t pdf_version_from_name(ByteView b) {
  if (b.size() < 3) return 255;
  if (b[0] == '1' && b[1] == '.' && b[2] >= '0' && b[2] <= '7') return b[2] - '0';
  if (b[0] == '2' && b[1] == '.' && b[2] == '0') return 8;
  return 255;
}

size_t find_bytes(ByteView hay, std::string_view needle, size_t from) {
  if (needle.empty() || hay.size() < needle.size() || from > hay.size() - needle.size())
    return std::string_view::npos;
  std::string_view h = as_text(hay);
  return h.find(needle, from);
}

// Candidates found by their first byte (memrchr), not by comparing at every position: a search
// that finds nothing in a large file stays a quick scan.
size_t rfind_bytes(ByteView hay, std::string_view needle) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  if (needle.empty()) return hay.size();
  size_t end = hay.size() - needle.size() + 1;
  while (end > 0) {
    const void* at = memrchr(hay.data(), static_cast<unsigned char>(needle[0]), end);
    if (!at) break;
    const size_t i = static_cast<size_t>(static_cast<const uint8_t*>(at) - hay.data());
    if (std::memcmp(hay.data() + i, needle.data(), needle.size()) == 0) return i;
    end = i;
  }
  return std::string_view::npos;
}

}  // namespace folaria::syntax
