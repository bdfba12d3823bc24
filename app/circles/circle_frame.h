#pragma once
// The circle request frame: every circles command (but the streamed chat) is one row of a table
// that names its arguments in reading order, its closed-value test, its method, its path with
// the ids to encode, its query, its body rule and its answer rule. One runner reads the
// arguments, tests, builds the request and hands it to run_api_blocking.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/api/http_client.h"
#include "app/core/command_args.h"
#include "app/core/command_result.h"
#include "app/core/json.h"

namespace orvanta::circles {

enum class ArgKind : std::uint8_t {
  Text,         // a string, required
  OptText,      // a string; missing or null: absent
  OptInt,       // a signed 64-bit integer; missing or null: absent
  Bool,         // true or false, required
  OptTextList,  // an array of strings; missing or null: absent
  Value,        // any JSON value, null included, required
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// The values read, by key; an absent optional argument has no entry.
using ArgValues = std::map<std::string_view, Json, std::less<>>;

// A closed set of texts, compared byte for byte; outside it the command fails with `error`
// followed by the value as received.
struct ClosedSet {
  std::string_view arg;
  std::span<const std::string_view> values;
  std::string_view error;
};

// How one body member is made from its argument.
enum class Put : std::uint8_t {
  Same,          // unchanged; left out when absent
  Trim,          // white space (Unicode) removed at both ends; left out when absent
  NonEmpty,      // unchanged; left out when absent, the empty text or the empty list
  UtcWhenEmpty,  // unchanged, "UTC" for the empty text
};

struct MemberSpec {
  std::string_view name;
  std::string_view arg;
  Put put;
};

enum class QueryRule : std::uint8_t {
  Clamp,     // an optional integer: `fallback` when absent, else clamped to [lo, hi]
  NonEmpty,  // an optional text, encoded; the part is left out when absent or empty
  Flag,      // a boolean as 1 or 0
};

struct QuerySpec {
  std::string_view name;
  std::string_view arg;
  QueryRule rule;
  std::int64_t lo = 0, hi = 0, fallback = 0;
};

enum class BodyKind : std::uint8_t {
  None,     // no body
  Members,  // an object of `members` (the empty object when every member is left out)
  Filter,   // the members of the `filter_arg` object named in `allowed`; {} for a non-object
  Custom,   // made by `custom`, which may also refuse with an error text
};

enum class Answer : std::uint8_t { Value, Null };

struct CircleCommand {
  std::string_view name;
  std::span<const ArgSpec> args;
  const ClosedSet* check;
  HttpMethod method;
  // "{key}" stands for the argument percent-encoded, "{key!}" for it unchanged (closed values).
  std::string_view path;
  std::span<const QuerySpec> query;
  BodyKind body;
  std::span<const MemberSpec> members;
  std::string_view filter_arg;
  std::span<const std::string_view> allowed;
  Result<Json> (*custom)(const ArgValues&);
  Answer answer;
  bool with_token = true;
};

// The table, one row per command.
std::span<const CircleCommand> circle_commands();
const CircleCommand* find_circle_command(std::string_view name);

// The pieces of one run, exposed for the benches and the chat stream.
Result<ArgValues> read_circle_args(const CommandArgs& args, std::span<const ArgSpec> specs);
std::string fill_path(std::string_view path, const ArgValues& values);
Json build_json_body(std::span<const std::pair<std::string_view, std::optional<Json>>> pairs);

// "/circles/{circleId}/sessions/{sessionId}", both ids encoded.
std::string circle_session_path(std::string_view circle_id, std::string_view session_id);

CommandResult run_circle_command(const CircleCommand& row, const CommandArgs& args);

}  // namespace orvanta::circles
