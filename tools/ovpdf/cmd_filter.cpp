// ovpdf filter --filters F[,F] [--parms '<<...>>'] [--limit L] HEX: bytes through the document
// loader's filter chain; the decoded bytes in hex.
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "pdf/base/hex.h"
#include "pdf/loader/filters.h"
#include "pdf/loader/parser.h"
#include "tools/ovpdf/subcommand.h"

namespace {
using namespace folaria::loader;

constexpr const char* kUsage =
    "usage: ovpdf filter --filters F[,F] [--parms '<<...>>'] [--limit L] HEX";

// high keeps the first digit of a pair, or -1 when none is waiting. In "4a 4B" the 4 waits, then a
// gives 4 * 16 + 10 = 74. Blanks may stand anywhere, even inside a pair. An odd number of digits
// gives no result; empty input gives an empty string.
std::optional<std::string> unhex(std::string_view s) {
  std::string out;
  int high = -1;
  for (char c : s) {
    const int v = folaria::base::hex_digit_value(c);
    if (c == ' ' || c == '\n' || c == '\t') continue;
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

int run(std::span<char* const> args) {
  std::optional<std::string> filters, parms, data;
  LoaderLimit limit;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--filters" && i + 1 < args.size()) {
      filters = args[++i];
    } else if (a == "--parms" && i + 1 < args.size()) {
      parms = args[++i];
    } else if (a == "--limit" && i + 1 < args.size()) {
      std::string_view l = args[++i];
      uint64_t v = 0;
      // Nineteen digits make at most 9999999999999999999, which is below 2^64, so the sum in the
      // loop cannot overflow. Some twenty-digit numbers would still fit, but they are refused as
      // well.
      if (l.empty() || l.size() > 19) return ovpdf::usage_error(kUsage);
      for (char c : l) {
        if (c < '0' || c > '9') return ovpdf::usage_error(kUsage);
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      limit = v;
    } else if (!data && !a.starts_with("--")) {
      data = args[i];
    } else {
      // An unknown option, an option whose value is missing and a second HEX word all end here.
      return ovpdf::usage_error(kUsage);
    }
  }
  if (!filters || !data) return ovpdf::usage_error(kUsage);
  auto content = unhex(*data);
  if (!content) return ovpdf::fail("bad hexadecimal data");
  LoaderDictionary dict;
  LoaderArray names;
  // at moves to just past each comma, and past the end after the last name, which stops the loop.
  // Empty parts are skipped: "A,,B" has its commas at 1 and 2, so at runs 0, 2, 3, 5 and the names
  // are A and B.
  for (size_t at = 0; at <= filters->size();) {
    size_t comma = filters->find(',', at);
    if (comma == std::string::npos) comma = filters->size();
    if (comma > at) {
      const std::string name = filters->substr(at, comma - at);
      // The chain's own error names only the missing feature, not which of the names it was.
      auto probe = loader_decode_filter(name, {}, nullptr, 0);
      if (!probe && probe.error().kind == LoaderErrorKind::MissingFeature)
        return ovpdf::fail("unsupported filter " + name +
                           ": the filter chain has no decompression algorithm of that name");
      names.push_back(LoaderObject::name(name));
    }
    at = comma + 1;
  }
  // The names go in as an array even when there is just one, in the order given on the command
  // line.
  dict.insert("Filter", LoaderObject::array(std::move(names)));
  if (parms) {
    std::string_view p = *parms;
    LoaderParseLimits lim;
    loader_parse_space(p);
    auto v = loader_parse_object(p, lim);
    // The parser moves p past what it has read, so anything left over means that the text was more
    // than one object, and it is refused.
    if (!v || !p.empty()) return ovpdf::fail("bad --parms: " + *parms);
    dict.insert("DecodeParms", std::move(*v));
  }
  const LoaderStream stream = loader_stream_new(std::move(dict), std::move(*content));
  auto out = loader_stream_decompress(stream, limit);
  if (!out) return ovpdf::fail(loader_error_display(out.error()));
  std::string text;
  text.reserve(out->size() * 2 + 1);
  // The loop variable is unsigned so that bytes from 0x80 up print as two digits: 0xff gives ff,
  // where a signed char could be formatted as -1.
  for (unsigned char c : *out) text += fmt::format("{:02x}", c);
  text += '\n';
  // A short write gives status 1, so a caller reading through a pipe can tell cut output from a
  // full result.
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
}  // namespace

OVPDF_SUBCOMMAND("filter", "filter --filters F[,F] [--parms '<<...>>'] [--limit L] HEX", run);
