#include "tools/ovpdf/syntax_open.h"

#include <cerrno>
#include <cstdlib>

#include "pdf/syntax/document_open.h"
#include "tools/ovpdf/subcommand.h"

namespace ovpdf {

namespace {

std::optional<folaria::syntax::PdfDocument> open_with(
    folaria::syntax::PdfOpenResult (*open)(std::shared_ptr<folaria::syntax::FileBytes>,
                                           folaria::syntax::ByteView),
    const std::string& path, const std::string& password, int* status) {
  using namespace folaria::syntax;
  std::string err;
  auto file = FileBytes::map_file(path, &err);
  if (!file) {
    *status = fail(err);
    return std::nullopt;
  }
  PdfOpenResult r = open(file, as_bytes(password));
  if (!r.doc) {
    *status = fail(path + ": " + pdf_load_error_text(*r.error));
    return std::nullopt;
  }
  return std::move(*r.doc);
}

}  // namespace

std::optional<folaria::syntax::PdfDocument> open_pdf(const std::string& path,
                                                     const std::string& password, int* status) {
  return open_with(folaria::syntax::open_document, path, password, status);
}

std::optional<folaria::syntax::PdfDocument> open_whole_pdf(const std::string& path,
                                                           const std::string& password,
                                                           int* status) {
  return open_with(folaria::syntax::syntax_open_document, path, password, status);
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

bool take_page_option(std::vector<char*>& words, std::optional<uint32_t>& page) {
  for (size_t i = 0; i < words.size(); ++i) {
    if (std::string_view(words[i]) != "--page") continue;
    if (i + 1 >= words.size() || !(page = parse_u32(words[i + 1])) || *page == 0) {
      fail("--page needs a page number from 1");
      return false;
    }
    words.erase(words.begin() + static_cast<long>(i), words.begin() + static_cast<long>(i) + 2);
    break;
  }
  return true;
}

std::optional<ObjectTarget> open_object_target(std::span<char* const> raw, const char* subcommand,
                                               int* status) {
  auto parsed = split_syntax_args(raw);
  *status = 1;
  if (!parsed.error.empty()) {
    fail(parsed.error);
    return std::nullopt;
  }
  const auto& w = parsed.words;
  if (w.size() < 2 || w.size() > 3) {
    fail(std::string("usage: ovpdf ") + subcommand + " FILE NUM [GEN] [--password P]");
    return std::nullopt;
  }
  auto num = parse_u32(w[1]);
  auto gen = w.size() == 3 ? parse_u32(w[2]) : std::optional<uint32_t>(0);
  if (!num || !gen) {
    fail("object number and generation must be numbers");
    return std::nullopt;
  }
  auto doc = open_pdf(w[0], parsed.password, status);
  if (!doc) return std::nullopt;
  *status = 0;
  return ObjectTarget{std::move(*doc), *num, *gen};
}

}  // namespace ovpdf
