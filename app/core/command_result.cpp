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
std::string CommandResult::to_json_text(bool ascii) const {
  switch (kind_) {
    case Kind::Value:
      if (ordered_) return ordered_->dump(-1, ' ', ascii, Json::error_handler_t::replace);
      return json().dump(-1, ' ', ascii, Json::error_handler_t::replace);
    case Kind::Error:
      return Json(error_).dump(-1, ' ', ascii, Json::error_handler_t::replace);
    case Kind::Bytes:
      break;
  }
  return "null";
}

}  // namespace orvanta
