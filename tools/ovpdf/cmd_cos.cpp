// ovpdf cos FILE [--password P] [--numbers | --object N | --stream N]: a document through the
// object layer: its index and repair warnings, its in-use numbers, one object or decoded stream.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "pdf/cos/filters.h"
#include "pdf/cos/open.h"
#include "pdf/cos/store.h"
#include "tools/ovpdf/subcommand.h"

namespace {
using namespace folaria::cos;

void write_name(std::string& out, const std::string& n) {
  out += '/';
  for (unsigned char c : n) {
    if (c < 0x21 || c > 0x7E || c == '#' || cos_is_delimiter(c)) {
      out += fmt::format("#{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

void write_string(std::string& out, const CosString& s) {
  if (s.hex) {
    out += '<';
    for (unsigned char c : s.bytes) out += fmt::format("{:02x}", c);
    out += '>';
    return;
  }
  out += '(';
  for (unsigned char c : s.bytes) {
    switch (c) {
      case '(': out += "\\("; break;
      case ')': out += "\\)"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c > 0x7E) {
          out += fmt::format("\\{:03o}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += ')';
}

void write_object(std::string& out, const CosObject& o, int depth = 0);

void write_dict(std::string& out, const CosDictionary& d, int depth) {
  out += "<<";
  for (const auto& e : d.entries) {
    out += ' ';
    write_name(out, e.key);
    out += ' ';
    write_object(out, e.value, depth + 1);
  }
  out += " >>";
}

void write_object(std::string& out, const CosObject& o, int depth) {
  if (depth > 200) {
    out += "null";
    return;
  }
  switch (o.kind()) {
    case CosKind::Null: out += "null"; break;
    case CosKind::Boolean: out += *o.as_bool() ? "true" : "false"; break;
    case CosKind::Integer: out += std::to_string(*o.as_int()); break;
    case CosKind::Real: {
      const double v = *o.as_real();
      // PDF has no exponent form: fixed notation, trailing zeros dropped.
      std::string t = std::isfinite(v) ? fmt::format("{:.10f}", v) : "0";
      if (t.find('.') != std::string::npos) {
        while (t.back() == '0') t.pop_back();
        if (t.back() == '.') t.pop_back();
      }
      out += t;
      break;
    }
    case CosKind::String: write_string(out, *o.as_string()); break;
    case CosKind::Name: write_name(out, o.as_name()->bytes); break;
    case CosKind::Array:
      out += '[';
      for (size_t i = 0; i < o.as_array()->size(); ++i) {
        if (i) out += ' ';
        write_object(out, (*o.as_array())[i], depth + 1);
      }
      out += ']';
      break;
    case CosKind::Dictionary: write_dict(out, *o.as_dict(), depth); break;
    case CosKind::Stream: {
      const CosStream& s = *o.as_stream();
      write_dict(out, s.dictionary, depth);
      out += "\nstream\n";
      CosByteView raw = cos_stream_raw(s);
      out.append(reinterpret_cast<const char*>(raw.data()), raw.size());
      out += "\nendstream";
      break;
    }
    case CosKind::Reference:
      out += fmt::format("{} {} R", o.as_ref()->number, o.as_ref()->generation);
      break;
  }
}

bool write_all(const void* data, size_t n) { return n == 0 || std::fwrite(data, 1, n, stdout) == n; }

std::optional<uint32_t> parse_number(const char* s) {
  auto v = cos_parse_unsigned(s);
  if (!v || *v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

int run(std::span<char* const> args) {
  const char* file = nullptr;
  std::optional<std::string> password;
  enum class Mode { Summary, Numbers, Object, Stream } mode = Mode::Summary;
  uint32_t number = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--password" && i + 1 < args.size()) {
      password = args[++i];
    } else if (a == "--numbers") {
      mode = Mode::Numbers;
    } else if ((a == "--object" || a == "--stream") && i + 1 < args.size()) {
      auto n = parse_number(args[++i]);
      if (!n) return ovpdf::fail("bad object number " + std::string(args[i]));
      number = *n;
      mode = a == "--object" ? Mode::Object : Mode::Stream;
    } else if (!file && !a.starts_with("--")) {
      file = args[i];
    } else {
      return ovpdf::fail("usage: ovpdf cos FILE [--password P] [--numbers|--object N|--stream N]");
    }
  }
  if (!file) return ovpdf::fail("usage: ovpdf cos FILE [--password P] [--numbers|--object N|--stream N]");
  std::ifstream in(file, std::ios::binary);
  if (!in) return ovpdf::fail(std::string("cannot read ") + file);
  auto bytes = std::make_shared<CosBytes>((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
  auto opened = cos_open_document(std::move(bytes), password);
  if (!opened) return ovpdf::fail(cos_error_display(opened.error()));
  const CosDocument& doc = *opened;
  std::string out;
  switch (mode) {
    case Mode::Summary: {
      out += "version: " + doc.version + "\n";
      out += std::string("index: ") + (doc.xref->is_map ? "map" : "sections") + "\n";
      out += fmt::format("objects: {}\n", cos_in_use_object_numbers(*doc.xref, doc.file()).size());
      out += std::string("prev link missing: ") + (doc.prev_link_missing ? "yes" : "no") + "\n";
      for (const auto& w : *doc.warnings) out += "warning: " + w + "\n";
      break;
    }
    case Mode::Numbers:
      for (uint32_t n : cos_in_use_object_numbers(*doc.xref, doc.file()))
        out += std::to_string(n) + "\n";
      break;
    case Mode::Object: {
      auto o = cos_load_object(doc, number);
      if (!o) return ovpdf::fail(cos_error_display(o.error()));
      write_object(out, **o);
      out += '\n';
      break;
    }
    case Mode::Stream: {
      auto o = cos_load_object(doc, number);
      if (!o) return ovpdf::fail(cos_error_display(o.error()));
      const CosStream* s = (*o)->as_stream();
      if (!s) return ovpdf::fail(fmt::format("object {} is not a stream", number));
      // The decoder reads /Filter and /DecodeParms as they stand: follow their references first.
      CosStream direct = *s;
      for (std::string_view key : {"Filter", "DecodeParms"}) {
        const CosObject* v = cos_dict_get(direct.dictionary, key);
        if (!v) continue;
        CosObject resolved = *cos_resolve_shared(doc, *v);
        if (CosArray* a = resolved.as_array())
          for (auto& e : *a) e = *cos_resolve_shared(doc, e);
        cos_dict_insert(direct.dictionary, std::string(key), std::move(resolved));
      }
      auto d = cos_decode_stream(direct, doc.decode_limit);
      if (!d) return ovpdf::fail(cos_error_display(d.error()));
      if (!write_all(d->data(), d->size())) return ovpdf::fail("write failed");
      return 0;
    }
  }
  if (!write_all(out.data(), out.size())) return ovpdf::fail("write failed");
  return 0;
}
}  // namespace

OVPDF_SUBCOMMAND("cos", "cos FILE [--password P] [--numbers | --object N | --stream N]", run);
