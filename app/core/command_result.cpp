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
  r.error_ = cut_error_values(std::move(text));
  return r;
}

namespace {

// Bytes of the unit that starts at `s[i]`: an escape inside double quotes, or one UTF-8
// character (a stray continuation byte alone).
size_t unit_size(std::string_view s, size_t i, bool escapes) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = 1;
  if (escapes && c == '\\')
    n = i + 1 < s.size() && s[i + 1] == 'u' ? 6 : 2;
  else if (c >= 0xF0)
    n = 4;
  else if (c >= 0xE0)
    n = 3;
  else if (c >= 0xC0)
    n = 2;
  return std::min(n, s.size() - i);
}

}  // namespace

std::string cut_error_values(std::string text) {
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  if (text.size() <= kErrorValueBytes) return text;
  std::string_view t = text;
  std::string out;
  // Bytes outside quotes after the first ": " (npos: not reached yet).
  size_t tail = std::string_view::npos;
  for (size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == '"' || c == '`') {
      const bool escapes = c == '"';
      size_t j = i + 1, kept = std::string_view::npos;
      while (j < t.size() && t[j] != c) {
        const size_t n = unit_size(t, j, escapes);
        if (kept == std::string_view::npos && j + n - (i + 1) > kErrorValueBytes) kept = j;
        j += n;
      }
      if (kept == std::string_view::npos) {
        out.append(t.substr(i, j + 1 - i));
      } else {
        out.append(t.substr(i, kept - i));
        out.append(kEllipsis);
        if (j < t.size()) out += c;
      }
      i = j + 1;
      continue;
    }
    if (tail == std::string_view::npos) {
      out += c;
      ++i;
      if (c == ':' && i < t.size() && t[i] == ' ') {
        out += ' ';
        ++i;
        tail = 0;
      }
      continue;
    }
    const size_t n = unit_size(t, i, false);
    if (tail + n > kErrorValueBytes) {
      out.append(kEllipsis);
      break;
    }
    out.append(t.substr(i, n));
    tail += n;
    i += n;
  }
  // Values quoted back to back, each short, stop at the whole text's bound.
  if (out.size() > kErrorTextBytes) {
    size_t end = 0;
    while (end < out.size() && end + unit_size(out, end, false) <= kErrorTextBytes)
      end += unit_size(out, end, false);
    out.resize(end);
    out.append(kEllipsis);
  }
  return out;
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
