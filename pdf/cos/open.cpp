#include "pdf/cos/open.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "pdf/cos/chain.h"
#include "pdf/cos/security.h"
#include "pdf/cos/store.h"

namespace folaria::cos {

namespace {

CosByteView pat(std::string_view s) {
  return CosByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

bool digits_only(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string trim_white(std::string s) {
  auto white = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && white(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && white(s[i])) ++i;
  return s.substr(i);
}

bool catalog_like(const CosDictionary& d) {
  const CosObject* t = cos_dict_get(d, "Type");
  return (t && t->is_name("Catalog")) || cos_dict_get(d, "Pages");
}

// The /Root dictionary when it resolves to one; an error or another value is none.
CosObjectRef resolve_root(const CosDocument& doc, const CosDictionary& trailer) {
  const CosObject* root = cos_dict_get(trailer, "Root");
  if (!root || !root->as_ref()) return nullptr;
  auto r = cos_resolve_reference(doc, root->as_ref()->number, root->as_ref()->generation);
  if (!r || !(*r)->as_dict()) return nullptr;
  return *r;
}

bool index_holds_something(const CosXref& x) { return x.is_map ? !x.map->empty() : x.has_entries; }

std::optional<CosError> empty_object_cache(CosDocument& doc) {
  CosLockHold hold(*doc.object_cache);
  if (hold.poisoned()) return CosError::simple(CosErrorKind::LockPoisoned);
  hold.value().entries.clear();
  hold.value().total_cost = 0;
  return std::nullopt;
}

void install_map(CosDocument& doc, const CosXrefMap& m) {
  auto x = std::make_shared<CosXref>();
  x->is_map = true;
  x->map = std::make_shared<const CosXrefMap>(m);
  doc.xref = std::move(x);
}

// Step 4: objects the index leaves out but the file holds, found by their headers.
void check_index(CosDocument& doc) {
  CosByteView bytes = doc.file();
  const CosXref& xref = *doc.xref;
  auto e0 = cos_xref_lookup(xref, 0, bytes);
  bool suspect_missing = false;
  for (const auto& s : *doc.suspects)
    if (!cos_xref_lookup(xref, s.number, bytes)) {
      suspect_missing = true;
      break;
    }
  const bool zero_in_use = e0 && e0->kind == CosXrefEntryKind::InUse;
  if (!suspect_missing && !zero_in_use) return;
  auto h = std::make_shared<CosHeaderMap>();
  for (const auto& hd : cos_scan_object_headers(bytes))
    (*h)[hd.number] = {hd.offset, hd.generation};
  doc.header_map = h;
  CosXrefMap x;
  if (xref.is_map) {
    x = *xref.map;
  } else {
    std::vector<uint32_t> numbers;
    for (const auto& r : xref.revisions) {
      cos_xref_section_numbers(r.main, numbers);
      if (r.hybrid) cos_xref_section_numbers(*r.hybrid, numbers);
    }
    for (uint32_t n : numbers)
      if (!x.count(n))
        if (auto e = cos_xref_lookup(xref, n, bytes)) x.emplace(n, *e);
  }
  std::set<uint32_t> s1, s2;
  if (zero_in_use) {
    for (const auto& v : *doc.visited) {
      if (v.is_stream) continue;
      uint64_t at = v.offset;
      if (v.retried_relative_to_header)
        at = at > UINT64_MAX - doc.header_offset ? UINT64_MAX : at + doc.header_offset;
      CosParser p{bytes, std::min<uint64_t>(at, bytes.size()), 0};
      if (!cos_match_keyword(p, "xref")) continue;
      auto a = cos_parse_object(p, 0);
      if (!a || !a->as_int()) continue;
      auto b = cos_parse_object(p, 0);
      if (!b || !b->as_int() || *a->as_int() != 0) continue;
      const int64_t count = *b->as_int();
      cos_skip(p);
      auto off = cos_parse_unsigned(cos_read_token(p));
      cos_skip(p);
      cos_read_token(p);
      cos_skip(p);
      std::string_view kw = cos_read_token(p);
      if (!off || *off == 0 || kw != "n") continue;
      if (count >= 1 && count <= 4294967295ll) s1.insert(static_cast<uint32_t>(count));
    }
  }
  for (const auto& s : *doc.suspects) s2.insert(s.number);
  uint64_t k = 0;
  for (const auto& [n, og] : *h) {
    if (n == 0 || x.count(n) || (!s1.count(n) && !s2.count(n))) continue;
    CosXrefEntry e;
    e.kind = CosXrefEntryKind::InUse;
    e.value = og.first;
    e.generation = og.second;
    x.emplace(n, e);
    ++k;
  }
  if (k == 0) return;
  doc.warnings->push_back(fmt::format(
      "the cross-reference data leaves out {} objects the file contains; located them by their "
      "object headers",
      k));
  install_map(doc, x);
}

std::vector<uint64_t> find_all(CosByteView bytes, std::string_view what) {
  std::vector<uint64_t> out;
  auto at = cos_find_bytes(bytes, pat(what), 0, bytes.size());
  while (at) {
    out.push_back(*at);
    at = cos_find_bytes(bytes, pat(what), *at + 1, bytes.size());
  }
  return out;
}

struct Candidate {
  CosTrailerRank rank;
  CosDictionary dict;
};

void consider(std::optional<Candidate>& best, const CosDocument& doc, uint64_t pos,
              const CosDictionary& d) {
  auto r = cos_rank_trailer_candidate(doc, pos, d);
  if (!r) return;
  if (!best || r->rank > best->rank.rank ||
      (r->rank == best->rank.rank && r->position > best->rank.position))
    best = Candidate{*r, d};
}

// Trailer dictionaries after "trailer", in file order.
std::vector<std::pair<uint64_t, CosDictionary>> trailer_dicts(CosByteView bytes) {
  std::vector<std::pair<uint64_t, CosDictionary>> out;
  auto t = cos_find_bytes(bytes, pat("trailer"), 0, bytes.size());
  while (t) {
    CosParser p{bytes, std::min<uint64_t>(*t + 7, bytes.size()), 0};
    auto o = cos_parse_object(p, 0);
    if (o && o->as_dict()) out.emplace_back(*t, std::move(*o->as_dict()));
    t = cos_find_bytes(bytes, pat("trailer"), *t + 7, bytes.size());
  }
  return out;
}

std::optional<CosDictionary> xref_stream_dict(const CosDocument& doc, uint64_t o) {
  auto r = cos_read_indirect_object(doc.file(), &doc.bytes, o, cos_no_length_resolver(),
                                    doc.endstream_index.get());
  if (!r || !r->object.as_stream()) return std::nullopt;
  const CosDictionary& d = r->object.as_stream()->dictionary;
  const CosObject* t = cos_dict_get(d, "Type");
  if (!t || !t->is_name("XRef")) return std::nullopt;
  return d;
}

// Before the object-stream pass of a rebuild, an encrypted file needs its handler, or every
// compressed object is lost: trailers and cross-reference stream dictionaries are not encrypted,
// so the newest of them that names /Encrypt sets security up.
std::optional<CosError> early_security(CosDocument& doc,
                                       const std::vector<uint64_t>& stream_candidates,
                                       const std::optional<std::string>& password) {
  if (doc.security) return std::nullopt;
  CosByteView bytes = doc.file();
  std::optional<std::pair<uint64_t, CosDictionary>> newest;
  for (auto& [pos, d] : trailer_dicts(bytes))
    if (cos_dict_get(d, "Encrypt")) newest.emplace(pos, std::move(d));
  for (uint64_t o : stream_candidates) {
    if (newest && o < newest->first) continue;
    auto d = xref_stream_dict(doc, o);
    if (d && cos_dict_get(*d, "Encrypt")) newest.emplace(o, std::move(*d));
  }
  if (!newest) return std::nullopt;
  CosDictionary saved = doc.trailer;
  const size_t warnings_before = doc.warnings->size();
  doc.trailer = newest->second;
  cos_clean_trailer(doc.trailer);
  CosObject encrypt = *cos_dict_get(doc.trailer, "Encrypt");
  auto err = cos_security_open(doc, encrypt, password);
  // The final set-up on the chosen trailer reports again; nothing is said twice.
  doc.warnings->resize(warnings_before);
  doc.trailer = std::move(saved);
  return err;
}

std::optional<CosError> rebuild(CosDocument& doc, const std::optional<std::string>& password) {
  CosByteView bytes = doc.file();
  const std::vector<CosObjectHeader> headers = cos_scan_object_headers(bytes);
  const std::vector<uint64_t> xref_marks = find_all(bytes, "/XRef");
  CosXrefMap r;
  std::vector<uint32_t> order;
  std::vector<uint64_t> stream_candidates;
  for (const auto& h : headers) {
    CosXrefEntry e;
    e.kind = CosXrefEntryKind::InUse;
    e.value = h.offset;
    e.generation = h.generation;
    r[h.number] = e;
    order.push_back(h.number);
    auto it = std::lower_bound(xref_marks.begin(), xref_marks.end(), h.body_start);
    if (it != xref_marks.end() && *it + 5 <= std::min<uint64_t>(bytes.size(), h.body_start + 1024))
      stream_candidates.push_back(h.offset);
  }
  if (r.empty()) return CosError::syntax("no objects found", 0);
  install_map(doc, r);
  if (auto e = empty_object_cache(doc)) return e;
  if (auto e = early_security(doc, stream_candidates, password)) return e;
  for (uint32_t n : order) {
    auto o = cos_load_object(doc, n);
    if (!o || !(*o)->as_stream()) continue;
    const CosObject* t = cos_dict_get((*o)->as_stream()->dictionary, "Type");
    if (!t || !t->is_name("ObjStm")) continue;
    auto os = cos_load_object_stream(doc, n);
    if (!os) continue;
    const auto& table = (*os)->table;
    for (size_t i = 0; i < table.size(); ++i) {
      if (!table[i].valid || r.count(table[i].number)) continue;
      CosXrefEntry e;
      e.kind = CosXrefEntryKind::Compressed;
      e.object_stream = n;
      e.value = i;
      r[table[i].number] = e;
    }
  }
  install_map(doc, r);
  if (auto e = empty_object_cache(doc)) return e;
  std::optional<Candidate> best;
  for (const auto& [pos, d] : trailer_dicts(bytes)) consider(best, doc, pos, d);
  for (uint64_t o : stream_candidates) {
    if (best && best->rank.rank == 1 && o < best->rank.position) continue;
    if (auto d = xref_stream_dict(doc, o)) consider(best, doc, o, *d);
  }
  CosDictionary trailer;
  if (best) {
    trailer = std::move(best->dict);
  } else {
    bool found = false;
    for (uint32_t n : cos_in_use_object_numbers(*doc.xref, bytes)) {
      auto o = cos_load_object(doc, n);
      if (!o || !(*o)->as_dict()) continue;
      const CosObject* t = cos_dict_get(*(*o)->as_dict(), "Type");
      if (!t || !t->is_name("Catalog")) continue;
      cos_dict_insert(trailer, "Root", CosObject(CosReference{n, cos_object_generation(doc, n)}));
      found = true;
      break;
    }
    if (!found) return CosError::syntax("no document catalog found", 0);
  }
  cos_clean_trailer(trailer);
  doc.trailer = std::move(trailer);
  doc.visited = std::make_shared<const std::vector<CosXrefVisit>>();
  doc.warnings->push_back(
      fmt::format("rebuilt cross-reference index from {} object headers", r.size()));
  return std::nullopt;
}

bool two_startxrefs(CosByteView bytes) {
  auto q = cos_find_bytes(bytes, pat("startxref"), 0, bytes.size());
  return q && cos_find_bytes(bytes, pat("startxref"), *q + 9, bytes.size());
}

}  // namespace

std::vector<CosObjectHeader> cos_scan_object_headers(CosByteView b) {
  std::vector<CosObjectHeader> out;
  const uint64_t n = b.size();
  uint64_t p = 0;
  while (p < n) {
    const uint8_t c = b[p];
    if (c < '0' || c > '9' || (p > 0 && !(cos_is_white(b[p - 1]) || b[p - 1] == '>'))) {
      ++p;
      continue;
    }
    CosParser q{b, p, 0};
    std::string_view t1 = cos_read_token(q);
    // Skip white space and comments between the two numbers.
    cos_skip(q);
    std::string_view t2 = cos_read_token(q);
    if (!digits_only(t1) || !digits_only(t2) || !cos_match_keyword(q, "obj")) {
      ++p;
      continue;
    }
    auto num = cos_parse_unsigned(t1);
    if (num && *num <= 0xFFFFFFFFu) {
      auto gen = cos_parse_unsigned(t2);
      CosObjectHeader h;
      h.offset = p;
      h.number = static_cast<uint32_t>(*num);
      h.generation = gen && *gen <= 65535 ? static_cast<uint16_t>(*gen) : 0;
      h.body_start = q.position;
      out.push_back(h);
    }
    p = q.position;
  }
  return out;
}

std::optional<CosTrailerRank> cos_rank_trailer_candidate(const CosDocument& doc, uint64_t position,
                                                         const CosDictionary& d) {
  CosObjectRef root = resolve_root(doc, d);
  if (!root) return std::nullopt;
  return CosTrailerRank{catalog_like(*root->as_dict()) ? 1 : 0, position};
}

uint16_t cos_object_generation(const CosDocument& doc, uint32_t n) {
  auto e = cos_xref_lookup(*doc.xref, n, doc.file());
  if (!e || e->kind == CosXrefEntryKind::Compressed) return 0;
  return e->generation;
}

CosResult<CosDocument> cos_open_document(CosBuffer bytes, std::optional<std::string> password) {
  if (!bytes) bytes = std::make_shared<const CosBytes>();
  CosByteView b = cos_view(*bytes);
  // 1. Header.
  std::optional<uint64_t> header;
  {
    const uint64_t window = std::min<uint64_t>(1024, b.size());
    if (auto p = cos_find_bytes(b, pat("%PDF-"), 0, window)) header = *p;
  }
  // 2. The new document.
  CosDocument doc;
  doc.bytes = bytes;
  if (header) {
    doc.header_offset = *header;
    const uint64_t from = std::min<uint64_t>(*header + 5, b.size());
    const uint64_t to = std::min<uint64_t>(*header + 8, b.size());
    doc.version = trim_white(cos_lossy_utf8(cos_sv(b.subspan(from, to - from))));
  } else {
    if (!cos_find_bytes(b, pat(" obj"), 0, std::min<uint64_t>(4096, b.size())))
      return CosError::simple(CosErrorKind::NotPdf);
    doc.version = "1.4";
    doc.warnings->push_back("the %PDF- header is missing; reading the file as PDF 1.4");
  }
  bool security_ran = false;
  bool need_rebuild = false;
  bool say_no_catalog = false;
  // 3. Chain.
  auto chain = cos_read_xref_chain(doc, *doc.warnings);
  if (!chain) {
    doc.warnings->push_back(
        fmt::format("cross-reference data unreadable ({}); rebuilding from object headers",
                    cos_error_display(chain.error())));
    need_rebuild = true;
  } else {
    doc.trailer = std::move(chain->trailer);
    doc.visited = std::make_shared<const std::vector<CosXrefVisit>>(std::move(chain->visited));
    doc.xref = std::make_shared<const CosXref>(std::move(chain->xref));
    doc.suspects = std::make_shared<const std::vector<CosXrefSuspect>>(std::move(chain->suspects));
    // 4. Index check.
    check_index(doc);
    // 5. Security.
    if (const CosObject* enc = cos_dict_get(doc.trailer, "Encrypt")) {
      CosObject copy = *enc;
      if (auto e = cos_security_open(doc, copy, password)) return *e;
      security_ran = true;
    }
    // 6. Catalog check.
    CosObjectRef root = resolve_root(doc, doc.trailer);
    if (!root || !catalog_like(*root->as_dict())) {
      need_rebuild = true;
      say_no_catalog = true;
    } else if (doc.visited->size() == 1) {
      CosObjectRef again = resolve_root(doc, doc.trailer);
      if (again) {
        const CosObject* pages = cos_dict_get(*again->as_dict(), "Pages");
        const bool tree = pages && cos_resolve_shared(doc, *pages)->as_dict();
        if (!tree && two_startxrefs(b)) {
          doc.warnings->push_back(
              "the file's last update has no /Prev link to its earlier revisions, so their "
              "objects (the page tree among them) are unreachable through the cross-reference "
              "chain; rebuilding from object headers");
          doc.prev_link_missing = true;
          need_rebuild = true;
        }
      }
    }
  }
  // 7. Rebuild.
  if (need_rebuild) {
    if (say_no_catalog && index_holds_something(*doc.xref))
      doc.warnings->push_back(
          "cross-reference data does not lead to a valid catalog; rebuilding from object headers");
    if (auto e = rebuild(doc, password)) return *e;
    security_ran = false;
  }
  // 8. Finish.
  CosByteView bytes_view = doc.file();
  if (doc.xref->is_map) {
    for (const auto& n : *doc.xref->notes) doc.warnings->push_back(n);
  } else {
    CosReportedSet reported;
    bool go = true;
    for (const auto& rev : doc.xref->revisions) {
      for (const CosXrefSection* s : {&rev.main, rev.hybrid ? &*rev.hybrid : nullptr}) {
        if (!s || !go) continue;
        std::vector<uint32_t> numbers;
        cos_xref_section_numbers(*s, numbers);
        for (uint32_t n : numbers) {
          auto e = cos_xref_section_entry(*s, n, bytes_view);
          if (!e) continue;
          if (!cos_check_entry_generation(bytes_view, doc.header_offset, n, *e, reported,
                                          *doc.warnings)) {
            go = false;
            break;
          }
        }
      }
      if (!go) break;
    }
  }
  if (!security_ran) {
    if (const CosObject* enc = cos_dict_get(doc.trailer, "Encrypt")) {
      CosObject copy = *enc;
      if (auto e = cos_security_open(doc, copy, password)) return *e;
    }
  }
  if (doc.xref->is_map && doc.xref->map->count(4294967295u)) {
    CosXrefMap m = *doc.xref->map;
    m.erase(4294967295u);
    auto x = std::make_shared<CosXref>(*doc.xref);
    x->map = std::make_shared<const CosXrefMap>(std::move(m));
    doc.xref = std::move(x);
    doc.warnings->push_back("skipped exhausted xref object number 4294967295");
  }
  if (const CosObject* size = cos_dict_get(doc.trailer, "Size")) {
    if (auto v = cos_integral_value(*size); v && *v >= 4294967295ll)
      doc.warnings->push_back("exhausted trailer /Size; new objects use unused object numbers");
  }
  return doc;
}

}  // namespace folaria::cos
