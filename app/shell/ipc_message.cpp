#include "app/shell/ipc_message.h"

#include <fmt/core.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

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

// The library's exception id of a number that does not fit a double.
constexpr int kNumberOverflowId = 406;

std::string unreadable_text(int id, std::string_view what) {
  // The parser's own text quotes the message; only the kind of fault is told.
  if (id == kNumberOverflowId)
    return "the IPC message cannot be read: it holds a number too large to represent";
  return what.find("surrogate") != std::string_view::npos
             ? "the IPC message cannot be read: it holds a lone UTF-16 surrogate"
             : "the IPC message cannot be read: it is not valid JSON";
}

// The first key met twice in one object: the keys that lead to that object from the top (an
// array element adds no key) and the key itself.
struct DuplicateKey {
  std::vector<std::string> path;
  std::string key;
};

// Builds the value from the reader's events and notes the first key met twice in one object
// (the last of two equal keys is kept, as the JSON library does). Each event costs a constant
// amount of work, so the read is linear in the text whatever its shape.
class DuplicateNotingBuilder {
 public:
  explicit DuplicateNotingBuilder(std::optional<DuplicateKey>& duplicate) : duplicate_(duplicate) {}

  Json take() { return std::move(root_); }

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
  bool string(Json::string_t& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    auto& object = open_.back().value->get_ref<Json::object_t&>();
    auto [at, fresh] = object.try_emplace(std::move(k), nullptr);
    if (!fresh) {
      if (!duplicate_) note_duplicate(at->first);
      at->second = nullptr;
    }
    open_.back().key = &at->first;
    slot_ = &at->second;
    return true;
  }
  // Every fault the reader meets ends the read as a value: a syntax error, a lone surrogate,
  // or a number too large for a double (which the JSON library reports as out of range).
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    fault_ = unreadable_text(e.id, e.what());
    return false;
  }
  const std::string& fault() const { return fault_; }

 private:
  struct Open {
    Json* value;
    const std::string* key = nullptr;  // the object's latest key; none for an array
  };

  // Where the next value goes: the top, the end of the open array, or the latest key's slot.
  Json* place(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *open_.back().value;
    if (parent.is_array()) {
      auto& array = parent.get_ref<Json::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& empty) {
    open_.push_back({place(std::move(empty))});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  void note_duplicate(const std::string& key) {
    DuplicateKey d;
    for (std::size_t i = 0; i + 1 < open_.size(); ++i)
      if (open_[i].key) d.path.push_back(*open_[i].key);
    d.key = key;
    duplicate_ = std::move(d);
  }

  std::optional<DuplicateKey>& duplicate_;
  std::string fault_;
  Json root_;
  std::vector<Open> open_;
  Json* slot_ = nullptr;
};

// The one reading of a message's or its arguments' text: the value, or why it cannot be read.
Result<Json> parse_noting_duplicates(std::string_view text,
                                     std::optional<DuplicateKey>& duplicate) {
  DuplicateNotingBuilder builder(duplicate);
  if (!Json::sax_parse(text, &builder)) return Err(builder.fault());
  return builder.take();
}

// `path` starts inside the arguments object: its first key is the argument, or, when the path
// is empty, the twice-given key is itself an argument's name.
std::string duplicate_argument_text(std::string_view cmd, const DuplicateKey& d, std::size_t from) {
  const std::string& arg = d.path.size() > from ? d.path[from] : d.key;
  return fmt::format("invalid args `{}` for command `{}`: duplicate field `{}`", arg, cmd, d.key);
}

}  // namespace

Result<Json> read_ipc_args(std::string_view cmd, std::string_view text) {
  std::optional<DuplicateKey> duplicate;
  auto args = parse_noting_duplicates(text, duplicate);
  if (args && duplicate) return Err(duplicate_argument_text(cmd, *duplicate, 0));
  return args;
}

IpcMessage read_ipc_message(std::string_view text) {
  IpcMessage m;
  std::optional<DuplicateKey> duplicate;
  auto parsed = parse_noting_duplicates(text, duplicate);
  if (!parsed) {
    m.id = leading_id(text);
    m.error = parsed.take_error();
    return m;
  }
  Json msg = std::move(*parsed);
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
  if (duplicate) {
    // Which of two equal keys a reader would keep is a guess; the call is refused instead.
    m.error = !duplicate->path.empty() && duplicate->path[0] == "args"
                  ? duplicate_argument_text(m.cmd, *duplicate, 1)
                  : fmt::format("the IPC message cannot be read: it gives the key `{}` twice",
                                duplicate->key);
    return m;
  }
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
    m.json = std::make_shared<const Json>(msg.contains("args") ? std::move(msg["args"])
                                                               : Json::object());
  }
  return m;
}

std::vector<std::string_view> split_ipc_batch(std::string_view text) {
  if (text.empty() || text[0] != '\n') return {text};
  std::vector<std::string_view> out;
  while (!text.empty()) {
    text.remove_prefix(1);
    const std::size_t end = std::min(text.find('\n'), text.size());
    out.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return out;
}

}  // namespace orvanta::shell
