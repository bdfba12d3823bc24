// ovpdf load FILE [--password P] [--strict] [--threads K] [--dump | --stream N G]: a whole file
// through the document loader: a summary as JSON, every object as PDF text, or one stream decoded.
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "pdf/loader/filters.h"
#include "pdf/loader/parser.h"
#include "pdf/loader/reader.h"
#include "pdf/syntax/crypt/crypto.h"
#include "pdf/syntax/xref.h"
#include "tools/ovpdf/object_print.h"
#include "tools/ovpdf/subcommand.h"
#include "tools/ovpdf/syntax_open.h"

namespace {
using namespace folaria::loader;

void append_hex(std::string& out, std::string_view b) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
}
std::string hex(std::string_view b) {
  std::string out;
  out.reserve(b.size() * 2);
  append_hex(out, b);
  return out;
}

// Reals to six places, "-0" as "0"; a stream shows its decoded length and SHA-256.
struct LoaderText {
  static bool is_hex(const LoaderString& s) { return s.form == LoaderStringForm::Hexadecimal; }
  static const auto& entries(const LoaderDictionary& d) { return d.entries(); }
  static void real(std::string& out, double v) { ovpdf::write_pdf_real(out, v, 6, false); }
  static void stream(std::string& out, const LoaderStream& s) {
    const auto digest = folaria::syntax::sha256_digest(folaria::syntax::ByteView(
        reinterpret_cast<const uint8_t*>(s.content.data()), s.content.size()));
    fmt::format_to(std::back_inserter(out), " stream {} ", s.content.size());
    append_hex(out, std::string_view(reinterpret_cast<const char*>(digest.data()), 32));
  }
};

std::optional<uint64_t> parse_number(std::string_view s, uint64_t max) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

constexpr const char* kUsage =
    "usage: ovpdf load FILE [--password P] [--strict] [--threads K] [--dump | --stream N G]";

int run(std::span<char* const> args) {
  ovpdf::ObjectArgs words;
  bool strict = false, dump = false;
  int threads = 0;
  std::optional<LoaderObjectId> stream;
  auto option = [&](std::string_view a, size_t& i) {
    if (a == "--strict") {
      strict = true;
    } else if (a == "--dump") {
      dump = true;
    } else if (a == "--threads" && i + 1 < args.size()) {
      auto k = parse_number(args[++i], 256);
      if (!k || *k == 0) {
        ovpdf::usage_error(kUsage);
        return ovpdf::OptionRead::Failed;
      }
      threads = static_cast<int>(*k);
    } else if (a == "--stream" && i + 2 < args.size()) {
      auto n = parse_number(args[i + 1], UINT32_MAX);
      auto g = parse_number(args[i + 2], 65535);
      if (!n || !g) {
        ovpdf::usage_error(kUsage);
        return ovpdf::OptionRead::Failed;
      }
      stream = LoaderObjectId{static_cast<uint32_t>(*n), static_cast<uint16_t>(*g)};
      i += 2;
    } else {
      return ovpdf::OptionRead::Unknown;
    }
    return ovpdf::OptionRead::Taken;
  };
  if (auto status = ovpdf::read_object_args(args, kUsage, words, option)) return *status;
  std::optional<std::string>& password = words.password;
  if (dump && stream) return ovpdf::usage_error(kUsage);
  // A regular file is mapped as the syntax layer maps documents: the loader reads it from the
  // page cache, where a copy would first fault in and clear a page of memory for each of its pages
  // (a tenth of a small file's load). Anything else (a pipe, a device) is read whole.
  std::shared_ptr<folaria::syntax::FileBytes> mapped =
      folaria::syntax::FileBytes::map_file(words.file, nullptr);
  std::optional<std::string> bytes;
#ifdef MADV_POPULATE_READ
  // The loader reads every byte of it: its page-table entries are made in one call rather than
  // by a fault at each 64 KiB read.
  if (mapped && mapped->view().size() > 0)
    ::madvise(const_cast<uint8_t*>(mapped->view().data()), mapped->view().size(),
              MADV_POPULATE_READ);
#endif
  if (!mapped) {
    bytes = ovpdf::read_input(words.file);
    if (!bytes) return 1;
  }

  LoaderReader reader;
  reader.decode_limit = kLoaderDecodeLimit;
  reader.strict = strict;
  reader.threads = threads;
  reader.buffer = mapped ? std::string_view(reinterpret_cast<const char*>(mapped->view().data()),
                                            mapped->view().size())
                         : std::string_view(*bytes);
  if (password) reader.password = folaria::syntax::SecretBytes(std::string_view(*password));
  if (password) std::fill(password->begin(), password->end(), '\0');
  // The loader copies the bytes of every stream into the C heap, about as much memory as the
  // file (at some 18 us for the first touch of each 4 KiB page, the faults were a fifth of a small
  // file's load).
  ovpdf::heap_on_huge_pages(reader.buffer.size());
  auto read = loader_read_document(reader);
  if (!read) return ovpdf::fail(loader_error_display(read.error()));
  // The document owns its values (each stream's content a copy of its own): the file's bytes,
  // as much memory again, are let go before a stream is decoded beside them.
  reader.buffer = {};
  mapped.reset();
  bytes.reset();
  // The process ends after this command: the document's values (hundreds of thousands in a
  // large file) go with it instead of being freed one by one, which cost a tenth of the load.
  static const LoaderDocument* kept = nullptr;
  delete kept;
  kept = new LoaderDocument(std::move(*read));
  const LoaderDocument* doc = kept;

  std::string out;
  if (stream) {
    auto it = doc->objects.find(*stream);
    if (it == doc->objects.end())
      return ovpdf::fail(
          loader_error_display(LoaderError::with_id(LoaderErrorKind::ObjectNotFound, *stream)));
    auto s = loader_as_stream(it->second);
    if (!s) return ovpdf::fail(loader_error_display(s.error()));
    // Written piece by piece: a large stream is never copied into one buffer.
    std::string damaged;
    auto d = loader_stream_decoded_pieces(**s, kLoaderDecodeLimit, &damaged);
    if (!d) return ovpdf::fail(loader_error_display(d.error()));
    for (const std::string& piece : d->parts)
      if (!ovpdf::write_stdout(piece.data(), piece.size())) return ovpdf::stdout_failure();
    if (!damaged.empty())
      return ovpdf::fail("stream " + std::to_string(stream->number) + " (" + damaged + "): the " +
                         std::to_string(d->size()) + " bytes written are what came before");
    return 0;
  }
  if (dump) {
    // Written a piece at a time: the whole text of a large file is as large as its objects.
    for (const auto& [id, o] : doc->objects) {
      fmt::format_to(std::back_inserter(out), "{} {} ", id.number, id.generation);
      ovpdf::write_pdf_object<LoaderText>(out, o);
      out += '\n';
      if (out.size() >= (1u << 16)) {
        if (!ovpdf::write_stdout(out.data(), out.size())) return ovpdf::stdout_failure();
        out.clear();
      }
    }
  } else {
    nlohmann::ordered_json j;
    j["version"] = doc->version;
    j["binary_mark"] = hex(doc->binary_mark);
    j["xref_start"] = doc->xref_start;
    j["size"] = doc->xref.size;
    j["objects"] = doc->objects.size();
    nlohmann::ordered_json keys = nlohmann::ordered_json::array();
    for (const LoaderDictEntry& e : doc->trailer.entries())
      keys.push_back(loader_lossy_utf8(e.key));
    j["trailer_keys"] = std::move(keys);
    j["encrypted"] = doc->security.has_value() || doc->trailer.contains("Encrypt");
    out = j.dump() + "\n";
  }
  if (!ovpdf::write_stdout(out.data(), out.size())) return ovpdf::stdout_failure();
  return 0;
}
}  // namespace

OVPDF_SUBCOMMAND("load",
                 "load FILE [--password P] [--strict] [--threads K] [--dump | --stream N G]", run);
