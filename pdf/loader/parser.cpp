/*
 * Reads PDF objects by recursive descent over a view that shrinks from the front. Each value goes
 * through loader_parse_object, which charges the depth and count limits and hands over to
 * loader_parse_direct_object; that picks a recogniser by the first bytes, and arrays and
 * dictionaries call back into loader_parse_object for their elements. An empty result normally
 * means that the caller may try another reading, but once limits.hard is set the enclosing levels
 * give up as well. Recognisers that can fail halfway work on a copy of the view and store it back
 * only on success.
 */
#include "pdf/loader/parser.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "pdf/base/hex.h"
#include "pdf/codec/lex.h"
#include "pdf/codec/lex_number.h"

namespace folaria::loader {

namespace {
// The cast matters where char is signed: bytes from 0x80 up would otherwise turn negative in
// comparisons and table lookups.
uint8_t at(std::string_view in, size_t i) { return static_cast<uint8_t>(in[i]); }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
size_t digit_run(std::string_view in, size_t from) {
  size_t k = from;
  while (k < in.size() && is_digit(at(in, k))) ++k;
  return k - from;
}
}  // namespace

std::optional<std::string_view> loader_parse_eol(std::string_view& in) {
  // The pair is tried first, or CR LF would count as two line ends.
  if (loader_starts_with(in, "\r\n")) {
    auto r = in.substr(0, 2);
    in.remove_prefix(2);
    return r;
  }
  if (!in.empty() && (in[0] == '\n' || in[0] == '\r')) {
    auto r = in.substr(0, 1);
    in.remove_prefix(1);
    return r;
  }
  return std::nullopt;
}

bool loader_parse_comment(std::string_view& in) {
  if (in.empty() || in[0] != '%') return false;
  size_t k = 1;
  while (k < in.size() && in[k] != '\r' && in[k] != '\n') ++k;
  // A comment counts only when a line end closes it. One that runs to the end of the input is left
  // unread, so whatever follows a value there stays visible to the caller.
  if (k == in.size()) return false;
  std::string_view rest = in.substr(k);
  loader_parse_eol(rest);
  in = rest;
  return true;
}

// White space and comments may alternate, so both are tried until no comment follows. The loop
// ends because each comment takes at least two bytes, the percent sign and its line end.
void loader_parse_space(std::string_view& in) {
  for (;;) {
    size_t k = 0;
    while (k < in.size() && loader_is_white(at(in, k))) ++k;
    in.remove_prefix(k);
    if (!loader_parse_comment(in)) return;
  }
}

// The loader's numbers: one sign, no exponent; digits with a point (on either side) are a real
// read as the nearest 32-bit float, digits without one an exact 64-bit integer (no clamping).
namespace {
constexpr codec::NumberPolicy kNumberPolicy{.max_signs = 1, .exponent = false, .dash_run = false};

codec::NumberScan scan_number(std::string_view in) {
  return codec::codec_scan_number(reinterpret_cast<const uint8_t*>(in.data()), in.size(), 0,
                                  kNumberPolicy);
}
}  // namespace

std::optional<int64_t> loader_parse_integer(std::string_view& in) {
  const codec::NumberScan r = scan_number(in);
  auto v = codec::codec_number_i64(reinterpret_cast<const uint8_t*>(in.data()), r);
  // The view moves only once the value is known to fit, and only past the integer digits.
  if (v) in.remove_prefix(r.int_end);
  return v;
}

std::optional<float> loader_parse_real(std::string_view& in) {
  const codec::NumberScan r = scan_number(in);
  // Without a point this is not a real, so "12" is left for loader_parse_integer; a point with no
  // digit on either side is refused.
  if (!r.point || !r.digits()) return std::nullopt;
  const float v =
      codec::codec_number_nearest<float>(reinterpret_cast<const uint8_t*>(in.data()), r);
  in.remove_prefix(r.end);
  return v;
}

std::optional<uint32_t> loader_parse_unsigned(std::string_view& in) {
  const size_t n = digit_run(in, 0);
  if (n == 0) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    v = v * 10 + (at(in, i) - '0');
    // Checking after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap however long the run of digits is.
    if (v > UINT32_MAX) return std::nullopt;
  }
  in.remove_prefix(n);
  return static_cast<uint32_t>(v);
}

std::optional<LoaderObjectId> loader_parse_object_id(std::string_view& in) {
  std::string_view s = in;
  auto num = loader_parse_unsigned(s);
  if (!num) return std::nullopt;
  // The first run took every digit it could, so a second number can only begin after white space
  // or a comment; no separate test for a separator is needed.
  loader_parse_space(s);
  if (s.empty()) return std::nullopt;
  const size_t n = digit_run(s, 0);
  if (n == 0) return std::nullopt;
  uint32_t g = 0;
  for (size_t i = 0; i < n; ++i) {
    g = g * 10 + (at(s, i) - '0');
    // The generation has to fit 16 bits. Testing per digit bounds g at 65535 * 10 + 9 before the
    // test, well inside 32 bits. "12 70000 R" fails here and is later read as the integer 12.
    if (g > 65535) return std::nullopt;
  }
  s.remove_prefix(n);
  loader_parse_space(s);
  in = s;
  return LoaderObjectId{*num, static_cast<uint16_t>(g)};
}

// A '#' without two hexadecimal digits after it ends the name, as a delimiter.
std::optional<std::string> loader_parse_name(std::string_view& in) {
  if (in.empty() || in[0] != '/') return std::nullopt;
  size_t k = 1;
  while (k < in.size()) {
    // The escape is tested before the delimiter, because '#' is itself a delimiter here and would
    // otherwise end the name at each escape.
    if (at(in, k) == '#' && k + 2 < in.size() && base::hex_digit_value(at(in, k + 1)) >= 0 &&
        base::hex_digit_value(at(in, k + 2)) >= 0) {
      k += 3;
    } else if (loader_is_delimiter(at(in, k))) {
      break;
    } else {
      ++k;
    }
  }
  std::string out;
  // k counts the slash too, hence one byte less from one byte further on. A lone "/" gives zero
  // bytes and a valid empty name.
  codec::codec_decode_name(reinterpret_cast<const uint8_t*>(in.data()) + 1, k - 1, false, out);
  in.remove_prefix(k);
  return out;
}

// Line ends are kept, an escaped line end reads as nothing, an octal escape by its low byte; at
// most 100 parentheses open inside.
std::optional<std::string> loader_parse_literal_string(std::string_view& in) {
  if (in.empty() || in[0] != '(') return std::nullopt;
  const auto* d = reinterpret_cast<const uint8_t*>(in.data());
  const size_t end = codec::codec_literal_end(d, in.size(), 1, 100);
  // An end at or past the size means that no closing parenthesis was found within the nesting
  // limit.
  if (end >= in.size()) return std::nullopt;
  std::string out;
  codec::codec_unescape_literal(d + 1, end - 1,
                                codec::LiteralPolicy{codec::LiteralEol::Raw, false, true}, out);
  in.remove_prefix(end + 1);
  return out;
}

std::optional<std::string> loader_parse_hex_string(std::string_view& in) {
  if (in.empty() || in[0] != '<') return std::nullopt;
  std::string out;
  size_t k = 1;
  // The first digit of a pair waits here; -1 means that none is waiting. White space between the
  // two digits does not separate them.
  int high = -1;
  for (;;) {
    while (k < in.size() && loader_is_white(at(in, k))) ++k;
    if (k >= in.size()) return std::nullopt;
    const int v = base::hex_digit_value(at(in, k));
    if (v < 0) break;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high * 16 + v);
      high = -1;
    }
    ++k;
  }
  // Any byte that is not a digit ends the loop, but only '>' closes the string. For "<<" the
  // second '<' is refused here with the input untouched, which lets the caller try a dictionary
  // next.
  if (in[k] != '>') return std::nullopt;
  // A last digit without a partner is the high half of a byte: <ABC> gives AB C0.
  if (high >= 0) out += static_cast<char>(high * 16);
  in.remove_prefix(k + 1);
  return out;
}

namespace {

// The elements of the arrays and dictionaries being parsed on this thread, innermost last: each
// array or dictionary is then allocated once at its final size instead of growing element by
// element, which made allocation the larger part of a whole-file load.
template <class T>
class ScratchStack {
 public:
  // There is one list per element type and thread, shared by all nesting levels, so levels must
  // end in the reverse order of their start, as scoped objects do.
  static std::vector<T>& items() {
    // Scratch of no meaning: each level takes back what it pushed, so no parse sees another's.
    thread_local std::vector<T> v;
    return v;
  }
  // The level's start is kept as an index, since pushes from inner levels may move the vector's
  // storage.
  ScratchStack() : start_(items().size()) {}
  // This also clears up after an early return, so elements of a refused array never show up in the
  // level outside it.
  ~ScratchStack() { items().resize(start_); }
  ScratchStack(const ScratchStack&) = delete;
  ScratchStack& operator=(const ScratchStack&) = delete;
  void push(T v) { items().push_back(std::move(v)); }
  // Moves this level's items out, in order. A thread keeps no more than a modest list alive
  // once a very large array is done.
  template <class F>
  void drain(F&& take) {
    std::vector<T>& v = items();
    for (size_t i = start_; i < v.size(); ++i) take(std::move(v[i]));
    v.resize(start_);
    // Only the outermost level may drop the storage; further in, elements of the enclosing levels
    // still lie below start_.
    if (start_ == 0 && v.capacity() > 65536) v = std::vector<T>();
  }
  size_t size() const { return items().size() - start_; }

 private:
  size_t start_;
};

}  // namespace

std::optional<LoaderArray> loader_parse_array(std::string_view& in, LoaderParseLimits& limits,
                                              uint32_t depth) {
  if (in.empty() || in[0] != '[') return std::nullopt;
  std::string_view s = in.substr(1);
  loader_parse_space(s);
  ScratchStack<LoaderObject> scratch;
  for (;;) {
    auto o = loader_parse_object(s, limits, depth);
    if (limits.hard) return std::nullopt;
    // An ordinary failure just means no further element starts here; whether that is a proper end
    // is decided by the test for ']' below.
    if (!o) break;
    scratch.push(std::move(*o));
  }
  if (s.empty() || s[0] != ']') return std::nullopt;
  s.remove_prefix(1);
  in = s;
  LoaderArray out;
  out.reserve(scratch.size());
  scratch.drain([&](LoaderObject&& o) { out.push_back(std::move(o)); });
  return out;
}

std::optional<LoaderDictionary> loader_parse_dictionary(std::string_view& in,
                                                        LoaderParseLimits& limits, uint32_t depth) {
  if (!loader_starts_with(in, "<<")) return std::nullopt;
  std::string_view s = in.substr(2);
  loader_parse_space(s);
  ScratchStack<std::pair<std::string, LoaderObject>> scratch;
  for (;;) {
    // Key and value are read on a second copy, and s moves only when both are there. In "<< /A >>"
    // s stays before /A, so the test for ">>" fails and the dictionary is refused.
    std::string_view t = s;
    auto key = loader_parse_name(t);
    if (!key) break;
    loader_parse_space(t);
    auto v = loader_parse_object(t, limits, depth);
    if (limits.hard) return std::nullopt;
    if (!v) break;
    scratch.push({std::move(*key), std::move(*v)});
    s = t;
  }
  if (!loader_take(s, ">>")) return std::nullopt;
  in = s;
  LoaderDictionary out;
  // The number of pairs read is an upper bound, as insert folds repeated keys into one entry.
  out.mutable_entries().reserve(scratch.size());
  scratch.drain([&](std::pair<std::string, LoaderObject>&& e) {
    out.insert(std::move(e.first), std::move(e.second));
  });
  return out;
}

// Called directly like this, the dictionary itself costs neither a level nor a unit of the count;
// only its values do.
std::optional<LoaderDictionary> loader_parse_dictionary(std::string_view& in,
                                                        LoaderParseLimits& limits) {
  return loader_parse_dictionary(in, limits, limits.depth);
}

std::optional<LoaderObject> loader_parse_direct_object(std::string_view& in,
                                                       LoaderParseLimits& limits, uint32_t depth) {
  // No delimiter is asked for after the keywords, so "nullx" gives null and leaves "x".
  if (loader_take(in, "null")) return LoaderObject::null();
  if (loader_take(in, "true")) return LoaderObject::boolean(true);
  if (loader_take(in, "false")) return LoaderObject::boolean(false);
  if (in.empty()) return std::nullopt;
  const uint8_t c = at(in, 0);
  // A reference has to be tried before a number, or "4 0 R" would yield the integer 4. It is read
  // on a copy, so without the R the digits are still there for the number.
  if (is_digit(c)) {
    std::string_view s = in;
    if (auto id = loader_parse_object_id(s)) {
      loader_parse_space(s);
      if (!s.empty() && s[0] == 'R') {
        s.remove_prefix(1);
        in = s;
        return LoaderObject::reference(*id);
      }
    }
  }
  if (is_digit(c) || c == '+' || c == '-' || c == '.') {
    // Real comes before integer because it refuses input without a point, while an integer read
    // first could stop in front of the point.
    if (auto r = loader_parse_real(in)) return LoaderObject::real(*r);
    if (auto i = loader_parse_integer(in)) return LoaderObject::integer(*i);
    return std::nullopt;
  }
  switch (c) {
    case '/':
      if (auto n = loader_parse_name(in)) return LoaderObject::name(std::move(*n));
      return std::nullopt;
    case '(':
      if (auto s = loader_parse_literal_string(in)) return LoaderObject::string(std::move(*s));
      return std::nullopt;
    case '<': {
      if (auto s = loader_parse_hex_string(in))
        return LoaderObject::string(std::move(*s), LoaderStringForm::Hexadecimal);
      if (auto d = loader_parse_dictionary(in, limits, depth))
        return LoaderObject::dictionary(std::move(*d));
      return std::nullopt;
    }
    case '[':
      if (auto a = loader_parse_array(in, limits, depth)) return LoaderObject::array(std::move(*a));
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<LoaderObject> loader_parse_object(std::string_view& in, LoaderParseLimits& limits,
                                                uint32_t depth) {
  // Running out of depth is a hard stop rather than an ordinary failure, so no enclosing level
  // takes it for the end of its elements.
  if (depth == 0) {
    limits.hard = true;
    return std::nullopt;
  }
  std::string_view s = in;
  auto o = loader_parse_direct_object(s, limits, depth - 1);
  if (!o) return std::nullopt;
  // Space after the value is taken as well, so callers find the next element or the closing
  // bracket at the front. Space before a value is not skipped here.
  loader_parse_space(s);
  // The count is charged when a value is complete, so elements pay before the array that holds
  // them. Units spent on elements are not returned if the enclosing value is refused later.
  if (limits.remaining == 0) {
    limits.hard = true;
    return std::nullopt;
  }
  --limits.remaining;
  in = s;
  return o;
}

std::optional<LoaderObject> loader_parse_object(std::string_view& in, LoaderParseLimits& limits) {
  return loader_parse_object(in, limits, limits.depth);
}

}  // namespace folaria::loader
