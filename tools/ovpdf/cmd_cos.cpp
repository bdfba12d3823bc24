// ovpdf cos FILE [--password P] [--numbers | --object N | --stream N]: a document through the
// object layer: its index and repair warnings, its in-use numbers, one object or decoded stream.
#include <fmt/format.h>

#include <cmath>
#include <string>

#include "pdf/cos/filters.h"
#include "pdf/cos/open.h"
#include "pdf/cos/store.h"
#include "tools/ovpdf/object_print.h"
#include "tools/ovpdf/subcommand.h"

namespace {
using namespace folaria::cos;

// Reals to ten places, their sign kept; a stream shows its raw bytes.
struct CosText {
  // The static members here are the choices this command hands to ovpdf::write_pdf_object as its
  // template argument; no CosText object is ever made.
  static bool is_hex(const CosString& s) { return s.hex; }
  static const auto& entries(const CosDictionary& d) { return d.entries; }
  static void real(std::string& out, double v) { ovpdf::write_pdf_real(out, v, 10, true); }
  // The bytes are appended by pointer and size, so zero bytes inside the stream are kept. They are
  // still encoded by the stream's filters; --stream is the mode that decodes.
  static void stream(std::string& out, const CosStream& s) {
    out += "\nstream\n";
    CosByteView raw = cos_stream_raw(s);
    out.append(reinterpret_cast<const char*>(raw.data()), raw.size());
    out += "\nendstream";
  }
};

// The parsed value can be wider than 32 bits, so the range is tested before the cast: 4294967296
// is refused, where the cast alone would turn it into object 0.
std::optional<uint32_t> parse_number(const char* s) {
  auto v = cos_parse_unsigned(s);
  if (!v || *v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

constexpr const char* kUsage =
    "usage: ovpdf cos FILE [--password P] [--numbers|--object N|--stream N]";

int run(std::span<char* const> args) {
  ovpdf::ObjectArgs words;
  enum class Mode { Summary, Numbers, Object, Stream } mode = Mode::Summary;
  uint32_t number = 0;
  // Handles the options that are this command's own, while read_object_args deals with the rest. i
  // is taken by reference because --object and --stream use up the next word too. If several modes
  // are given, the last one wins.
  auto option = [&](std::string_view a, size_t& i) {
    if (a == "--numbers") {
      mode = Mode::Numbers;
    } else if ((a == "--object" || a == "--stream") && i + 1 < args.size()) {
      auto n = parse_number(args[++i]);
      if (!n) {
        ovpdf::usage_error("bad object number " + std::string(args[i]));
        return ovpdf::OptionRead::Failed;
      }
      number = *n;
      mode = a == "--object" ? Mode::Object : Mode::Stream;
    } else {
      // An --object or --stream that ends the command line has no number to read and also comes
      // here, as an unknown option.
      return ovpdf::OptionRead::Unknown;
    }
    return ovpdf::OptionRead::Taken;
  };
  if (auto status = ovpdf::read_object_args(args, kUsage, words, option)) return *status;
  auto input = ovpdf::read_input(words.file);
  if (!input) return 1;
  auto bytes = std::make_shared<CosBytes>(input->begin(), input->end());
  // The bytes have been copied into the shared buffer, so the first copy is released before the
  // document is opened; otherwise a large file would be held twice.
  input.reset();
  std::optional<std::string>& password = words.password;
  auto opened = cos_open_document(std::move(bytes), password);
  if (!opened) return ovpdf::fail(cos_error_display(opened.error()));
  const CosDocument& doc = *opened;
  std::string out;
  // Summary, Numbers and Object collect their text in out, which is written once after the switch,
  // so a failed load leaves standard output empty. Stream writes its own bytes and returns from
  // inside its case.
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
      ovpdf::write_pdf_object<CosText>(out, **o);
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
        // An absent key is passed over, so the decoder still sees it as absent and not as an entry
        // with some empty value.
        if (!v) continue;
        // References are followed at two levels, the value and then the elements of an array. With
        // /Filter 5 0 R, where object 5 is [6 0 R /FlateDecode], the first step gives the array
        // and the loop below replaces 6 0 R in it.
        CosObject resolved = *cos_resolve_shared(doc, *v);
        if (CosArray* a = resolved.as_array())
          for (auto& e : *a) e = *cos_resolve_shared(doc, e);
        cos_dict_insert(direct.dictionary, std::string(key), std::move(resolved));
      }
      auto d = cos_decode_stream(direct, doc.decode_limit);
      if (!d) return ovpdf::fail(cos_error_display(d.error()));
      if (!ovpdf::write_stdout(d->data(), d->size())) return ovpdf::stdout_failure();
      return 0;
    }
  }
  if (!ovpdf::write_stdout(out.data(), out.size())) return ovpdf::stdout_failure();
  return 0;
}
}  // namespace

OVPDF_SUBCOMMAND("cos", "cos FILE [--password P] [--numbers | --object N | --stream N]", run);
