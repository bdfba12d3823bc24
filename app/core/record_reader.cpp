/*
 * Reads JSON from a text view step by step: the caller asks for the value it expects and pos_
 * moves forward. peek skips white space and classifies by one byte; the parse functions start from
 * that position. first_ has one flag per open container, pushed by the begin functions and popped
 * when next_key or next_element meets the closing bracket. The first fault stays in error_ and
 * stops further reading. Since those two return false both at the close and on a fault, a loop
 * over them has to be followed by a check of the error. read_record and read_list build on these
 * steps.
 */
#include "app/core/record_reader.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "pdf/base/json_string.h"

namespace orvanta {
namespace {

// Nesting deeper than this is refused instead of recursing without bound.
constexpr int kMaxDepth = 512;

std::string float_text(double f) {
  // The shortest text that reads back as the same double, like the JSON writer prints it.
  Json j = f;
  // A whole double keeps its fraction, so 2.0 prints as "2.0" and still reads as floating point in
  // a message.
  return j.dump();
}

}  // namespace

std::string RecordError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Only the view is kept, so the text has to outlive the reader, and so do the slices returned by
// skip_value.
RecordReader::RecordReader(std::string_view text) : text_(text) {}

// Returns false in either case, so callers can write "return fail(...)". The early test spares the
// position scan when an earlier error is going to be kept anyway.
bool RecordReader::fail(std::string message) {
  if (error_) return false;
  return fail_at(std::move(message), line(), column());
}

std::size_t RecordReader::line() const {
  std::size_t n = 1;
  for (std::size_t i = 0; i < pos_; ++i) n += text_[i] == '\n';
  return n;
}

// The number of bytes consumed on the current line. Callers step over the offending character
// before failing, which makes the column 1-based: in "[1 2]" the "2" is consumed at pos_ 4 and
// reported as column 4.
std::size_t RecordReader::column() const {
  std::size_t nl = text_.substr(0, pos_).rfind('\n');
  return nl == std::string_view::npos ? pos_ : pos_ - nl - 1;
}

bool RecordReader::fail_at(std::string message, std::size_t line, std::size_t column) {
  // The first error wins; later ones are mostly consequences of it.
  if (!error_) error_ = RecordError{std::move(message), line, column};
  return false;
}

// Clamped to the end, so error paths can step over one more character without checking that it
// exists.
void RecordReader::advance(std::size_t n) { pos_ = std::min(pos_ + n, text_.size()); }

void RecordReader::skip_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
      advance(1);
    else
      break;
  }
}

// Invalid stands for two states: an earlier error, or a character that starts no value, which sets
// no error here. The kind is a guess from one byte, so "nul" is Null until take_null checks the
// word.
RecordReader::Kind RecordReader::peek() {
  if (error_) return Kind::Invalid;
  skip_ws();
  if (pos_ >= text_.size()) return Kind::End;
  switch (text_[pos_]) {
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '"':
      return Kind::String;
    case 't':
    case 'f':
      return Kind::Bool;
    case 'n':
      return Kind::Null;
    case '-':
      return Kind::Number;
    default:
      if (text_[pos_] >= '0' && text_[pos_] <= '9') return Kind::Number;
      return Kind::Invalid;
  }
}

bool RecordReader::expect_char(char c) {
  if (error_) return false;
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == c) {
    advance(1);
    return true;
  }
  if (pos_ >= text_.size()) return fail("EOF while parsing a value");
  advance(1);
  return fail(fmt::format("expected `{}`", c));
}

bool RecordReader::begin_object() {
  if (error_) return false;
  // first_ counts all open containers, including those opened by the caller, so this bounds the
  // total nesting; the 513th open container is refused.
  if (first_.size() >= static_cast<std::size_t>(kMaxDepth)) return fail("recursion limit exceeded");
  if (!expect_char('{')) return false;
  // True means that no member has been read yet, so no comma is due.
  first_.push_back(true);
  return true;
}

// Steps past the separator before a container's next member. Closed: the closing bracket was
// consumed; Failed: the reader holds the error.
RecordReader::Step RecordReader::step_member(char close, const char* eof_text,
                                             const char* separator_text) {
  if (error_ || first_.empty()) return Step::Failed;
  skip_ws();
  if (pos_ >= text_.size()) {
    fail(eof_text);
    return Step::Failed;
  }
  char c = text_[pos_];
  // The close is accepted before any comma is demanded, which covers empty containers as well as
  // the end of a filled one.
  if (c == close) {
    advance(1);
    first_.pop_back();
    return Step::Closed;
  }
  // In "[1,2]" the flag is true at "1" and no comma is wanted; at the next step it is false, so
  // "," is consumed. The callers clear the flag, not this function.
  if (!first_.back()) {
    advance(1);
    if (c != ',') {
      fail(separator_text);
      return Step::Failed;
    }
    skip_ws();
    // Looks past the comma, so "[1,]" is reported as a trailing comma and not as a missing value.
    if (pos_ < text_.size() && text_[pos_] == close) {
      advance(1);
      fail("trailing comma");
      return Step::Failed;
    }
  }
  return Step::Member;
}

bool RecordReader::next_key(std::string& key) {
  if (step_member('}', "EOF while parsing an object", "expected `,` or `}`") != Step::Member)
    return false;
  skip_ws();
  if (pos_ >= text_.size()) return fail("EOF while parsing an object");
  if (text_[pos_] != '"') {
    advance(1);
    return fail("key must be a string");
  }
  auto k = parse_string_raw();
  if (!k) return false;
  if (!expect_char(':')) return false;
  // Cleared once the key and colon are read. The caller now has to consume exactly one value, or
  // the next call will not find its separator.
  first_.back() = false;
  key = std::move(*k);
  return true;
}

bool RecordReader::begin_array() {
  if (error_) return false;
  if (first_.size() >= static_cast<std::size_t>(kMaxDepth)) return fail("recursion limit exceeded");
  if (!expect_char('[')) return false;
  first_.push_back(true);
  return true;
}

bool RecordReader::next_element() {
  if (step_member(']', "EOF while parsing a list", "expected `,` or `]`") != Step::Member)
    return false;
  first_.back() = false;
  return true;
}

std::optional<std::string> RecordReader::parse_string_raw() {
  // pos_ is on the opening quote; a fault is reported where the reading stopped.
  using folaria::base::JsonStringFault;
  std::string out;
  const folaria::base::JsonStringRead read = folaria::base::json_unescape_append(text_, pos_, out);
  // Moved before the fault is examined, so that fail computes the position where decoding stopped.
  pos_ = read.end;
  switch (read.fault) {
    case JsonStringFault::None:
      return out;
    case JsonStringFault::Eof:
      fail("EOF while parsing a string");
      break;
    case JsonStringFault::ControlCharacter:
      fail("control character (\\u0000-\\u001F) found while parsing a string");
      break;
    case JsonStringFault::BadEscape:
      fail("invalid escape");
      break;
    case JsonStringFault::LoneSurrogate:
      fail("lone leading surrogate in hex escape");
      break;
    case JsonStringFault::UnpairedHigh:
      fail("unexpected end of hex escape");
      break;
    case JsonStringFault::InvalidUtf8:
      fail("invalid unicode code point");
      break;
  }
  return std::nullopt;
}

// Follows the JSON grammar by hand, then picks the narrowest type: Int for a minus sign, Uint
// without one, Float otherwise. pos_ has to be on the first character, as peek leaves it.
std::optional<RecordReader::Number> RecordReader::parse_number() {
  std::size_t start = pos_;
  std::size_t p = pos_;
  auto digit = [&](std::size_t i) {
    return i < text_.size() && text_[i] >= '0' && text_[i] <= '9';
  };
  bool neg = false;
  if (p < text_.size() && text_[p] == '-') {
    neg = true;
    ++p;
  }
  if (!digit(p)) {
    // Steps over the accepted part and the character that broke the number: for "-x", p is 1 and
    // pos_ moves by 2, so the column points at "x".
    advance(p - pos_ + 1);
    fail("invalid number");
    return std::nullopt;
  }
  // A leading zero stands alone. "01" yields 0 and leaves "1" in the text, which the next
  // separator or finish check refuses.
  if (text_[p] == '0') {
    ++p;
  } else {
    while (digit(p)) ++p;
  }
  bool is_float = false;
  if (p < text_.size() && text_[p] == '.') {
    is_float = true;
    ++p;
    if (!digit(p)) {
      advance(p - pos_ + 1);
      fail("invalid number");
      return std::nullopt;
    }
    while (digit(p)) ++p;
  }
  if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
    is_float = true;
    ++p;
    if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
    if (!digit(p)) {
      advance(p - pos_ + 1);
      fail("invalid number");
      return std::nullopt;
    }
    while (digit(p)) ++p;
  }
  Number n{};
  // A slice of the input without a terminator, which is why from_chars is given both ends and
  // strtod below gets a copy.
  n.text = text_.substr(start, p - start);
  advance(p - pos_);
  if (!is_float) {
    if (neg) {
      std::int64_t v = 0;
      auto [ptr, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
      // On overflow this falls through to the double below: -9223372036854775809 becomes a Float
      // instead of an error.
      if (ec == std::errc() && ptr == n.text.data() + n.text.size()) {
        n.type = Number::Type::Int;
        n.i = v;
        return n;
      }
    } else {
      std::uint64_t v = 0;
      auto [ptr, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
      if (ec == std::errc() && ptr == n.text.data() + n.text.size()) {
        n.type = Number::Type::Uint;
        n.u = v;
        return n;
      }
    }
  }
  // Fractions, exponents and whole numbers beyond 64 bits are floating point.
  std::string copy(n.text);
  errno = 0;
  double f = std::strtod(copy.c_str(), nullptr);
  // "1e400" overflows to infinity, which JSON cannot express, so it is refused.
  if (!std::isfinite(f)) {
    fail("number out of range");
    return std::nullopt;
  }
  n.type = Number::Type::Float;
  n.f = f;
  return n;
}

// Consumes the value it describes, so the type error is placed after that value. An empty result
// goes with an error already set.
std::string RecordReader::describe_ahead() {
  Kind k = peek();
  switch (k) {
    case Kind::String: {
      auto s = parse_string_raw();
      if (!s) return std::string();
      // An error text quotes a short prefix only: a service can send megabytes in one string.
      constexpr size_t kQuoted = 120;
      // The limit is in bytes. The loop below backs up from a continuation byte: a three-byte
      // character starting at byte 119 moves the cut from 120 to 119 and is left out whole.
      if (s->size() <= kQuoted) return fmt::format("string \"{}\"", *s);
      size_t cut = kQuoted;
      while (cut > 0 && (static_cast<unsigned char>((*s)[cut]) & 0xC0) == 0x80) --cut;
      return fmt::format("string \"{}\u2026\"", s->substr(0, cut));
    }
    case Kind::Number: {
      auto n = parse_number();
      if (!n) return {};
      if (n->type == Number::Type::Int) return fmt::format("integer `{}`", n->i);
      if (n->type == Number::Type::Uint) return fmt::format("integer `{}`", n->u);
      return fmt::format("floating point `{}`", float_text(n->f));
    }
    case Kind::Bool: {
      auto b = read_bool();
      return b ? fmt::format("boolean `{}`", *b ? "true" : "false") : std::string();
    }
    case Kind::Null:
      // A misspelt word such as "nul" sets the error here, and fail_invalid_type then discards the
      // returned text.
      take_null();
      return "null";
    case Kind::Object:
      skip_value();
      return "map";
    case Kind::Array:
      skip_value();
      return "sequence";
    case Kind::End:
      fail("EOF while parsing a value");
      return {};
    default:
      advance(1);
      fail("expected value");
      return {};
  }
}

bool RecordReader::fail_invalid_type(std::string_view expected) {
  if (error_) return false;
  std::string found = describe_ahead();
  // A malformed value has already recorded its own syntax error, which is kept in place of the
  // type error.
  if (error_) return false;
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

std::optional<std::string> RecordReader::read_string() {
  if (peek() != Kind::String) {
    fail_invalid_type("a string");
    return std::nullopt;
  }
  return parse_string_raw();
}

std::optional<std::int64_t> RecordReader::read_i64() {
  if (peek() != Kind::Number) {
    fail_invalid_type("i64");
    return std::nullopt;
  }
  auto n = parse_number();
  if (!n) return std::nullopt;
  if (n->type == Number::Type::Int) return n->i;
  if (n->type == Number::Type::Uint) {
    // Up to 9223372036854775807 the cast keeps the value; one more is refused here instead of
    // wrapping to a negative number.
    if (n->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(n->u);
    fail(fmt::format("invalid value: integer `{}`, expected i64", n->u));
    return std::nullopt;
  }
  fail(fmt::format("invalid type: floating point `{}`, expected i64", float_text(n->f)));
  return std::nullopt;
}

std::optional<std::uint64_t> RecordReader::read_u64() {
  if (peek() != Kind::Number) {
    fail_invalid_type("u64");
    return std::nullopt;
  }
  auto n = parse_number();
  if (!n) return std::nullopt;
  if (n->type == Number::Type::Uint) return n->u;
  // Int means that the text had a minus sign, so "-0" is refused as well as "-5".
  if (n->type == Number::Type::Int) {
    fail(fmt::format("invalid value: integer `{}`, expected u64", n->i));
    return std::nullopt;
  }
  fail(fmt::format("invalid type: floating point `{}`, expected u64", float_text(n->f)));
  return std::nullopt;
}

std::optional<double> RecordReader::read_f64() {
  if (peek() != Kind::Number) {
    fail_invalid_type("f64");
    return std::nullopt;
  }
  auto n = parse_number();
  if (!n) return std::nullopt;
  // Whole numbers are accepted for a double; beyond 2^53 they may be rounded.
  if (n->type == Number::Type::Int) return static_cast<double>(n->i);
  if (n->type == Number::Type::Uint) return static_cast<double>(n->u);
  return n->f;
}

std::optional<bool> RecordReader::read_bool() {
  Kind k = peek();
  if (k == Kind::Bool) {
    std::string_view rest = text_.substr(pos_);
    // Only the letters are matched: "truex" reads as true and leaves "x" for the next step to
    // refuse.
    if (rest.substr(0, 4) == "true") {
      advance(4);
      return true;
    }
    if (rest.substr(0, 5) == "false") {
      advance(5);
      return false;
    }
    advance(1);
    fail("expected ident");
    return std::nullopt;
  }
  fail_invalid_type("a boolean");
  return std::nullopt;
}

// False means either that something other than null is ahead, with nothing but white space
// consumed, or that the word was misspelt and the error is set. The read_opt functions can go on
// to their typed read in both cases, since a failed reader refuses that too.
bool RecordReader::take_null() {
  if (peek() != Kind::Null) return false;
  if (text_.substr(pos_, 4) != "null") {
    advance(1);
    fail("expected ident");
    return false;
  }
  advance(4);
  return true;
}

// The depth starts at 0 for each read_value call and so counts this value's own nesting; first_ in
// the begin functions also counts the containers around it.
std::optional<Json> RecordReader::value_at_depth(int depth) {
  if (depth > kMaxDepth) {
    fail("recursion limit exceeded");
    return std::nullopt;
  }
  switch (peek()) {
    case Kind::Object: {
      if (!begin_object()) return std::nullopt;
      Json obj = Json::object();
      std::string key;
      while (next_key(key)) {
        auto v = value_at_depth(depth + 1);
        if (!v) return std::nullopt;
        // A repeated key overwrites the earlier value, whereas read_record refuses repeated
        // fields.
        obj[key] = std::move(*v);
      }
      // next_key also ends the loop on a fault; without this check a half-read object would be
      // returned.
      if (error_) return std::nullopt;
      return obj;
    }
    case Kind::Array: {
      if (!begin_array()) return std::nullopt;
      Json arr = Json::array();
      while (next_element()) {
        auto v = value_at_depth(depth + 1);
        if (!v) return std::nullopt;
        arr.push_back(std::move(*v));
      }
      if (error_) return std::nullopt;
      return arr;
    }
    case Kind::String: {
      auto s = parse_string_raw();
      if (!s) return std::nullopt;
      return Json(std::move(*s));
    }
    case Kind::Number: {
      auto n = parse_number();
      if (!n) return std::nullopt;
      if (n->type == Number::Type::Int) return Json(n->i);
      if (n->type == Number::Type::Uint) return Json(n->u);
      return Json(n->f);
    }
    case Kind::Bool: {
      auto b = read_bool();
      if (!b) return std::nullopt;
      return Json(*b);
    }
    case Kind::Null:
      if (!take_null()) return std::nullopt;
      return Json(nullptr);
    case Kind::End:
      fail("EOF while parsing a value");
      return std::nullopt;
    default:
      // peek gives Invalid for an earlier error too, and in that case the position is left alone.
      if (!error_) {
        advance(1);
        fail("expected value");
      }
      return std::nullopt;
  }
}

std::optional<Json> RecordReader::read_value() { return value_at_depth(0); }

// Follows value_at_depth without building a result. Strings and numbers are still parsed in full,
// so a skipped value meets the same syntax rules as one that is read.
bool RecordReader::skip_at_depth(int depth) {
  if (depth > kMaxDepth) return fail("recursion limit exceeded");
  switch (peek()) {
    case Kind::Object: {
      if (!begin_object()) return false;
      std::string key;
      while (next_key(key))
        if (!skip_at_depth(depth + 1)) return false;
      return ok();
    }
    case Kind::Array: {
      if (!begin_array()) return false;
      while (next_element())
        if (!skip_at_depth(depth + 1)) return false;
      return ok();
    }
    case Kind::String:
      return parse_string_raw().has_value();
    case Kind::Number:
      return parse_number().has_value();
    case Kind::Bool:
      return read_bool().has_value();
    case Kind::Null:
      return take_null();
    case Kind::End:
      return fail("EOF while parsing a value");
    default:
      if (!error_) {
        advance(1);
        fail("expected value");
      }
      return false;
  }
}

std::optional<std::string_view> RecordReader::skip_value() {
  // peek has moved pos_ past the white space, so the returned slice begins at the value itself. An
  // unexpected character without an error goes on to skip_at_depth, which reports it.
  if (peek() == Kind::Invalid && error_) return std::nullopt;
  std::size_t start = pos_;
  if (!skip_at_depth(0)) return std::nullopt;
  return text_.substr(start, pos_ - start);
}

// Called after the top-level value: only white space may remain, so "1 2" fails at the "2".
bool RecordReader::finish() {
  if (error_) return false;
  skip_ws();
  if (pos_ < text_.size()) {
    advance(1);
    return fail("trailing characters");
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

std::optional<std::vector<bool>> read_record(RecordReader& r, const RecordShape& shape,
                                             const std::function<bool(std::size_t)>& read_field) {
  // One flag per field in shape order. It is returned so that the caller can tell a field that was
  // left out from one given as null.
  std::vector<bool> seen(shape.fields.size(), false);
  RecordReader::Kind k = r.peek();
  if (k == RecordReader::Kind::Object) {
    if (!r.begin_object()) return std::nullopt;
    std::string key;
    while (r.next_key(key)) {
      std::size_t idx = shape.fields.size();
      for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (shape.fields[i].key == key) {
          idx = i;
          break;
        }
      }
      if (idx == shape.fields.size()) {
        // Unknown keys are tolerated, but their values still have to be well formed.
        if (!r.skip_value()) return std::nullopt;
        continue;
      }
      if (seen[idx]) {
        r.fail(fmt::format("duplicate field `{}`", key));
        return std::nullopt;
      }
      seen[idx] = true;
      // read_field has to consume exactly one value, and on false it is expected to have recorded
      // the error.
      if (!read_field(idx)) return std::nullopt;
    }
    if (!r.ok()) return std::nullopt;
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (shape.fields[i].required && !seen[i]) {
        r.fail(fmt::format("missing field `{}`", shape.fields[i].key));
        return std::nullopt;
      }
    }
    return seen;
  }
  if (k == RecordReader::Kind::Array && shape.array_form) {
    if (!r.begin_array()) return std::nullopt;
    std::size_t n = 0;
    while (r.next_element()) {
      if (n >= shape.fields.size()) {
        // Count the rest for the message, then refuse.
        std::size_t total = n;
        // The current element is already announced by next_element, hence do-while. With two
        // fields and "[1,2,3,4]", total starts at 2 and ends at 4.
        do {
          if (!r.skip_value()) return std::nullopt;
          ++total;
        } while (r.next_element());
        if (!r.ok()) return std::nullopt;
        r.fail(fmt::format("invalid length {}, expected fewer elements in array", total));
        return std::nullopt;
      }
      seen[n] = true;
      if (!read_field(n)) return std::nullopt;
      ++n;
    }
    if (!r.ok()) return std::nullopt;
    for (std::size_t i = n; i < shape.fields.size(); ++i) {
      // Trailing optional fields may be left off the array unless exact_array is set; a required
      // one after the last element is an error.
      if (shape.fields[i].required || shape.exact_array) {
        r.fail(fmt::format("invalid length {}, expected {}", n, shape.array_text));
        return std::nullopt;
      }
    }
    return seen;
  }
  // Reached for scalars and for arrays where the shape has no array form. If the reader has
  // already failed, this keeps the earlier error.
  r.fail_invalid_type(shape.name);
  return std::nullopt;
}

bool read_opt_string(RecordReader& r, std::optional<std::string>& out) {
  if (r.take_null()) {
    out.reset();
    return true;
  }
  auto s = r.read_string();
  if (!s) return false;
  out = std::move(*s);
  return true;
}

bool read_opt_i64(RecordReader& r, std::optional<std::int64_t>& out) {
  if (r.take_null()) {
    out.reset();
    return true;
  }
  auto v = r.read_i64();
  if (!v) return false;
  out = *v;
  return true;
}

bool read_opt_f64(RecordReader& r, std::optional<double>& out) {
  if (r.take_null()) {
    out.reset();
    return true;
  }
  auto v = r.read_f64();
  if (!v) return false;
  out = *v;
  return true;
}

bool read_opt_value(RecordReader& r, std::optional<Json>& out) {
  if (r.take_null()) {
    out.reset();
    return true;
  }
  auto v = r.read_value();
  if (!v) return false;
  out = std::move(*v);
  return true;
}

bool read_opt_string_or_number(RecordReader& r, std::optional<std::string>& out) {
  auto v = r.read_value();
  if (!v) return false;
  // Reset after the read, so a fault leaves the caller's value alone. Null, booleans, containers
  // and the empty string are all accepted and leave out empty.
  out.reset();
  if (v->is_string()) {
    std::string s = v->get<std::string>();
    if (!s.empty()) out = std::move(s);
  } else if (v->is_number()) {
    // Numbers take the JSON writer's form, not the input's spelling: 1.50 becomes "1.5".
    out = v->dump();
  }
  return true;
}

bool read_list(RecordReader& r, bool null_is_empty, const std::function<bool()>& read_element) {
  // The callback is not run for null, so the caller's list keeps whatever it held before.
  if (null_is_empty && r.take_null()) return true;
  if (!r.ok()) return false;
  if (r.peek() != RecordReader::Kind::Array) return r.fail_invalid_type("a sequence");
  if (!r.begin_array()) return false;
  while (r.next_element())
    if (!read_element()) return false;
  return r.ok();
}

std::string json_compact_text(const Json& value) {
  // An indent of -1 gives one line. The replace handler turns invalid UTF-8 into U+FFFD, where the
  // default handler would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace orvanta
