/*
 * Opens a PDF from memory and builds its inspection report in two stages. The syntax layer first
 * yields the version, the file size and the page geometry, or an error that ends the inspection.
 * One of two roads, the object layer or the loader, then reads the rest of the structure into a
 * report that borrows the page list and hands it back if the road fails. By default the object
 * layer goes first, and the loader is tried when that fails or had to repair the file. A structure
 * that neither can read costs only a note, so the pages are still reported. A separate entry point
 * stops after the first stage and keeps the opened document for its caller.
 */
#include "pdf/inspect/inspect.h"

#include <fmt/format.h>

#include <cmath>
#include <exception>

#include "pdf/cos/open.h"
#include "pdf/inspect/context.h"
#include "pdf/loader/reader.h"
#include "pdf/syntax/document_open.h"
#include "pdf/text/failure.h"

namespace folaria::inspect {
namespace {

// Caught failures read as the page jobs' do.
std::string caught_failure_text(const std::exception_ptr& e) { return text::failure_message(e); }

// std::max with a NaN gives a result that depends on argument order. Here the other operand wins,
// and NaN comes out only when both are NaN.
double nan_max(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}
double nan_min(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

const char* version_text(uint8_t code) {
  static const char* const names[] = {"1.0", "1.1", "1.2", "1.3", "1.4",
                                      "1.5", "1.6", "1.7", "2.0"};
  // Codes 0 to 7 are 1.0 to 1.7 and 8 is 2.0. A larger code reads as "1.0" instead of running past
  // the table.
  return code <= 8 ? names[code] : "1.0";
}

const char* decryption_name(syntax::PdfDecryptionError e) {
  switch (e) {
    case syntax::PdfDecryptionError::PasswordProtected:
      return "PasswordProtected";
    case syntax::PdfDecryptionError::InvalidEncryption:
      return "InvalidEncryption";
    case syntax::PdfDecryptionError::UnsupportedAlgorithm:
      return "UnsupportedAlgorithm";
  }
  // Reached only by a value outside the named enumerators.
  return "InvalidEncryption";
}

// The pages as the syntax layer gave them: the structure steps change only their labels.
void reset_labels(std::vector<InspectPage>& pages) {
  for (size_t i = 0; i < pages.size(); ++i) pages[i].label = std::to_string(i + 1);
}

// A road's report takes the pages of `start` (its only filled field) rather than a copy of them,
// a long document's largest part; a road that fails gives them back as they were.
struct RoadPages {
  std::vector<InspectPage>& start;
  InspectReport& report;
  RoadPages(std::vector<InspectPage>& s, InspectReport& r) : start(s), report(r) {
    // From here the caller's list is moved from and must not be read until give_back runs.
    report.pages = std::move(start);
  }
  // No destructor does this, so each failing exit of a road must call it, or the caller would be
  // left without pages. Only the labels need resetting, since the roads change nothing else in a
  // page.
  void give_back() {
    start = std::move(report.pages);
    reset_labels(start);
  }
};

// The objects that were not where the cross-reference data puts them, as a repair.
std::string misplaced_note(cos::CosLocked<cos::CosMisplacedSet>& misplaced) {
  // Held until the note is built, as the set is shared and both the loop and the final count read
  // it.
  cos::CosLockHold hold(misplaced);
  const cos::CosMisplacedSet& set = hold.value();
  if (set.empty()) return {};
  std::string list;
  size_t listed = 0;
  for (uint32_t n : set) {
    // Eight numbers are listed, and a ninth turns into the ellipsis and leaves listed at 9. Ten
    // objects give eight numbers, ", ..." and " (10 in all)"; exactly eight give neither suffix.
    if (listed++ == 8) {
      list += ", ...";
      break;
    }
    list += (list.empty() ? "" : ", ") + std::to_string(n);
  }
  if (listed > 8) list += fmt::format(" ({} in all)", set.size());
  return fmt::format(
      "the cross-reference data gives a wrong offset for object{} {}; {} found by searching the "
      "file",
      set.size() == 1 ? "" : "s", list, set.size() == 1 ? "it was" : "they were");
}

// The object-layer road; nothing when that layer is not usable for this file. The repairs the
// object layer made to open it are kept in `repairs` whichever road is taken: what the repaired
// document holds is what is inspected.
std::optional<InspectReport> cos_road(const InspectBytes& bytes,
                                      const std::optional<std::string>& password,
                                      std::vector<InspectPage>& start,
                                      std::vector<std::string>& repairs, std::string& unread) {
  InspectReport third;
  RoadPages pages(start, third);
  try {
    auto doc = cos::cos_open_document(bytes, password);
    if (!doc) {
      pages.give_back();
      return std::nullopt;
    }
    // The missing-/Prev rebuild has its own note, given last.
    if (!doc->prev_link_missing) repairs = *doc->warnings;
    // This handle is taken before doc is moved into the source, because it is needed again after
    // the inspection.
    const auto misplaced = doc->misplaced;
    auto src = CosInspectSource::build(std::move(*doc));
    if (!src) {
      pages.give_back();
      return std::nullopt;
    }
    InspectContext ctx = inspect_context_new(**src);
    // The two layers find pages separately, and the structure steps address the report's pages by
    // index. If the counts differ, bookmarks or fields could land on the wrong page, so the road
    // is given up.
    if (ctx.page_index.size() != third.pages.size()) {
      pages.give_back();
      return std::nullopt;
    }
    inspect_resources(ctx, third);
    // Read after the inspection, so that any object added to the set while the structure was being
    // read is included.
    if (std::string note = misplaced_note(*misplaced); !note.empty()) repairs.push_back(note);
    // A failed conversion may have left gaps anywhere in the report, so all of it is dropped. The
    // reason goes out through unread, and the repairs gathered so far stay with the caller.
    if ((*src)->conversion_failed()) {
      unread = (*src)->first_failure();
      pages.give_back();
      return std::nullopt;
    }
    return third;
  } catch (...) {
    // A crash here leaves no note of its own; the empty result alone tells the caller to try the
    // other road.
    pages.give_back();
    return std::nullopt;
  }
}

// The loader road: the structure report, or the note that replaces it.
std::variant<InspectReport, std::string> loader_road(const InspectBytes& bytes,
                                                     const std::optional<std::string>& password,
                                                     std::vector<InspectPage>& start) {
  InspectReport report;
  RoadPages pages(start, report);
  // Early failures return through this, so the pages are handed back before the note is made.
  const auto unread = [&](const std::string& why) {
    pages.give_back();
    return "Some document structure (bookmarks, comments, fields) could not be read: " + why;
  };
  try {
    loader::LoaderReader reader;
    reader.decode_limit = loader::kLoaderDecodeLimit;
    reader.strict = false;
    if (password) reader.password = syntax::SecretBytes(*password);
    // A view, not a copy: the bytes belong to the caller and stay alive throughout this call.
    reader.buffer = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto doc = loader::loader_read_document(reader);
    if (!doc) return unread(loader::loader_error_display(doc.error()));
    // Objects left encrypted (no usable password) would read as an empty structure.
    if (doc->trailer.contains("Encrypt") && !doc->security) {
      loader::DecryptionError d;
      d.kind = loader::DecryptionErrorKind::IncorrectPassword;
      return unread(loader::loader_error_display(loader::LoaderError::decryption_failed(d)));
    }
    // The context is built on src, so src is declared first and destroyed last.
    LoaderInspectSource src(std::move(*doc));
    InspectContext ctx = inspect_context_new(src);
    inspect_resources(ctx, report);
    return report;
  } catch (...) {
    pages.give_back();
    return fmt::format("Document structure inspection crashed and was skipped: {}",
                       caught_failure_text(std::current_exception()));
  }
}

}  // namespace

const char* inspect_open_error_kind_name(InspectOpenErrorKind k) {
  switch (k) {
    case InspectOpenErrorKind::Unreadable:
      return "Unreadable";
    case InspectOpenErrorKind::PasswordRequired:
      return "PasswordRequired";
    case InspectOpenErrorKind::WrongPassword:
      return "WrongPassword";
    case InspectOpenErrorKind::UnsupportedEncryption:
      return "UnsupportedEncryption";
  }
  return "Unreadable";
}

// Computes a page's displayed size from its media box m, crop box c, user unit u and quarter turns
// r; the index is zero-based. Media [0 0 612 792] with crop [50 50 400 700], unit 1 and r = 1 is
// 350 by 650 before rotation, and so gives 650 by 350, rotation 90, with the box still 50, 50,
// 400, 700.
InspectPage inspect_page_from(const std::array<double, 4>& m, const std::array<double, 4>& c,
                              float u, uint8_t r, size_t index) {
  double x0 = nan_max(c[0], m[0]), x1 = nan_min(c[2], m[2]);
  // Boxes that do not overlap would give a negative width; this collapses them to zero width,
  // which the size test below treats as empty.
  x1 = nan_max(x1, x0);
  double y0 = nan_max(c[1], m[1]), y1 = nan_min(c[3], m[3]);
  y1 = nan_max(y1, y0);
  double w = x1 - x0, h = y1 - y0;
  // This is 2 to the power of -12. A side no longer than that makes the page count as empty and
  // take US Letter size, which is still scaled by the user unit.
  const float tiny = 0.000244140625f;
  float wf, hf;
  if (std::fabs(static_cast<float>(w)) <= tiny || std::fabs(static_cast<float>(h)) <= tiny) {
    wf = 612;
    hf = 792;
  } else {
    // The smallest side that comes to at least 1 after scaling. With u = 2 it is 0.5, so a side of
    // 0.25 becomes 0.5 and ends as 1. The nextafter step makes up for a reciprocal that was
    // rounded down. With u = 0 it is infinite, and the final check catches the result.
    float mm = 1.0f / u;
    if (mm * u < 1.0f && std::isfinite(mm)) mm = std::nextafter(mm, INFINITY);
    wf = static_cast<float>(nan_max(w, mm));
    hf = static_cast<float>(nan_max(h, mm));
  }
  wf *= u;
  hf *= u;
  // An odd number of quarter turns exchanges width and height.
  if (r == 1 || r == 3) std::swap(wf, hf);
  InspectPage p;
  // The last resort is plain 612 by 792, neither scaled nor swapped, so callers get a finite size
  // of at least 1 on each side.
  if (!std::isfinite(wf) || !std::isfinite(hf) || !(wf >= 1) || !(hf >= 1)) {
    p.size = {612, 792};
  } else {
    p.size = {wf, hf};
  }
  // The box stays in the page's own coordinates, without the user unit or the rotation.
  p.box = {static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1),
           static_cast<float>(y1)};
  p.rotation = static_cast<uint16_t>(90 * (r & 3));
  p.label = std::to_string(index + 1);
  return p;
}

namespace {

// What the syntax layer's open gives every inspection: the report's first fields, the page list,
// whether the cross-reference data was repaired, and the document itself.
struct OpenedBase {
  InspectReport base;
  bool repaired = false;
  std::shared_ptr<const syntax::PdfDocument> document;
};

// `records`: what the syntax layer's page records hold; only a caller that keeps the document
// needs them whole.
std::variant<OpenedBase, InspectOpenError> open_base(std::shared_ptr<syntax::FileBytes> file,
                                                     size_t file_size,
                                                     const std::optional<std::string>& password,
                                                     syntax::PdfPageRecords records) {
  auto fail = [](InspectOpenErrorKind k, std::string message = {}) {
    return InspectOpenError{k, std::move(message)};
  };
  OpenedBase out;
  std::optional<syntax::PdfOpenResult> opened;
  try {
    // Kept in a local because the view passed below points into it during the call. No password
    // and an empty one look alike to the parser.
    std::string pw = password.value_or(std::string());
    opened = syntax::syntax_open_document_with(
        std::move(file), syntax::ByteView(reinterpret_cast<const uint8_t*>(pw.data()), pw.size()),
        records);
  } catch (...) {
    return fail(
        InspectOpenErrorKind::Unreadable,
        fmt::format("the parser crashed: {}", caught_failure_text(std::current_exception())));
  }
  if (!opened->doc) {
    // A result without a document is taken to carry an error, which is read without a test.
    const syntax::PdfLoadError& e = *opened->error;
    if (e.kind == syntax::PdfLoadError::Decryption) {
      // The parser reports the same error in both cases; whether the caller gave a password
      // decides between "wrong" and "required". An empty password counts as given.
      if (e.decryption == syntax::PdfDecryptionError::PasswordProtected)
        return fail(password ? InspectOpenErrorKind::WrongPassword
                             : InspectOpenErrorKind::PasswordRequired);
      return fail(InspectOpenErrorKind::UnsupportedEncryption,
                  fmt::format("encryption not supported: {}", decryption_name(e.decryption)));
    }
    return fail(InspectOpenErrorKind::Unreadable,
                "no readable page tree or cross-reference data was found");
  }
  syntax::PdfDocument& doc = *opened->doc;
  // The version from the cross-reference data is preferred when it is a known code; otherwise the
  // header's is used.
  uint8_t v = doc.xref && doc.xref->version <= 8 ? doc.xref->version : doc.header_version;
  out.base.version = version_text(v);
  out.base.file_size = file_size;
  try {
    out.base.pages.reserve(doc.pages.size());
    for (size_t i = 0; i < doc.pages.size(); ++i) {
      const syntax::PdfPage& p = doc.pages[i];
      out.base.pages.push_back(
          inspect_page_from(p.media_box, p.crop_box, p.user_unit, p.rotation, i));
    }
  } catch (...) {
    return fail(InspectOpenErrorKind::Unreadable,
                fmt::format("the page tree could not be read: {}",
                            caught_failure_text(std::current_exception())));
  }
  // Read before the next line moves the document away.
  out.repaired = doc.repaired;
  out.document = std::make_shared<const syntax::PdfDocument>(std::move(doc));
  return out;
}

const char* const kNoPages = "the document has no pages";

}  // namespace

std::variant<InspectPages, InspectOpenError> inspect_document_pages(
    std::shared_ptr<syntax::FileBytes> file, const std::optional<std::string>& password) {
  // The size is taken here because the file is moved into open_base below.
  const size_t size = file ? file->view().size() : 0;
  // A missing file is opened as zero bytes, so it takes the same route as other input.
  if (!file) file = syntax::FileBytes::borrow(syntax::ByteView());
  auto opened = open_base(std::move(file), size, password, syntax::PdfPageRecords::Full);
  if (auto* e = std::get_if<InspectOpenError>(&opened)) return std::move(*e);
  OpenedBase& o = std::get<OpenedBase>(opened);
  if (o.base.pages.empty()) return InspectOpenError{InspectOpenErrorKind::Unreadable, kNoPages};
  return InspectPages{std::move(o.base.pages), std::move(o.document)};
}

// The choice limits the roads: Loader skips the object layer, Cos rules out the loader, and
// otherwise both are available. The road that supplied the structure is reported in out.road, next
// to the result.
InspectOutcome inspect_document_via(InspectBytes bytes, const std::optional<std::string>& password,
                                    InspectRoadChoice choice) {
  InspectOutcome out;
  auto fail = [&](InspectOpenErrorKind k, std::string message = {}) {
    out.result = InspectOpenError{k, std::move(message)};
    return std::move(out);
  };
  if (!bytes) bytes = std::make_shared<const std::vector<uint8_t>>();
  InspectReport base;
  bool repaired = false;
  {
    // Only page geometry is asked for, and the parsed document is released at the end of this
    // block, before a road opens the same bytes again. The borrowed view is valid because bytes
    // lives until the function returns.
    auto opened =
        open_base(syntax::FileBytes::borrow(syntax::ByteView(bytes->data(), bytes->size())),
                  bytes->size(), password, syntax::PdfPageRecords::Geometry);
    if (auto* e = std::get_if<InspectOpenError>(&opened)) {
      out.result = std::move(*e);
      return out;
    }
    base = std::move(std::get<OpenedBase>(opened).base);
    repaired = std::get<OpenedBase>(opened).repaired;
  }

  std::optional<InspectReport> structure;
  // The pages a structure report starts with, lent to the road that reads it.
  std::vector<InspectPage> start = std::move(base.pages);
  std::vector<std::string> repairs;
  std::string unread;
  if (choice != InspectRoadChoice::Loader) {
    structure = cos_road(bytes, password, start, repairs, unread);
    if (structure) out.road = InspectRoad::Cos;
  }
  // A document the object layer had to repair is read by the loader when it can; when it cannot,
  // the repaired document is inspected rather than none.
  if ((!structure || !repairs.empty()) && choice != InspectRoadChoice::Cos) {
    // The object layer's report still holds the page list and is kept as a fallback, so the loader
    // starts from a copy with fresh labels.
    if (structure) {
      start = structure->pages;
      reset_labels(start);
    }
    auto r = loader_road(bytes, password, start);
    // A loader report replaces the object layer's. If the loader fails, its note is added only
    // when there is no other report, since otherwise the structure was read after all.
    if (auto* rep = std::get_if<InspectReport>(&r)) {
      structure = std::move(*rep);
      out.road = InspectRoad::Loader;
    } else if (!structure) {
      base.notes.push_back(std::move(std::get<std::string>(r)));
    }
  }
  if (structure) {
    // A road fills in pages and structure but not these two fields, so they are carried over
    // before its report replaces the base.
    structure->version = base.version;
    structure->file_size = base.file_size;
    base = std::move(*structure);
  } else {
    // Every failed road gave the list back, so start is whole again here.
    base.pages = std::move(start);
  }
  if (base.pages.empty()) return fail(InspectOpenErrorKind::Unreadable, kNoPages);
  // The notes are added after the base may have been replaced, which would have discarded them.
  for (const std::string& r : repairs) base.notes.push_back("Repaired: " + r);
  // Limits (nesting, sizes) stop a read at once; what they left out is said.
  if (!unread.empty())
    base.notes.push_back("Some objects could not be read and what refers to them is left out (" +
                         unread + ").");
  if (repaired)
    base.notes.push_back(
        "This file's last update has no link (/Prev) to its earlier revisions; its pages were "
        "found by rebuilding the cross-reference data.");
  out.result = std::move(base);
  return out;
}

// The usual entry point: picks the road automatically and drops the record of which one was used.
std::variant<InspectReport, InspectOpenError> inspect_document(
    InspectBytes bytes, const std::optional<std::string>& password) {
  return inspect_document_via(std::move(bytes), password, InspectRoadChoice::Auto).result;
}

}  // namespace folaria::inspect
