/*
 * Reads a study file's SHA-256 and a bounded amount of its plain text. The hash comes first and is
 * reported before the slower text step, so a caller can act on it early; the text then comes from
 * the PDF engine or from the XML parts inside an office file's ZIP archive, and is cut to the byte
 * limit at a character boundary. Text that cannot be read leaves the hash standing, while a stop
 * request discards both. The stop flag is polled between chunks, parts and pages, and the one
 * piece of shared state, the read hook, is guarded by a mutex.
 */
#include "app/auto_import/extract.h"

#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <variant>

#include "app/auto_import/auto_import_control.h"
#include "app/auto_import/records.h"
#include "app/auto_import/text_rules.h"
#include "app/core/decimal.h"
#include "app/core/paths.h"
#include "pdf/base/hex.h"
#include "pdf/syntax/document.h"
#include "pdf/text/extract.h"

namespace orvanta::auto_import {
namespace {

namespace fs = std::filesystem;

// These three limits count unpacked bytes of one ZIP entry, so a small archive cannot fill memory
// by unpacking to something huge.
constexpr size_t kDocumentLimit = 8388608;
constexpr size_t kAppLimit = 262144;
constexpr size_t kSlideLimit = 4194304;
constexpr size_t kHashChunk = 262144;
// Decoded stream data one page may make while its text is read: a few pages of text need far
// less, and a stream that would decode to more is a bomb.
constexpr std::uint64_t kPageDecodeBudget = 33554432;

// Guards g_read_hook, which may be replaced while other threads are reading.
std::mutex g_hook_mutex;
std::function<void(const fs::path&, ReadStage, const std::atomic<bool>&)> g_read_hook;

// Copies the hook under the lock and calls it after releasing it. A hook that blocks therefore
// holds up no other reader, one that sets a new hook does not deadlock, and a replacement cannot
// destroy the function while it runs.
void before_read(const fs::path& path, ReadStage stage, const ReadStop& stop) {
  std::function<void(const fs::path&, ReadStage, const std::atomic<bool>&)> hook;
  {
    std::lock_guard<std::mutex> l(g_hook_mutex);
    hook = g_read_hook;
  }
  // The hook takes a reference to a flag, so a reading without a stop needs one that is never set.
  static const std::atomic<bool> kNever{false};
  if (hook) hook(path, stage, stop ? *stop : kNever);
}

// Archives are opened just for reading, so they are discarded, which frees them without trying to
// write anything back.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;

// The error code is dropped: a missing file and one that is no ZIP archive both give a null
// pointer, which callers test.
Zip open_zip(const fs::path& path) {
  int err = 0;
  return Zip(zip_open(path.c_str(), ZIP_RDONLY, &err));
}

// The entry's bytes up to `limit`, valid UTF-8; none when missing, unreadable or not text.
std::optional<std::string> read_entry(zip_t* z, zip_int64_t index, size_t limit,
                                      const ReadStop& stop) {
  // The entry handle has no owner object, so each return below must close it first.
  zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0);
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    if (extract_stopped(stop)) {
      zip_fclose(f);
      return std::nullopt;
    }
    // Asking for no more than what is left keeps the result from ever passing the limit.
    size_t want = std::min(sizeof buf, limit - out.size());
    zip_int64_t n = zip_fread(f, buf, want);
    if (n < 0) {
      zip_fclose(f);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  zip_fclose(f);
  // One malformed byte sequence rejects the whole entry, so later steps may assume valid UTF-8
  // when they search and cut it.
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> read_named(zip_t* z, const char* name, size_t limit,
                                      const ReadStop& stop) {
  zip_int64_t i = zip_name_locate(z, name, 0);
  if (i < 0) return std::nullopt;
  return read_entry(z, i, limit, stop);
}

// The search goes on behind the inserted text, so a replacement is never replaced again:
// "&amp;amp;" becomes "&amp;" and not "&". The text to replace must not be empty, as an empty one
// is found at every position and the loop would keep inserting.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// The document part is required, the properties part is not: without it, or without a usable
// number in it, the text is still returned with 0 pages. The count is the one stored in the file,
// not one worked out from the text.
std::optional<ExtractedText> docx_text(const fs::path& path, size_t max_bytes,
                                       const ReadStop& stop) {
  Zip z = open_zip(path);
  if (!z) return std::nullopt;
  auto doc = read_named(z.get(), "word/document.xml", kDocumentLimit, stop);
  if (!doc) return std::nullopt;
  ExtractedText out;
  out.text = auto_import_ooxml_text(*doc, "w:t", "w:p", max_bytes);
  if (auto app = read_named(z.get(), "docProps/app.xml", kAppLimit, stop)) {
    size_t open = app->find("<Pages>");
    // Passing the failed position on avoids adding 7, the length of the opening tag, to npos,
    // which would wrap round to a search from near the start.
    size_t close = open == std::string::npos ? open : app->find("</Pages>", open + 7);
    if (close != std::string::npos) {
      auto v = trim_unicode_space(std::string_view(*app).substr(open + 7, close - open - 7));
      out.pages = parse_u32_decimal(v).value_or(0);
    }
  }
  return out;
}

std::optional<ExtractedText> pptx_text(const fs::path& path, std::uint32_t max_pages,
                                       size_t max_bytes, const ReadStop& stop) {
  Zip z = open_zip(path);
  if (!z) return std::nullopt;
  zip_int64_t n = zip_get_num_entries(z.get(), 0);
  std::vector<std::string> names;
  std::vector<zip_int64_t> indexes;
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
    names.emplace_back(name ? name : "");
  }
  auto slides = auto_import_pptx_slides(names);
  ExtractedText out;
  // Counted before the limits apply, so a long deck shows its true length even if few slides are
  // read.
  out.pages = static_cast<std::uint32_t>(slides.size());
  std::vector<std::pair<std::uint32_t, std::string>> sorted = slides;
  // Orders by number first and by name for equal numbers, so slide 10 comes after slide 2 whatever
  // the order in the archive.
  std::stable_sort(sorted.begin(), sorted.end());
  std::uint32_t taken = 0;
  for (const auto& [num, name] : sorted) {
    if (taken >= max_pages || out.text.size() >= max_bytes) break;
    // Counted before the slide is read, so a damaged one uses up a turn. That bounds the work by
    // max_pages even in an archive full of unreadable slides.
    ++taken;
    zip_int64_t i = zip_name_locate(z.get(), name.c_str(), 0);
    if (i < 0) continue;
    auto xml = read_entry(z.get(), i, kSlideLimit, stop);
    if (!xml) continue;
    // Each slide may add up to the full limit, and a last run may go beyond it, so the sum can
    // exceed max_bytes; cut_to trims it afterwards.
    out.text += auto_import_ooxml_text(*xml, "a:t", "a:p", max_bytes);
    out.text += '\n';
  }
  return out;
}

// The plain text of the first `count` pages, in page order. The one place where auto-import
// asks the engine for page text.
// The text of the first `count` pages; any page that cannot be read leaves the whole text empty,
// as the matchers would otherwise judge a file by a part of it.
std::string pdf_pages_text(const folaria::syntax::PdfDocument& doc, std::uint32_t count,
                           const ReadStop& stop) {
  folaria::interpret::InterpreterSettings settings;
  settings.decode_budget = kPageDecodeBudget;
  settings.stop_flag = stop;
  // The document's embedded fonts are read once for all its pages.
  auto fonts = std::make_shared<folaria::interpret::DocumentFontCache>();
  std::string out;
  for (std::uint32_t i = 0; i < count && i < doc.pages.size(); ++i) {
    // The empty text returned here looks like that of an unreadable page, so a caller that passes
    // a stop has to check it again afterwards.
    if (extract_stopped(stop)) return {};
    auto r = folaria::text::text_extract_page(doc.pages, i, settings, folaria::text::ExclusionSet{},
                                              fonts);
    const auto* page = std::get_if<folaria::text::PageText>(&r);
    if (!page) return {};
    out += folaria::text::text_plain(*page);
  }
  return out;
}

std::optional<ExtractedText> pdf_text(std::vector<std::uint8_t> bytes, std::uint32_t max_pages,
                                      const ReadStop& stop) {
  using namespace folaria::syntax;
  auto file = FileBytes::from_vector(std::move(bytes));
  PdfOpenResult r = open_document(file, ByteView());
  if (!r.doc || !r.doc->xref) return std::nullopt;
  // An encrypted document is treated as unreadable even when the engine opens it, so it gives
  // neither text nor a page count.
  if (r.doc->xref->crypt) return std::nullopt;
  ExtractedText out;
  out.pages = static_cast<std::uint32_t>(r.doc->pages.size());
  // When a page fails, the text is empty but the page count stays, so the length of the document
  // can still be judged.
  out.text = pdf_pages_text(*r.doc, std::min(max_pages, out.pages), stop);
  return out;
}

}  // namespace

// A null flag means the reading cannot be stopped. Relaxed order is enough because the flag
// carries no other data from one thread to another.
bool extract_stopped(const ReadStop& stop) { return stop && stop->load(std::memory_order_relaxed); }

// An empty function turns the hook off. A reading that has already copied the old hook may still
// call it after this returns.
void control::set_read_hook(
    std::function<void(const fs::path&, ReadStage, const std::atomic<bool>&)> hook) {
  std::lock_guard<std::mutex> l(g_hook_mutex);
  g_read_hook = std::move(hook);
}

// The range check comes before the cast, which would otherwise turn 4294967296 into 0; 4294967295
// is the largest value accepted.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view s) {
  auto v = parse_decimal_u64(s);
  if (!v || *v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// Scans for two things, run openings and paragraph ends, and handles whichever comes first. A run
// adds its text and a paragraph end a newline, so runs "Intro" and "duction" in one paragraph give
// "Introduction" and one newline. The limit is tested between steps and a run is added whole, so
// the result can be longer than max_bytes.
std::string auto_import_ooxml_text(std::string_view xml, std::string_view run_tag,
                                   std::string_view para_tag, size_t max_bytes) {
  const std::string open = "<" + std::string(run_tag);
  const std::string run_close = "</" + std::string(run_tag) + ">";
  const std::string para_close = "</" + std::string(para_tag) + ">";
  std::string out;
  size_t pos = 0;
  // The next run and paragraph end at or after pos, looked for again only once passed: a part
  // with many of one and none of the other must not be searched to its end at every step.
  size_t o = xml.find(open), pc = xml.find(para_close);
  while (out.size() < max_bytes && pos < xml.size()) {
    if (o != std::string_view::npos && o < pos) o = xml.find(open, pos);
    if (pc != std::string_view::npos && pc < pos) pc = xml.find(para_close, pos);
    // With no runs left, the remaining paragraph ends still add their newlines.
    if (o == std::string_view::npos) {
      if (pc == std::string_view::npos) break;
      out += '\n';
      pos = pc + para_close.size();
      continue;
    }
    if (pc != std::string_view::npos && pc < o) {
      out += '\n';
      pos = pc + para_close.size();
      continue;
    }
    size_t after = o + open.size();
    size_t gt = xml.find('>', o);
    if (gt == std::string_view::npos) break;
    // Moving past the tag before the checks below makes sure that each skipped tag still advances
    // the scan.
    pos = gt + 1;
    char ch = after < xml.size() ? xml[after] : '\0';
    // The search text has no closing bracket, so it also finds longer names such as "<w:tab/>" and
    // "<w:tbl>". A space or ">" must follow for it to be the run tag itself.
    if (ch != '>' && ch != ' ') continue;
    // A self-closed tag with attributes has no text and no end tag; without this check it would
    // swallow everything up to the end of the next run.
    if (xml[gt - 1] == '/') continue;
    size_t rc = xml.find(run_close, gt + 1);
    if (rc == std::string_view::npos) break;
    std::string run(xml.substr(gt + 1, rc - gt - 1));
    replace_all(run, "&lt;", "<");
    replace_all(run, "&gt;", ">");
    replace_all(run, "&quot;", "\"");
    replace_all(run, "&apos;", "'");
    // Must come last: done first, it would turn "&amp;lt;" into "&lt;" and the next replacement
    // into "<", which the document never said.
    replace_all(run, "&amp;", "&");
    out += run;
    pos = rc + run_close.size();
  }
  return out;
}

// Keeps the order of the input and any repeated numbers; pptx_text does the sorting.
std::vector<std::pair<std::uint32_t, std::string>> auto_import_pptx_slides(
    const std::vector<std::string>& names) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  constexpr std::string_view head = "ppt/slides/slide", tail = ".xml";
  for (const auto& n : names) {
    std::string_view v = n;
    // The length test leaves at least one character between head and tail. "ppt/slides/slide.xml"
    // is exactly as long as the two together and is dropped, which also keeps the subtraction
    // below from giving an empty number.
    if (v.size() <= head.size() + tail.size() || !v.starts_with(head) || !v.ends_with(tail))
      continue;
    auto num = parse_u32_decimal(v.substr(head.size(), v.size() - head.size() - tail.size()));
    if (num) out.emplace_back(*num, n);
  }
  return out;
}

namespace {

// The extension must come in lower case and without its dot; the older "doc" and any other kind
// give nothing.
std::optional<ExtractedText> office_text(const fs::path& path, std::string_view ext,
                                         std::uint32_t max_pages, std::uint32_t max_bytes,
                                         const ReadStop& stop) {
  if (ext == "docx") return docx_text(path, max_bytes, stop);
  if (ext == "pptx") return pptx_text(path, max_pages, max_bytes, stop);
  return std::nullopt;
}

std::optional<ExtractedText> cut_to(std::optional<ExtractedText> out, std::uint32_t max_bytes) {
  if (out && out->text.size() > max_bytes)
    out->text = std::string(cut_at_boundary(out->text, max_bytes));
  return out;
}

}  // namespace

// Extraction without a hash or a way to stop it. It calls the hook at the same two stages as the
// full reading.
std::optional<ExtractedText> auto_import_extract_text(const fs::path& path, std::string_view ext,
                                                      std::uint32_t max_pages,
                                                      std::uint32_t max_bytes) {
  const ReadStop none;
  before_read(path, ReadStage::Bytes, none);
  std::optional<ExtractedText> out;
  if (ext == "pdf") {
    auto bytes = read_file_bytes(path);
    if (!bytes) return std::nullopt;
    before_read(path, ReadStage::Text, none);
    out = pdf_text(std::move(*bytes), max_pages, none);
  } else {
    before_read(path, ReadStage::Text, none);
    out = office_text(path, ext, max_pages, max_bytes, none);
  }
  return cut_to(std::move(out), max_bytes);
}

StudyFileRead auto_import_read_study_file(const fs::path& path, std::string_view ext,
                                          std::uint32_t max_pages, std::uint32_t max_bytes,
                                          const std::function<void(const std::string&)>& hashed,
                                          const ReadStop& stop) {
  StudyFileRead r;
  before_read(path, ReadStage::Bytes, stop);
  // A PDF's bytes are read once, for the hash and the text; an office file is hashed as a
  // stream and its text read from its ZIP parts.
  std::optional<std::vector<std::uint8_t>> bytes;
  if (ext == "pdf") {
    if (auto read = read_file_bytes(path)) bytes = std::move(*read);
    if (bytes)
      r.sha256 =
          sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  } else {
    r.sha256 = auto_import_file_sha256(path, stop);
  }
  // An empty result stands for both an unreadable file and a stopped reading. A PDF is read and
  // hashed without polling, so this is the first place where its stop is noticed.
  if (!r.sha256 || extract_stopped(stop)) return {};
  if (hashed) hashed(*r.sha256);
  before_read(path, ReadStage::Text, stop);
  // A failure here leaves the text unset beside a valid hash, so the caller can still record the
  // file by its name.
  r.text = cut_to(bytes ? pdf_text(std::move(*bytes), max_pages, stop)
                        : office_text(path, ext, max_pages, max_bytes, stop),
                  max_bytes);
  // A stop during the text step may have left the text empty or missing, which would pass for a
  // file that has none, so the hash is dropped with it.
  if (extract_stopped(stop)) return {};
  return r;
}

std::optional<std::string> auto_import_file_sha256(const fs::path& path, const ReadStop& stop) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(kHashChunk);
  bool ok = true;
  for (;;) {
    if (extract_stopped(stop)) {
      ok = false;
      break;
    }
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), n);
    // A short read means the end of the file or an error, and ferror tells which. A file of
    // exactly 262144 bytes fills the first read and ends on a second one of 0 bytes.
    if (n < buf.size()) {
      ok = !std::ferror(f);
      break;
    }
  }
  std::fclose(f);
  if (!ok) return std::nullopt;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  // The digest is 32 bytes long, so the result has 64 hexadecimal digits.
  return folaria::base::hex_encode({md, len});
}

}  // namespace orvanta::auto_import
