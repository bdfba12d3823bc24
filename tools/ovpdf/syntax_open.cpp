#include "tools/ovpdf/syntax_open.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "pdf/syntax/document_open.h"
#include "tools/ovpdf/subcommand.h"

namespace ovpdf {

namespace {

// `open(file, password)` gives the PdfOpenResult of the mapped file.
template <class Open>
std::optional<folaria::syntax::PdfDocument> open_with(
    const Open& open, const std::string& path, const std::string& password, int* status,
    folaria::syntax::FileBytes::StreamReads streams =
        folaria::syntax::FileBytes::StreamReads::Mapped) {
  using namespace folaria::syntax;
  std::string err;
  auto file = FileBytes::map_file(path, &err, streams);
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

// A first touch of each fresh 4 KiB page of the heap is a fault (some 18 us on a virtual
// machine). The heap is grown once and put on huge pages, which the kernel supplies 2 MiB at a
// time for a small part of that cost (only the 2 MiB pages touched are used). Once a process: a
// program that runs many commands in one (the test loops) keeps the first set-up.
namespace {
void* volatile heap_spacer = nullptr;  // volatile: kept although nothing reads it
}  // namespace

void heap_on_huge_pages(size_t file_bytes) {
#if defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
  static bool done = false;
  if (done) return;
  done = true;
  constexpr size_t kMost = size_t(32) << 20;  // the largest mmap threshold malloc accepts
  constexpr uintptr_t kPage = 4096, kHuge = uintptr_t(2) << 20;
  const size_t want = std::min(file_bytes + (size_t(4) << 20), kMost);
  // Blocks up to that size come from the heap, and the heap is not given back as it empties.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMost));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kMost));
  void* block = std::malloc(want);
  if (!block) return;
  const uintptr_t from = reinterpret_cast<uintptr_t>(block);
  std::free(block);
  const uintptr_t at = (from + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(::sbrk(0)) & ~(kPage - 1);
  // Only when the block came from the heap's end (not from a mapping of its own).
  if (end <= at || end - at > 2 * want) return;
  ::madvise(reinterpret_cast<void*>(at), end - at, MADV_HUGEPAGE);
  // Below the range's first 2 MiB boundary there are small pages only: a block kept up to there
  // (never touched past its header) makes the next blocks start on huge pages.
  const uintptr_t first_huge = (at + kHuge - 1) & ~(kHuge - 1);
  if (first_huge < end && first_huge - from > 64) heap_spacer = std::malloc(first_huge - from - 8);
#else
  (void)file_bytes;
#endif
}

std::optional<folaria::syntax::PdfDocument> open_pdf(const std::string& path,
                                                     const std::string& password, int* status,
                                                     folaria::syntax::PdfPageListing listing) {
  using namespace folaria::syntax;
  // A count reads a little of every object stream and nothing else of most of the file.
  const auto streams = listing == PdfPageListing::CountOnly ? FileBytes::StreamReads::Copied
                                                            : FileBytes::StreamReads::Mapped;
  return open_with([listing](std::shared_ptr<FileBytes> f,
                             ByteView p) { return open_document(std::move(f), p, listing); },
                   path, password, status, streams);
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
      usage_error("--page needs a page number from 1");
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
  *status = kUsageStatus;
  if (!parsed.error.empty()) {
    usage_error(parsed.error);
    return std::nullopt;
  }
  const auto& w = parsed.words;
  if (w.size() < 2 || w.size() > 3) {
    usage_error(std::string("usage: ovpdf ") + subcommand + " FILE NUM [GEN] [--password P]");
    return std::nullopt;
  }
  auto num = parse_u32(w[1]);
  auto gen = w.size() == 3 ? parse_u32(w[2]) : std::optional<uint32_t>(0);
  if (!num || !gen) {
    usage_error("object number and generation must be numbers");
    return std::nullopt;
  }
  *status = 1;
  auto doc = open_pdf(w[0], parsed.password, status);
  if (!doc) return std::nullopt;
  *status = 0;
  return ObjectTarget{std::move(*doc), *num, *gen};
}

}  // namespace ovpdf
