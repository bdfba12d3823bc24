#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta {

using Bytes = std::vector<std::uint8_t>;

// What every command answers: a JSON value, raw bytes (reach the page as an ArrayBuffer),
// or one error string. There is no structured error.
class CommandResult {
 public:
  enum class Kind { Value, Bytes, Error };

  CommandResult();  // the JSON value null
  CommandResult(Json value);
  static CommandResult value(Json v);
  // A value whose objects keep their keys in the given order in the answer's text (records
  // written in the order of their fields); json() gives the same value with sorted keys.
  static CommandResult ordered(OrderedJson v);
  // A value given as its JSON text, which must be one whole value in valid UTF-8 (the caller
  // has checked it): the answer is that text as it stands, and json() reads it only if asked.
  // A stored copy of tens of megabytes goes out without being built and written again.
  static CommandResult json_text(std::string text);
  static CommandResult bytes(Bytes b);
  // The text goes out with the values it quotes cut (cut_error_values).
  static CommandResult error(std::string text);

  Kind kind() const { return kind_; }
  bool is_error() const { return kind_ == Kind::Error; }
  bool is_value() const { return kind_ == Kind::Value; }
  bool is_bytes() const { return kind_ == Kind::Bytes; }
  const Json& json() const;  // Value only
  const Bytes& raw() const { return bytes_; }
  const std::string& error_text() const { return error_; }
  // The answer as the page sees it: the JSON text of the value or of the error string;
  // `ascii` escapes every non-ASCII character.
  std::string to_json_text(bool ascii = false) const;

 private:
  Kind kind_;
  std::shared_ptr<const Json> value_;
  std::shared_ptr<const OrderedJson> ordered_;
  struct Text;
  std::shared_ptr<const Text> text_;
  Bytes bytes_;
  std::string error_;
};

// An error text with every value it shows kept to kErrorValueBytes and an ellipsis: each span
// in double quotes (JSON escapes kept whole) or backquotes, and what follows the text's first
// ": " outside them. A message's own words are short, so a long stretch there is a value
// (an argument, a path, a service's text). However its values and quotes mix, the whole text is
// kept to kErrorTextBytes, room for the service's typed errors with their details.
inline constexpr size_t kErrorValueBytes = 500;
inline constexpr size_t kErrorTextBytes = 8192;
std::string cut_error_values(std::string text);

// The answer of a command that passes a call's result on: its value, or its error text.
template <class T>
CommandResult answer(Expected<T, std::string> r) {
  if (!r) return CommandResult::error(r.take_error());
  return CommandResult::value(Json(std::move(*r)));
}
// Null on success whatever the call gave (a Result or a Status); its error text otherwise.
template <class R>
CommandResult answer_null(R r) {
  if (!r) return CommandResult::error(r.take_error());
  return CommandResult();
}

}  // namespace orvanta
