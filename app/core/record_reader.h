#pragma once
// The strict pull reader behind every record decoder of the app: it sees duplicate keys, tells
// integers from floats, knows where in the text it is, and words its faults the way the UI and
// the service expect ("missing field `id`", "invalid type: ..., expected ..." and so on).
// nlohmann/json serves everything that does not need these guarantees.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta {

// One read failure: the message and, when it came from text, where it was met.
struct RecordError {
  std::string message;
  std::size_t line = 0;    // 1-based; 0 when unknown
  std::size_t column = 0;  // 1-based
  // "{message} at line {L} column {C}" when the position is known, else the message alone.
  std::string text() const;
};

// The reader. Every read either succeeds or records the first error and makes every later read
// fail at once; callers check ok() (or the return values) and stop.
class RecordReader {
 public:
  enum class Kind { Object, Array, String, Number, Bool, Null, End, Invalid };

  explicit RecordReader(std::string_view text);

  bool ok() const { return !error_; }
  const std::optional<RecordError>& error() const { return error_; }
  // Records an error at the current position (first error wins). Always returns false.
  bool fail(std::string message);
  // Records an error with a position given by the caller (first error wins).
  bool fail_at(std::string message, std::size_t line, std::size_t column);
  // The position after the last character consumed (worked out on demand).
  std::size_t line() const;
  std::size_t column() const;
  std::size_t offset() const { return pos_; }

  // Skips white space and tells what the next value is.
  Kind peek();

  // Objects: begin_object() consumes "{"; next_key() yields each key in turn and leaves the
  // reader on its value, returning false at "}" (consumed) or on an error.
  bool begin_object();
  bool next_key(std::string& key);
  // Arrays: begin_array() consumes "["; next_element() returns true when a value follows and
  // false at "]" (consumed) or on an error.
  bool begin_array();
  bool next_element();

  // Scalars, each with the expectation text named in its type errors.
  std::optional<std::string> read_string();  // "a string"
  std::optional<std::int64_t> read_i64();    // "i64"
  std::optional<std::uint64_t> read_u64();   // "u64"
  std::optional<double> read_f64();          // "f64"
  std::optional<bool> read_bool();           // "a boolean"
  // null gives true (and is consumed); anything else false (nothing consumed).
  bool take_null();
  // Any JSON value as a value model; duplicate keys inside keep the last.
  std::optional<Json> read_value();
  // Checks one complete value and returns its source text.
  std::optional<std::string_view> skip_value();
  // Only white space may follow the top-level value.
  bool finish();

  // "invalid type: {found}, expected {what}" for the value ahead, consuming it.
  bool fail_invalid_type(std::string_view expected);

 private:
  enum class Step { Member, Closed, Failed };
  Step step_member(char close, const char* eof_text, const char* separator_text);
  friend struct RecordReaderAccess;
  bool expect_char(char c);
  void advance(std::size_t n);
  void skip_ws();
  std::optional<std::string> parse_string_raw();
  struct Number {
    enum class Type { Int, Uint, Float } type;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
    std::string_view text;
  };
  std::optional<Number> parse_number();
  std::string describe_ahead();  // describes and consumes the value ahead
  std::optional<Json> value_at_depth(int depth);
  bool skip_at_depth(int depth);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<RecordError> error_;
  // Per open container: whether a member/element was read already (comma handling).
  std::vector<bool> first_;
};

// One field of a record: its key and whether it must be present.
struct FieldSpec {
  std::string_view key;
  bool required = false;
};

// Describes a record for read_record: its name text ("struct LibDoc"), its array-form text
// ("struct LibDoc with 17 elements"; empty when every member is optional) and whether the array
// form is accepted at all.
struct RecordShape {
  std::string_view name;
  std::string_view array_text;
  std::span<const FieldSpec> fields;
  bool array_form = true;
  // The array form must carry every member, optional ones included.
  bool exact_array = false;
};

// Reads one record at the reader's position. read_field(i) reads the value of field i (the
// reader stands on it) and returns false after recording an error. Unknown keys are skipped,
// a repeated key is refused, missing required fields are refused. Returns the presence flags.
std::optional<std::vector<bool>> read_record(RecordReader& r, const RecordShape& shape,
                                             const std::function<bool(std::size_t)>& read_field);

// Helpers for the usual member kinds; each returns false after recording an error.
bool read_opt_string(RecordReader& r, std::optional<std::string>& out);
bool read_opt_i64(RecordReader& r, std::optional<std::int64_t>& out);
bool read_opt_f64(RecordReader& r, std::optional<double>& out);
// Any value but null is kept; null gives no value.
bool read_opt_value(RecordReader& r, std::optional<Json>& out);
// Never refused: a non-empty string gives its text, a number its printed text, anything else
// no value.
bool read_opt_string_or_number(RecordReader& r, std::optional<std::string>& out);
// A list: null gives the empty list when null_is_empty, otherwise "a sequence" is expected.
bool read_list(RecordReader& r, bool null_is_empty, const std::function<bool()>& read_element);

// Decodes an already-parsed value (command arguments) through the same rules: the value is
// written out and read back, so the faults carry no position.
template <class T>
Result<T> decode_value(const Json& value, bool (*read)(RecordReader&, T&));
std::string json_compact_text(const Json& value);

template <class T>
Result<T> decode_value(const Json& value, bool (*read)(RecordReader&, T&)) {
  std::string text = json_compact_text(value);
  RecordReader r(text);
  T out{};
  if (!read(r, out) || !r.finish()) return Err(r.error()->message);
  return out;
}

// Reads a whole text as one record; the fault text carries its position.
template <class T>
Result<T> decode_text(std::string_view text, bool (*read)(RecordReader&, T&)) {
  RecordReader r(text);
  T out{};
  if (!read(r, out) || !r.finish()) return Err(r.error()->text());
  return out;
}

}  // namespace orvanta
