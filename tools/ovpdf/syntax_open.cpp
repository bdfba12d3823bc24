#include "tools/ovpdf/syntax_open.h"

#include <cerrno>
#include <cstdlib>

#include "tools/ovpdf/subcommand.h"

namespace ovpdf {

std::optional<folaria::syntax::PdfDocument> open_pdf(const std::string& path,
                                                     const std::string& password, int* status) {
  using namespace folaria::syntax;
  std::string err;
  auto file = FileBytes::map_file(path, &err);
  if (!file) {
    *status = fail(err);
    return std::nullopt;
  }
  PdfOpenResult r = open_document(file, as_bytes(password));
  if (!r.doc) {
    *status = fail(path + ": " + pdf_load_error_text(*r.error));
    return std::nullopt;
  }
  return std::move(*r.doc);
}

std::optional<uint32_t> parse_u32(const char* s) {
  if (!s || !*s) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno || *end || v > 0xFFFFFFFFull || s[0] == '-') return std::nullopt;
  return static_cast<uint32_t>(v);
}

SyntaxArgs split_syntax_args(std::span<char* const> args) {
  SyntaxArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (std::string_view(args[i]) == "--password") {
      if (i + 1 >= args.size()) {
        out.error = "--password needs a value";
        return out;
      }
      out.password = args[++i];
    } else {
      out.words.push_back(args[i]);
    }
  }
  return out;
}

}  // namespace ovpdf
