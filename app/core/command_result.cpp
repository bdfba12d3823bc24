#include "app/core/command_result.h"

#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/core/record_reader.h"
#include "app/core/utf8.h"
#include "pdf/base/json_string.h"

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
struct CommandResult::Text {
  std::string text;
  mutable std::once_flag once;
  mutable Json value;
};

CommandResult CommandResult::json_text(std::string text) {
  CommandResult r;
  r.value_.reset();
  auto t = std::make_shared<Text>();
  t->text = std::move(text);
  r.text_ = std::move(t);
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
  if (text_) {
    std::call_once(text_->once, [t = text_.get()] {
      RecordReader r(t->text);
      if (auto v = r.read_value()) t->value = std::move(*v);
    });
    return text_->value;
  }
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

// Appends valid UTF-8 `s` with the library's escapes. Inside a string (`in_string`) quotes,
// backslashes and control bytes are escaped; `ascii` writes every other character as a six-byte
// escape of its UTF-16 units in lower-case hex, as the library does.
void append_json_chars(std::string& out, std::string_view s, bool ascii, bool in_string) {
  folaria::base::json_escape_append(out, s, {.ascii = ascii, .in_string = in_string});
}

// Writes the value as the library's compact dump would, but copies the runs of a valid UTF-8
// string at once: the library walks every byte of a long string through its decoder, which is
// most of the time of an answer that carries a file inline.
template <class J>
class CompactWriter {
 public:
  CompactWriter(std::string& out, bool ascii)
      : out_(out),
        ascii_(ascii),
        lib_(nlohmann::detail::output_adapter<char>(out), ' ', Json::error_handler_t::replace) {}

  void value(const J& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::object: {
        out_ += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_ += ',';
          first = false;
          text(it.key(), nullptr);
          out_ += ':';
          value(it.value());
        }
        out_ += '}';
        return;
      }
      case nlohmann::json::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const auto& e : v) {
          if (!first) out_ += ',';
          first = false;
          value(e);
        }
        out_ += ']';
        return;
      }
      case nlohmann::json::value_t::string:
        text(v.template get_ref<const std::string&>(), &v);
        return;
      default:
        lib_.dump(v, false, ascii_, 0);
        return;
    }
  }

 private:
  // `owner` is the value holding `s`, when there is one.
  void text(const std::string& s, const J* owner) {
    if (!is_valid_utf8(s)) {
      // Repaired text: the library's own rules.
      if (owner) {
        lib_.dump(*owner, false, ascii_, 0);
      } else {
        lib_.dump(J(s), false, ascii_, 0);
      }
      return;
    }
    out_ += '"';
    append_json_chars(out_, s, ascii_, /*in_string=*/true);
    out_ += '"';
  }

  std::string& out_;
  bool ascii_;
  nlohmann::detail::serializer<J> lib_;
};

template <class J>
std::string compact_text(const J& v, bool ascii) {
  std::string out;
  out.reserve(text_size_estimate(v) + 16);
  CompactWriter<J>(out, ascii).value(v);
  return out;
}

}  // namespace

std::string CommandResult::to_json_text(bool ascii) const {
  switch (kind_) {
    case Kind::Value:
      if (text_) {
        if (!ascii) return text_->text;
        // Outside strings valid JSON is ASCII: only the characters of its strings change.
        std::string out;
        out.reserve(text_->text.size() + text_->text.size() / 8);
        append_json_chars(out, text_->text, /*ascii=*/true, /*in_string=*/false);
        return out;
      }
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
