/*
 * Turns a byte buffer into a LoaderDocument, finding the index through startxref or, failing that,
 * by scanning the bytes for object headers. `read` drives the helpers, which share the
 * LoaderReader and its buffer view, offsets and document. The view is cut at "%PDF-" before
 * anything else looks at it, so positions count from there. Index and trailer must be in
 * `reader.document` before objects are loaded, and stream lengths can be repaired only once the
 * objects are in the table.
 */
#include "pdf/loader/reader.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "pdf/loader/decrypt.h"
#include "pdf/loader/load.h"
#include "pdf/loader/parser.h"
#include "pdf/loader/xref.h"

namespace folaria::loader {

namespace {

// `kParse` reports a bad header or an unusable highest object number, `kXref` an index offset that
// is absent or outside the buffer.
const LoaderError kParse = LoaderError::of(LoaderErrorKind::ParseFailed);
const LoaderError kXref = LoaderError::of(LoaderErrorKind::XrefParseFailed);

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Steps 2 and 3: the header line, the comment lines after it and the binary mark.
LoaderStatus read_header(LoaderReader& reader, std::string& version) {
  std::string_view v = reader.buffer;
  if (!loader_take(v, "%PDF-")) return kParse;
  size_t k = 0;
  while (k < v.size() && (is_digit(v[k]) || v[k] == '.')) ++k;
  // Takes digits and dots only, and may be empty: "1.7abc" gives "1.7", and the rest of the line
  // is an error only in strict mode.
  version = std::string(v.substr(0, k));
  v.remove_prefix(k);
  size_t junk = 0;
  while (junk < v.size() && v[junk] != '\r' && v[junk] != '\n') ++junk;
  if (reader.strict && junk != 0) return kParse;
  v.remove_prefix(junk);
  if (!loader_parse_eol(v)) return kParse;
  while (loader_parse_comment(v)) {
  }

  const std::string_view all = reader.buffer;
  const size_t lf = all.find('\n');
  // The mark is looked for right after the first LF of the buffer, and only on a line that starts
  // with '%'.
  if (lf != std::string_view::npos && lf + 1 < all.size() && all[lf + 1] == '%') {
    std::string_view line = all.substr(lf + 2);
    size_t n = 0;
    while (n < line.size() && line[n] != '\r' && line[n] != '\n') ++n;
    if (n < line.size()) {
      const std::string_view mark = line.substr(0, n);
      // One byte below 0x80 makes the line an ordinary comment, and the mark is left unset.
      if (std::all_of(mark.begin(), mark.end(),
                      [](char c) { return static_cast<uint8_t>(c) >= 0x80; }))
        reader.document.binary_mark = std::string(mark);
    }
  }
  return LoaderOk{};
}

// Step 4: the offset after "startxref" near the last "%%EOF"; none when it is not usable.
std::optional<uint64_t> find_startxref(std::string_view view) {
  const size_t tail_from = view.size() > 512 ? view.size() - 512 : 0;
  const std::string_view tail = view.substr(tail_from);
  const size_t eof_rel = tail.rfind("%%EOF");
  if (eof_rel == std::string_view::npos) return std::nullopt;
  const size_t eof = tail_from + eof_rel;
  // Keeps `eof - back` from wrapping below zero for the largest step of 25.
  if (eof < 26) return std::nullopt;
  // Tries the closest position first. In "startxref", LF, "1234", LF, "%%EOF" the keyword lies 9 +
  // 1 + 4 + 1 = 15 bytes before the marker. Once the keyword is found, any flaw after it gives up
  // at once, and the caller turns to the rebuild.
  for (size_t back = 9; back <= 25; ++back) {
    const size_t at = eof - back;
    if (view.substr(at, 9) != "startxref") continue;
    std::string_view s = view.substr(at + 9);
    loader_take(s, " ");
    if (!loader_parse_eol(s)) return std::nullopt;
    while (loader_take(s, " ")) {
    }
    auto v = loader_parse_integer(s);
    if (!v) return std::nullopt;
    while (loader_take(s, " ")) {
    }
    if (!loader_parse_eol(s)) return std::nullopt;
    if (!loader_starts_with(s, "%%EOF")) return std::nullopt;
    if (*v < 0 || static_cast<uint64_t>(*v) > view.size()) return std::nullopt;
    return static_cast<uint64_t>(*v);
  }
  return std::nullopt;
}

// Step 5: the chain of sections from the startxref offset.
LoaderResult<LoaderXrefSection> read_chain(LoaderReader& reader, uint64_t offset) {
  auto newest = loader_read_xref_section(reader, offset);
  if (!newest) return newest.error();
  LoaderXrefSection main = std::move(*newest);
  // Taken out rather than read, so the finished document's trailer does not carry a link to an
  // older section.
  std::optional<LoaderObject> prev = main.trailer.remove("Prev");
  std::set<int64_t> visited;
  bool first_pass = true;
  while (prev && prev->as_int()) {
    const int64_t at = *prev->as_int();
    // A /Prev seen before ends the chain without an error, keeping what was merged. The starting
    // offset is not recorded, so a section pointing to itself is read once more before the loop
    // stops.
    if (!visited.insert(at).second) break;
    if (at < 0 || static_cast<uint64_t>(at) > reader.buffer.size()) return kXref;
    auto older = loader_read_xref_section(reader, static_cast<uint64_t>(at));
    if (!older) return older.error();
    main.xref.merge_older(older->xref);
    if (first_pass) {
      first_pass = false;
      if (std::optional<LoaderObject> stm = main.trailer.remove("XRefStm")) {
        if (const int64_t* s = stm->as_int()) {
          if (*s < 0 || static_cast<uint64_t>(*s) > reader.buffer.size()) return kXref;
          auto hybrid = loader_read_xref_section(reader, static_cast<uint64_t>(*s));
          if (!hybrid) return hybrid.error();
          main.xref.merge_older(hybrid->xref);
        }
      }
    }
    const LoaderObject* p = older->trailer.find("Prev");
    if (!p) break;
    // Copied, because `p` points into `older`, which ends with this pass.
    prev = *p;
  }
  return main;
}

// Step 6: the index rebuilt from object headers, with a trailer that names a listed catalogue.
std::optional<LoaderXrefSection> rebuild(const LoaderReader& reader) {
  const std::string_view v = reader.buffer;
  struct Record {
    uint64_t pos;
    LoaderObjectId id;
  };
  std::vector<Record> records;
  bool line_start = true;
  size_t i = 0;
  while (i < v.size() && records.size() < 1000000) {
    const char c = v[i];
    // A header counts only as the first thing on a line, after spaces or tabs at most. The flag
    // drops after the first digit, so "12 0 obj" is not found a second time as "2 0 obj".
    if (line_start && is_digit(c)) {
      if (auto id = loader_match_object_header(v.substr(i)))
        if (id->number <= 1000000) records.push_back({i, *id});
    }
    // Stream data is jumped over so that bytes in it that look like an object header do not enter
    // the index. The check for "end" keeps the tail of "endstream" from being taken for the start
    // of a stream.
    if (c == 's' && v.compare(i, 6, "stream") == 0 &&
        !(i >= 3 && v.compare(i - 3, 3, "end") == 0) && i + 6 < v.size() &&
        (v[i + 6] == '\r' || v[i + 6] == '\n')) {
      const size_t es = v.find("endstream", i + 6);
      if (es != std::string_view::npos) {
        i = es + 9;
        line_start = false;
        continue;
      }
      // Without an "endstream" the length has to come from the dictionary, sought between the last
      // "obj" and the keyword.
      const size_t obj = v.rfind("obj", i);
      std::optional<uint64_t> len;
      if (obj != std::string_view::npos) {
        const std::string_view between = v.substr(obj, i - obj);
        const size_t l = between.find("/Length");
        if (l != std::string_view::npos) {
          std::string_view s = between.substr(l + 7);
          while (!s.empty() && loader_is_white(static_cast<uint8_t>(s[0]))) s.remove_prefix(1);
          size_t n = 0;
          uint64_t val = 0;
          // Ten digits at most, so the value cannot overflow.
          while (n < s.size() && n < 10 && is_digit(s[n]))
            val = val * 10 + static_cast<uint64_t>(s[n++] - '0');
          if (n > 0) len = val;
        }
      }
      if (len) {
        // CR LF counts as two bytes: a keyword at 1000 with /Length 50 resumes the scan at 1000 +
        // 6 + 2 + 50 = 1058. A target past the end is ignored and the scan goes on byte by byte.
        const size_t eol = (v[i + 6] == '\r' && i + 7 < v.size() && v[i + 7] == '\n') ? 2 : 1;
        const uint64_t to = i + 6 + eol + *len;
        if (to <= v.size()) {
          i = static_cast<size_t>(to);
          line_start = false;
          continue;
        }
      }
    }
    if (c == '\r' || c == '\n') {
      line_start = true;
    } else if (c != '\t' && c != ' ') {
      line_start = false;
    }
    ++i;
  }
  LoaderXref table;
  uint32_t highest = 0;
  for (const Record& r : records) {
    // Records are in file order, so the last definition of a number wins, as appended updates
    // require: object 5 at 100 and again at 900 is listed at 900.
    table.entries[r.id.number] = LoaderXrefInFile{static_cast<uint32_t>(r.pos), r.id.generation};
    highest = std::max(highest, r.id.number);
  }
  table.size = records.empty() ? 1 : highest + 1;

  std::optional<LoaderDictionary> chosen;
  bool catalog_found = false;
  uint64_t catalog_at = 0;
  // The first dictionary whose /Root is listed is kept as a fallback, and a later one replaces it
  // only if its /Root is the catalogue. True ends the loop that offered it.
  auto consider = [&](LoaderDictionary d) {
    if (!loader_trailer_root_listed(table, d)) return false;
    const bool catalog = loader_trailer_root_is_catalog(table, reader, d);
    if (!chosen || catalog) chosen = std::move(d);
    return catalog;
  };
  size_t from = v.size();
  // Goes backwards from the end, so the newest trailers are tried first, sixteen at most.
  for (int seen = 0; seen < 16 && from > 0; ++seen) {
    const size_t at = v.rfind("trailer", from - 1);
    if (at == std::string_view::npos) break;
    from = at;
    std::string_view s = v.substr(at + 7);
    while (!s.empty() && loader_is_white(static_cast<uint8_t>(s[0]))) s.remove_prefix(1);
    LoaderParseLimits limits;
    auto d = loader_parse_dictionary(s, limits);
    if (!d) continue;
    if (consider(std::move(*d))) {
      catalog_found = true;
      catalog_at = at;
      break;
    }
  }
  for (const auto& [n, e] : table.entries) {
    const uint64_t pos = std::get<LoaderXrefInFile>(e).offset;
    // With a good trailer in hand, only a cross-reference stream written after it can be newer and
    // take its place.
    if (catalog_found && pos <= catalog_at) continue;
    const size_t open = v.substr(static_cast<size_t>(pos), 32 + 2).find("<<");
    if (open == std::string_view::npos) continue;
    const size_t dict_at = static_cast<size_t>(pos) + open;
    if (v.substr(dict_at, 4096).find("/XRef") == std::string_view::npos) continue;
    std::string_view s = v.substr(dict_at);
    LoaderParseLimits limits;
    auto d = loader_parse_dictionary(s, limits);
    if (!d) continue;
    if (consider(std::move(*d))) break;
  }
  if (!chosen) return std::nullopt;
  return LoaderXrefSection{std::move(table), std::move(*chosen)};
}

// Step 10: the content of streams whose /Length the object loader could not settle.
void repair_lengths(LoaderReader& reader, const std::vector<LoaderObjectId>& ids) {
  LoaderObjectTable& table = reader.document.objects;
  for (const LoaderObjectId& id : ids) {
    auto it = table.find(id);
    if (it == table.end()) continue;
    auto d = loader_dereference(table, it->second);
    if (!d || !d->object->as_stream()) continue;
    // The cast is needed because `loader_dereference` hands out a const object, while content and
    // /Length are changed in place.
    LoaderStream* st = const_cast<LoaderObject*>(d->object)->as_stream();
    const LoaderObject* l = st->dictionary.find("Length");
    if (!l) continue;
    auto lv = loader_dereference(table, *l);
    if (!lv) continue;
    int64_t len = 0;
    if (const int64_t* i = lv->object->as_int()) {
      len = *i;
    } else if (const float* f = lv->object->as_real()) {
      const double x = *f;
      // A real length must be a whole number that fits int64_t, or the conversion would be
      // undefined: 12.0 becomes 12, 12.5 leaves the stream as it was.
      if (!std::isfinite(x) || x != std::floor(x) || x < -9223372036854775808.0 ||
          x >= 9223372036854775808.0)
        continue;
      len = static_cast<int64_t>(x);
    } else {
      continue;
    }
    if (!st->start_position || len < 0) continue;
    uint64_t end = 0;
    // Checks the sum for overflow before comparing it, since a huge length could wrap to a small
    // end.
    if (__builtin_add_overflow(*st->start_position, static_cast<uint64_t>(len), &end) ||
        end > reader.buffer.size())
      continue;
    st->content = std::string(
        reader.buffer.substr(static_cast<size_t>(*st->start_position), static_cast<size_t>(len)));
    // Replaces even an indirect /Length with the plain number, so dictionary and content agree.
    st->dictionary.insert("Length", LoaderObject::integer(len));
  }
}

LoaderResult<LoaderDocument> read(LoaderReader& reader, const LoaderObjectFilter* filter) {
  const size_t header = reader.buffer.find("%PDF-");
  if (header != std::string_view::npos) reader.buffer.remove_prefix(header);
  std::string version;
  if (auto h = read_header(reader, version); !h) return h.error();

  std::optional<LoaderXrefSection> found;
  // Holds the reason the regular index failed; it is returned if the rebuild is not allowed or
  // finds no trailer, so the caller sees the first cause.
  LoaderError pending = kXref;
  if (auto start = find_startxref(reader.buffer)) {
    const uint64_t adjusted = loader_adjust_xref_offset(reader, *start);
    reader.document.xref_start = adjusted;
    auto chain = read_chain(reader, adjusted);
    if (chain) {
      found = std::move(*chain);
      uint32_t size = 1;
      if (!found->xref.entries.empty()) {
        const uint32_t top = found->xref.entries.rbegin()->first;
        // `top + 1` would wrap to 0 here, and the highest object number derived from it would be
        // wrong.
        if (top == UINT32_MAX) return kParse;
        size = top + 1;
      }
      found->xref.size = size;
    } else {
      pending = chain.error();
    }
  }
  if (!found) {
    // Rebuilt entries store 32-bit offsets, so a buffer of 4 GiB or more cannot be indexed that
    // way.
    if (reader.strict || reader.buffer.size() >= 4294967296ull) return pending;
    found = rebuild(reader);
    if (!found) return pending;
    // Clears the offset a failed chain may have left behind.
    reader.document.xref_start = 0;
  }
  LoaderDocument& doc = reader.document;
  doc.xref = std::move(found->xref);
  doc.version = version;
  doc.highest_object_number = doc.xref.size - 1;
  doc.trailer = std::move(found->trailer);
  for (const auto& [n, e] : doc.xref.entries)
    if (const auto* f = std::get_if<LoaderXrefInFile>(&e)) reader.offsets.push_back(f->offset);
  // `unique` drops only neighbouring duplicates, hence the sort before it.
  std::sort(reader.offsets.begin(), reader.offsets.end());
  reader.offsets.erase(std::unique(reader.offsets.begin(), reader.offsets.end()),
                       reader.offsets.end());

  if (doc.trailer.contains("Encrypt")) {
    if (auto s = loader_security_setup(reader); !s) return s.error();
  } else {
    std::vector<LoaderObjectId> unsettled;
    if (auto s = loader_load_objects(reader, filter, unsettled); !s) return s.error();
    repair_lengths(reader, unsettled);
  }
  if (!doc.objects.empty())
    doc.highest_object_number =
        std::max(doc.highest_object_number, doc.objects.rbegin()->first.number);
  // `doc` is a reference into the reader, so without the move the whole document would be copied.
  // The reader's own document is spent afterwards.
  return std::move(doc);
}

}  // namespace

// Drops the password and the reader's security state whether `read` gave a document or an error,
// so a reader cannot be used again for an encrypted file without setting the password anew.
LoaderResult<LoaderDocument> loader_read_document(LoaderReader& reader,
                                                  const LoaderObjectFilter* filter) {
  LoaderResult<LoaderDocument> r = read(reader, filter);
  reader.password.reset();
  reader.security.reset();
  return r;
}

}  // namespace folaria::loader
