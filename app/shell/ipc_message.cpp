#include "app/shell/ipc_message.h"

#include <nlohmann/json.hpp>

#include "app/core/base64.h"

namespace orvanta::shell {
namespace {

// Our bridge writes the id first, as plain text without escapes; that is enough to answer a
// message whose rest does not parse.
std::optional<std::string> leading_id(std::string_view text) {
  constexpr std::string_view kPrefix = "{\"id\":\"";
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = text.substr(kPrefix.size());
  size_t end = rest.find('"');
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  std::string_view id = rest.substr(0, end);
  for (char c : id)
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || static_cast<unsigned char>(c) >= 0x80)
      return std::nullopt;
  return std::string(id);
}

}  // namespace

IpcMessage read_ipc_message(std::string_view text) {
  IpcMessage m;
  Json msg;
  try {
    msg = Json::parse(text);
  } catch (const Json::parse_error& e) {
    m.id = leading_id(text);
    // The parser's own text quotes the message; only the kind of fault is told.
    m.error = std::string_view(e.what()).find("surrogate") != std::string_view::npos
                  ? "the IPC message cannot be read: it holds a lone UTF-16 surrogate"
                  : "the IPC message cannot be read: it is not valid JSON";
    return m;
  }
  if (!msg.is_object()) {
    m.error = "the IPC message cannot be read: it is not an object";
    return m;
  }
  if (msg.contains("id") && msg["id"].is_string() && !msg["id"].get<std::string>().empty())
    m.id = msg["id"].get<std::string>();
  if (!m.id) {
    m.error = "the IPC message cannot be read: it has no call id";
    return m;
  }
  if (!msg.contains("cmd") || !msg["cmd"].is_string() || msg["cmd"].get<std::string>().empty()) {
    m.error = "the IPC message cannot be read: it has no command name";
    return m;
  }
  m.cmd = msg["cmd"].get<std::string>();
  if (msg.contains("bytes")) {
    std::optional<std::string> decoded;
    if (msg["bytes"].is_string()) {
      if (auto d = base64_decode(msg["bytes"].get<std::string>())) decoded = std::move(*d);
    }
    if (!decoded) {
      m.error = "the IPC message cannot be read: its byte payload is not base64";
      return m;
    }
    m.bytes.assign(decoded->begin(), decoded->end());
  } else {
    m.json = std::make_shared<const Json>(msg.contains("args") ? std::move(msg["args"]) : Json::object());
  }
  return m;
}

}  // namespace orvanta::shell
