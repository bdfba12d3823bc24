#include "app/core/command_result.h"

#include <nlohmann/json.hpp>

namespace orvanta {

CommandResult::CommandResult() : kind_(Kind::Value), value_(std::make_shared<const Json>()) {}
CommandResult::CommandResult(Json v)
    : kind_(Kind::Value), value_(std::make_shared<const Json>(std::move(v))) {}
CommandResult CommandResult::value(Json v) { return CommandResult(std::move(v)); }
CommandResult CommandResult::ordered(OrderedJson v) {
  CommandResult r(Json::parse(v.dump()));
  r.ordered_ = std::make_shared<const OrderedJson>(std::move(v));
  return r;
}
CommandResult CommandResult::bytes(Bytes b) {
  CommandResult r;
  r.kind_ = Kind::Bytes;
  r.value_.reset();
  r.bytes_ = std::move(b);
  return r;
}
CommandResult CommandResult::error(std::string text) {
  CommandResult r;
  r.kind_ = Kind::Error;
  r.value_.reset();
  r.error_ = std::move(text);
  return r;
}
const Json& CommandResult::json() const {
  static const Json null_value;
  return value_ ? *value_ : null_value;
}
namespace {

// About the length of a value's compact text: exact for plain ASCII without escapes. Large
// answers (a stored set, a media file inline) are mostly long strings, so the text is sized
// once instead of growing through copies of itself.
template <class J>
size_t text_size_estimate(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      size_t n = 2;
      for (auto it = v.begin(); it != v.end(); ++it) {
        n += it.key().size() + 4 + text_size_estimate(it.value());
      }
      return n;
    }
    case nlohmann::json::value_t::array: {
      size_t n = 2;
      for (const auto& e : v) n += 1 + text_size_estimate(e);
      return n;
    }
    case nlohmann::json::value_t::string:
      return v.template get_ref<const std::string&>().size() + 2;
    default:
      return 24;
  }
}

template <class J>
std::string compact_text(const J& v, bool ascii) {
  std::string out;
  out.reserve(text_size_estimate(v) + 16);
  nlohmann::detail::serializer<J> s(nlohmann::detail::output_adapter<char>(out), ' ',
                                    Json::error_handler_t::replace);
  s.dump(v, false, ascii, 0);
  return out;
}

}  // namespace

std::string CommandResult::to_json_text(bool ascii) const {
  switch (kind_) {
    case Kind::Value:
      if (ordered_) return compact_text(*ordered_, ascii);
      return compact_text(json(), ascii);
    case Kind::Error:
      return Json(error_).dump(-1, ' ', ascii, Json::error_handler_t::replace);
    case Kind::Bytes:
      break;
  }
  return "null";
}

}  // namespace orvanta
