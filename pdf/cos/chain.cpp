/*
 * Builds a document's cross-reference chain by starting at the offset after the last startxref and
 * following /Prev from the newest section to the oldest. Two walks share the helpers here. The
 * lazy one keeps the sections as separate revisions and gives up on whatever it can't settle
 * simply; the eager one then starts afresh, merges the entries into one map and records the
 * suspect ones. Both retry an unreadable section relative to the header, read a hybrid /XRefStm
 * beside its table, and stop with a warning on a loop.
 */
#include "pdf/cos/chain.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace folaria::cos {

namespace {

// Passing either lazy limit only hands the work to the eager walk, while passing kEagerRows fails
// the chain. Passing kMaxSections ends either walk with the loop warning and keeps what was read.
constexpr uint64_t kLazyEntries = 2000000;
constexpr uint64_t kLazyBytes = 67108864;
constexpr uint64_t kEagerRows = 8388607;
constexpr size_t kMaxSections = 10000;

CosResult<uint64_t> find_startxref(CosByteView b) {
  const uint64_t n = b.size();
  std::optional<uint64_t> at;
  if (n >= 9) {
    const uint64_t low = n > 4096 ? n - 4096 : 0;
    // Searches backwards, so the last startxref wins, and only in the final 4096 bytes. The test
    // compares p before lowering it, so the first position tried is n - 9 and the unsigned index
    // never wraps inside the body.
    for (uint64_t p = n - 9 + 1; p-- > low;) {
      if (std::memcmp(b.data() + p, "startxref", 9) == 0) {
        at = p;
        break;
      }
    }
  }
  if (!at) return CosError::syntax("no startxref", n);
  CosParser p{b, std::min<uint64_t>(n, *at + 9), 0};
  auto v = cos_parse_object(p, 0);
  if (!v || !v->as_int() || *v->as_int() < 0) return CosError::syntax("bad startxref value", *at);
  return static_cast<uint64_t>(*v->as_int());
}

// /XRefStm: an Integer or an integral finite Real, not negative.
std::optional<uint64_t> xrefstm_offset(const CosDictionary& t) {
  const CosObject* v = cos_dict_get(t, "XRefStm");
  if (!v) return std::nullopt;
  auto i = cos_integral_value(*v);
  if (!i || *i < 0) return std::nullopt;
  return static_cast<uint64_t>(*i);
}

std::string loop_warning(uint64_t o) {
  return fmt::format("cross-reference chain loops at offset {}; stopped", o);
}
std::string retry_warning(uint64_t o, const CosError& e) {
  return fmt::format("xref at {} unreadable ({}); retrying relative to the header", o,
                     cos_error_display(e));
}
std::string hybrid_warning(uint64_t o, const CosError& e) {
  return fmt::format("hybrid /XRefStm at {} unreadable: {}", o, cos_error_display(e));
}
std::string renumber_warning(uint64_t o) {
  return fmt::format(
      "xref subsection at {} is numbered from 1 but begins with object 0's entry; read from 0", o);
}

// Sticks at the maximum, so a huge offset plus the header's can't wrap round to a small one that
// points at unrelated bytes.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The next chain offset named by /Prev, or none when the walk ends.
template <class Lookup>
std::optional<uint64_t> follow_prev(const CosDocument& doc, const CosDictionary& trailer,
                                    uint64_t section, Lookup lookup,
                                    std::vector<std::string>& warnings) {
  // No /Prev is the normal end of the chain and gives no warning; a /Prev that can't be used ends
  // it with one.
  const CosObject* prev = cos_dict_get(trailer, "Prev");
  if (!prev) return std::nullopt;
  if (auto i = prev->as_int(); i && *i >= 0) return static_cast<uint64_t>(*i);
  if (auto r = prev->as_ref()) {
    // The lookup knows only the sections read so far, this one included, so callers must add a
    // section before following its /Prev. The object found must carry the same number and
    // generation as the reference, or the offset it holds isn't believed.
    std::optional<CosXrefEntry> e = lookup(r->number);
    if (e && e->kind == CosXrefEntryKind::InUse && e->generation == r->generation) {
      auto o = cos_read_indirect_object(doc.file(), &doc.bytes, e->value, cos_no_length_resolver(),
                                        nullptr);
      if (o && o->number == r->number && o->generation == r->generation) {
        if (auto v = o->object.as_int(); v && *v >= 0) {
          warnings.push_back(fmt::format(
              "the trailer at {} gives /Prev as the reference {} {} R; reading the offset {} it "
              "holds",
              section, r->number, r->generation, *v));
          return static_cast<uint64_t>(*v);
        }
      }
    }
    warnings.push_back(fmt::format(
        "the trailer at {} gives /Prev as the reference {} {} R; reading it as offset {}", section,
        r->number, r->generation, r->number));
    // When the reference leads to no usable offset, its object number is taken as one: /Prev 1234
    // 0 R goes on at 1234.
    return r->number;
  }
  warnings.push_back(
      fmt::format("the trailer at {} has a /Prev that is not an offset; the sections before it are "
                  "unreachable",
                  section));
  return std::nullopt;
}

// /Size must exceed the highest object number listed, so a chain that reaches object 9 needs at
// least 10. A missing or non-integral /Size counts as 0 and fails.
bool size_ok(const CosDictionary& t, uint32_t max_number) {
  int64_t size = 0;
  if (const CosObject* s = cos_dict_get(t, "Size"))
    if (auto v = cos_integral_value(*s)) size = *v;
  return size >= 1 && size <= 4294967295ll && size > static_cast<int64_t>(max_number);
}

// Returns nothing whenever the eager walk should decide instead. Warnings gather in `local` and
// reach the caller only on success; otherwise the eager walk would report the same troubles a
// second time.
std::optional<CosXrefChain> lazy_phase(const CosDocument& doc, uint64_t start,
                                       std::vector<std::string>& warnings) {
  CosByteView bytes = doc.file();
  std::unordered_set<uint64_t> seen;
  CosXrefChain out;
  out.xref.is_map = false;
  std::vector<std::string> local;
  uint64_t entries = 0, data_bytes = 0;
  bool first = true;
  std::optional<uint64_t> next = start;
  // Adds to the running totals as well as testing them, so it must be called once for each section
  // kept.
  auto over_budget = [&](const CosXrefSection& s) {
    entries += s.entry_count;
    if (s.row_data) data_bytes += s.row_data->size();
    return entries > kLazyEntries || data_bytes > kLazyBytes;
  };
  while (next) {
    const uint64_t o = *next;
    // Offsets are remembered as the file names them, before any shift by the header, so a repeated
    // /Prev is caught whether or not its section needed the retry.
    if (!seen.insert(o).second || seen.size() > kMaxSections) {
      local.push_back(loop_warning(o));
      break;
    }
    bool retried = false;
    auto r = cos_read_xref_section(doc, o);
    if (!r) {
      // With the header at offset 0 the retry would read the same place again.
      if (doc.header_offset == 0) return std::nullopt;
      local.push_back(retry_warning(o, r.error()));
      r = cos_read_xref_section(doc, sat_add(o, doc.header_offset));
      if (!r) return std::nullopt;
      retried = true;
    }
    if (!r->has_value()) return std::nullopt;
    CosXrefSectionRead& read = **r;
    out.visited.push_back(CosXrefVisit{o, read.is_stream, retried});
    if (read.section.renumbered_from_zero) local.push_back(renumber_warning(o));
    if (over_budget(read.section)) return std::nullopt;
    CosXrefRevision rev;
    rev.main = std::move(read.section);
    if (auto x = xrefstm_offset(read.trailer)) {
      auto h = cos_read_xref_section(doc, *x);
      if (!h) {
        local.push_back(hybrid_warning(*x, h.error()));
      } else {
        if (!h->has_value()) return std::nullopt;
        CosXrefSection& hs = (*h)->section;
        if (over_budget(hs)) return std::nullopt;
        std::vector<uint32_t> numbers;
        cos_xref_section_numbers(hs, numbers);
        for (uint32_t n : numbers) {
          // Table and stream may both list an object only if they agree on where it is. A free
          // entry in the table is no conflict, since hybrid files hide stream-only objects that
          // way; any other difference goes to the eager walk, which can record suspects.
          auto he = cos_xref_section_entry(hs, n, bytes);
          auto me = cos_xref_section_entry(rev.main, n, bytes);
          if (he && me && me->kind != CosXrefEntryKind::Free) {
            if (he->kind != me->kind) return std::nullopt;
            if (me->kind == CosXrefEntryKind::Compressed) {
              if (he->object_stream != me->object_stream || he->value != me->value)
                return std::nullopt;
            } else if (he->value != me->value || he->generation != me->generation) {
              return std::nullopt;
            }
          }
        }
        rev.hybrid = std::move(hs);
      }
    }
    // Revisions stay newest first, and this one must be in place before follow_prev looks up a
    // reference through them.
    out.xref.revisions.push_back(std::move(rev));
    // The newest section's trailer speaks for the document. It is copied, not moved, because
    // follow_prev still reads /Prev from the original.
    if (first) out.trailer = read.trailer;
    first = false;
    next = follow_prev(
        doc, read.trailer, o, [&](uint32_t n) { return cos_xref_lookup(out.xref, n, bytes); },
        local);
  }
  // The visits are turned to run oldest first; the revisions are not.
  std::reverse(out.visited.begin(), out.visited.end());
  cos_clean_trailer(out.trailer);
  for (const auto& r : out.xref.revisions) {
    out.xref.max_number = std::max(out.xref.max_number, r.main.max_number);
    out.xref.has_entries = out.xref.has_entries || r.main.has_entries;
    if (r.hybrid) {
      out.xref.max_number = std::max(out.xref.max_number, r.hybrid->max_number);
      out.xref.has_entries = out.xref.has_entries || r.hybrid->has_entries;
    }
  }
  if (!size_ok(out.trailer, out.xref.max_number)) return std::nullopt;
  warnings.insert(warnings.end(), local.begin(), local.end());
  return out;
}

// A hybrid stream already tried, kept so that later sections naming it needn't read it again. A
// failed read is kept too, with `readable` false and an empty map.
struct CachedStream {
  bool readable = false;
  CosXrefMap map;
};

CosResult<CosXrefChain> eager_phase(const CosDocument& doc, std::vector<std::string>& warnings) {
  auto start = find_startxref(doc.file());
  if (!start) return start.error();
  CosByteView bytes = doc.file();
  CosXrefChain out;
  auto global = std::make_shared<CosXrefMap>();
  auto notes = std::make_shared<std::vector<std::string>>();
  CosReportedSet reported;
  bool checking = true;
  uint64_t rows = 0;
  std::unordered_set<uint64_t> seen;
  std::unordered_map<uint64_t, CachedStream> cache;
  uint64_t cached_total = 0;
  std::unordered_set<uint64_t> named_again;
  bool first = true;
  // Once a check returns false, checking stays off for the rest of the walk. The findings go to
  // `notes`, which is handed on with the result, not to the caller's warnings.
  auto check_all = [&](const CosXrefMap& m) {
    if (!checking) return;
    for (const auto& [n, e] : m)
      if (!cos_check_entry_generation(bytes, doc.header_offset, n, e, reported, *notes)) {
        checking = false;
        return;
      }
  };
  std::optional<uint64_t> next = *start;
  while (next) {
    const uint64_t o = *next;
    if (!seen.insert(o).second || seen.size() > kMaxSections) {
      warnings.push_back(loop_warning(o));
      break;
    }
    CosXrefMap section;
    std::vector<uint32_t> sus;
    const uint64_t rows_before = rows;
    bool retried = false;
    auto r = cos_read_xref_section_into_map(doc, o, section, sus, rows, warnings);
    if (!r) {
      if (doc.header_offset == 0) {
        if (!out.visited.empty())
          warnings.push_back(fmt::format("older cross-reference section at {} is unreadable: {}", o,
                                         cos_error_display(r.error())));
        return r.error();
      }
      warnings.push_back(retry_warning(o, r.error()));
      // The failed attempt may have left entries, suspects and a row count behind; all three are
      // put back so the retry starts from the same state.
      section.clear();
      sus.clear();
      rows = rows_before;
      r = cos_read_xref_section_into_map(doc, sat_add(o, doc.header_offset), section, sus, rows,
                                         warnings);
      if (!r) return r.error();
      retried = true;
    }
    out.visited.push_back(CosXrefVisit{o, r->is_stream, retried});
    check_all(section);
    if (auto x = xrefstm_offset(r->trailer)) {
      auto it = cache.find(*x);
      if (it != cache.end()) {
        if (named_again.insert(*x).second)
          warnings.push_back(fmt::format(
              "hybrid /XRefStm at {} named again by the section at {}; read once", *x, o));
        // The stream's entries joined the global map when it was first read, so here they are only
        // compared with this section's entries in use, and disagreements become suspects.
        if (it->second.readable) {
          for (const auto& [n, e] : section) {
            if (e.kind == CosXrefEntryKind::Free) continue;
            auto c = it->second.map.find(n);
            if (c != it->second.map.end() && !cos_xref_entries_agree(c->second, e))
              sus.push_back(n);
          }
        }
      } else {
        CosXrefMap stream_map;
        auto h = cos_read_xref_section_into_map(doc, *x, stream_map, sus, rows, warnings);
        if (!h) {
          warnings.push_back(hybrid_warning(*x, h.error()));
          cache[*x] = CachedStream{false, {}};
        } else {
          check_all(stream_map);
          for (const auto& [n, e] : stream_map) {
            // The table's entry wins over the stream's unless it is free, in which case the
            // stream's replaces it. Where two used entries disagree, the table's stays and the
            // object is marked suspect.
            auto [sit, inserted] = section.emplace(n, e);
            if (inserted) continue;
            if (sit->second.kind == CosXrefEntryKind::Free) {
              sit->second = e;
            } else if (!cos_xref_entries_agree(sit->second, e)) {
              sus.push_back(n);
            }
          }
          // Caps the entries held in the cache at kEagerRows in total. A stream that doesn't fit
          // is simply read again if named again, and its rows are counted again. The size is added
          // before the move empties the map.
          if (cached_total + stream_map.size() < kEagerRows + 1) {
            cached_total += stream_map.size();
            cache[*x] = CachedStream{true, std::move(stream_map)};
          }
        }
      }
    }
    if (rows > kEagerRows)
      return CosError::syntax(
          fmt::format("cross-reference chain lists more than {} entries", kEagerRows), o);
    for (uint32_t n : sus) out.suspects.push_back(CosXrefSuspect{o, n});
    // emplace leaves an existing entry alone, and the walk runs from newest to oldest, so the
    // newest wins: an object at 900 in the last update and at 100 in an older section stays at
    // 900.
    for (const auto& [n, e] : section) global->emplace(n, e);
    if (first) out.trailer = r->trailer;
    first = false;
    next = follow_prev(
        doc, r->trailer, o,
        [&](uint32_t n) -> std::optional<CosXrefEntry> {
          auto it = global->find(n);
          if (it == global->end()) return std::nullopt;
          return it->second;
        },
        warnings);
  }
  std::reverse(out.visited.begin(), out.visited.end());
  cos_clean_trailer(out.trailer);
  out.xref.is_map = true;
  out.xref.map = std::move(global);
  out.xref.notes = std::move(notes);
  return out;
}

}  // namespace

// Removes the keys that describe one section, its place in the chain or its stream encoding, which
// mean nothing once the chain is merged. /Size isn't among them, so lazy_phase can still check it
// afterwards.
void cos_clean_trailer(CosDictionary& d) {
  for (std::string_view k :
       {"Prev", "XRefStm", "Type", "W", "Index", "Filter", "DecodeParms", "Length"})
    cos_dict_remove(d, k);
}

// The lazy result is taken when there is one. If startxref can't be found, eager_phase searches
// again and returns that error.
CosResult<CosXrefChain> cos_read_xref_chain(const CosDocument& doc,
                                            std::vector<std::string>& warnings) {
  auto start = find_startxref(doc.file());
  if (start) {
    if (auto lazy = lazy_phase(doc, *start, warnings)) return std::move(*lazy);
  }
  return eager_phase(doc, warnings);
}

}  // namespace folaria::cos
