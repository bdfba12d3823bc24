/*
 * Turns one table row and the caller's arguments into an HTTP request and its answer.
 * `run_circle_command` drives it: the arguments are read into a map by key, a closed-value test
 * may refuse them, then the path, query and body are built from that map and the request is sent.
 * An error at any step before sending returns at once, so no request goes out. The helpers share
 * no state beyond the map, in which an absent optional argument simply has no entry.
 */
#include "app/circles/circle_frame.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/api/request_helpers.h"
#include "app/api/run_api_blocking.h"
#include "app/core/paths.h"

namespace orvanta::circles {
namespace {

template <class T>
Status put_required(const CommandArgs& args, std::string_view key, ArgValues& out) {
  auto v = args.required<T>(key);
  if (!v) return Err(v.take_error());
  out.emplace(key, Json(std::move(*v)));
  return {};
}

template <class T>
Status put_optional(const CommandArgs& args, std::string_view key, ArgValues& out) {
  // Two layers: the outer result fails when the argument cannot be read, the inner optional is
  // empty when it is absent. Only the first is an error; the second leaves no entry.
  auto v = args.optional<T>(key);
  if (!v) return Err(v.take_error());
  if (*v) out.emplace(key, Json(std::move(**v)));
  return {};
}

const Json* value_of(const ArgValues& values, std::string_view key) {
  auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

// Absent and non-string values both read as the empty text.
std::string text_of(const ArgValues& values, std::string_view key) {
  const Json* v = value_of(values, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// An empty result means that the member is left out of the body, which differs from a JSON null:
// that is a value and is sent.
std::optional<Json> member_value(const MemberSpec& m, const ArgValues& values) {
  const Json* v = value_of(values, m.arg);
  if (!v) return std::nullopt;
  switch (m.put) {
    case Put::Same:
      return *v;
    case Put::Trim:
      // Reading a non-string as text throws, so `Trim` and `UtcWhenEmpty` belong only to text
      // arguments.
      return Json(trim_unicode_whitespace(v->get<std::string>()));
    case Put::NonEmpty:
      if (v->is_string() && v->get_ref<const std::string&>().empty()) return std::nullopt;
      if (v->is_array() && v->empty()) return std::nullopt;
      return *v;
    case Put::UtcWhenEmpty:
      if (v->get<std::string>().empty()) return Json("UTC");
      return *v;
  }
  return std::nullopt;
}

std::string query_of(std::span<const QuerySpec> specs, const ArgValues& values) {
  std::vector<std::string> parts;
  for (const auto& q : specs) {
    const Json* v = value_of(values, q.arg);
    switch (q.rule) {
      case QueryRule::Clamp: {
        // With bounds 1 to 200 and fallback 50, 500 gives 200, 0 gives 1 and an absent value gives
        // 50. The fallback itself is not clamped.
        std::int64_t n = v ? std::clamp(v->get<std::int64_t>(), q.lo, q.hi) : q.fallback;
        parts.push_back(std::string(q.name) + "=" + std::to_string(n));
        break;
      }
      case QueryRule::NonEmpty:
        if (v && !v->get<std::string>().empty())
          parts.push_back(std::string(q.name) + "=" +
                          percent_encode_component(v->get<std::string>()));
        break;
      case QueryRule::Flag:
        parts.push_back(std::string(q.name) + "=" + (v && v->get<bool>() ? "1" : "0"));
        break;
    }
  }
  std::string out;
  // With no parts the result is empty, so the path gets no lone "?"; two parts give
  // "?limit=50&before=x".
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "?" : "&") + parts[i];
  return out;
}

}  // namespace

// Reads in the order of `specs` and stops at the first failure, so that order decides which error
// the caller sees. The map keys are views of the spec keys, whose text must outlive the map.
Result<ArgValues> read_circle_args(const CommandArgs& args, std::span<const ArgSpec> specs) {
  ArgValues out;
  for (const auto& a : specs) {
    Status s;
    switch (a.kind) {
      case ArgKind::Text:
        s = put_required<std::string>(args, a.key, out);
        break;
      case ArgKind::OptText:
        s = put_optional<std::string>(args, a.key, out);
        break;
      case ArgKind::OptInt:
        s = put_optional<std::int64_t>(args, a.key, out);
        break;
      case ArgKind::Bool:
        s = put_required<bool>(args, a.key, out);
        break;
      case ArgKind::OptTextList:
        s = put_optional<std::vector<std::string>>(args, a.key, out);
        break;
      case ArgKind::Value:
        s = put_required<Json>(args, a.key, out);
        break;
    }
    if (!s) return Err(s.take_error());
  }
  return out;
}

// Copies the text between braces and replaces each "{key}": "/circles/{circleId}/me" with "a/b"
// gives "/circles/a%2Fb/me". An absent value leaves an empty segment. Each "{" in a template needs
// its "}".
std::string fill_path(std::string_view path, const ArgValues& values) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t open = path.find('{', i);
    if (open == std::string_view::npos) {
      out.append(path.substr(i));
      break;
    }
    out.append(path.substr(i, open - i));
    std::size_t close = path.find('}', open);
    std::string_view key = path.substr(open + 1, close - open - 1);
    const bool raw = key.ends_with('!');
    // The mark must go before the lookup, since the map holds the key without it.
    if (raw) key.remove_suffix(1);
    std::string v = text_of(values, key);
    out += raw ? v : percent_encode_component(v);
    i = close + 1;
  }
  return out;
}

Json build_json_body(std::span<const std::pair<std::string_view, std::optional<Json>>> pairs) {
  // Starting from an object makes the body {} rather than null when every value is left out.
  Json body = Json::object();
  for (const auto& [name, value] : pairs)
    if (value) body[std::string(name)] = *value;
  return body;
}

std::string circle_session_path(std::string_view circle_id, std::string_view session_id) {
  return "/circles/" + percent_encode_component(circle_id) + "/sessions/" +
         percent_encode_component(session_id);
}

CommandResult run_circle_command(const CircleCommand& row, const CommandArgs& args) {
  auto values = read_circle_args(args, row.args);
  if (!values) return CommandResult::error(values.take_error());
  if (row.check) {
    std::string v = text_of(*values, row.check->arg);
    // The test comes before the path is built because a "{key!}" value enters the path unencoded.
    if (std::find(row.check->values.begin(), row.check->values.end(), v) == row.check->values.end())
      return CommandResult::error(std::string(row.check->error) + v);
  }
  std::string path = fill_path(row.path, *values) + query_of(row.query, *values);
  std::optional<Json> body;
  switch (row.body) {
    case BodyKind::None:
      break;
    case BodyKind::Members: {
      std::vector<std::pair<std::string_view, std::optional<Json>>> pairs;
      for (const auto& m : row.members) pairs.emplace_back(m.name, member_value(m, *values));
      body = build_json_body(pairs);
      break;
    }
    case BodyKind::Filter: {
      body = Json::object();
      const Json* patch = value_of(*values, row.filter_arg);
      // A patch that is not an object, null included, leaves the body as {}; keys outside
      // `allowed` are dropped without an error.
      if (patch && patch->is_object())
        for (const auto& [k, v] : patch->items())
          if (std::find(row.allowed.begin(), row.allowed.end(), k) != row.allowed.end())
            (*body)[k] = v;
      break;
    }
    case BodyKind::Custom: {
      auto b = row.custom(*values);
      // A refusal by the row's own function ends the command here, before any request.
      if (!b) return CommandResult::error(b.take_error());
      body = std::move(*b);
      break;
    }
  }
  CommandResult r =
      row.with_token ? run_api_blocking(args.task(), row.method, std::move(path), std::move(body))
                     : run_api_blocking_without_token(args.task(), row.method, std::move(path),
                                                      std::move(body));
  // Only a success is replaced by null; an error still reaches the caller.
  if (row.answer == Answer::Null && !r.is_error()) return CommandResult::value(nullptr);
  return r;
}

}  // namespace orvanta::circles
