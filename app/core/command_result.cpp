#include "app/core/command_result.h"

#include <nlohmann/json.hpp>

#include "app/core/utf8.h"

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

// JSON's escape of one byte that must not appear raw in a string, as the library writes it.
void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      break;
  }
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
    if (ascii_ || !is_valid_utf8(s)) {
      // Escaped or repaired text: the library's own rules.
      if (owner) {
        lib_.dump(*owner, false, ascii_, 0);
      } else {
        lib_.dump(J(s), false, ascii_, 0);
      }
      return;
    }
    out_ += '"';
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(s, run, i - run);
      append_escape(out_, c);
      run = i + 1;
    }
    out_.append(s, run, std::string::npos);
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
