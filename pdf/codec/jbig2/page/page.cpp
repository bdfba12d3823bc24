/*
 * Turns the segment list of a JBIG2 stream into the finished page image. jbig2_decode settles the
 * page height and the work budget, jbig2_decode_page runs the segments in order against one
 * Jbig2DecoderState, and jbig2_deliver_page converts the bitmap to output bytes. Dictionaries,
 * tables and intermediate regions are kept in the state under their segment number, where later
 * segments look them up, so a result must be stored before it is referred to. Immediate regions go
 * onto the page, directly where that gives the same pixels. Work is charged to the budget and kept
 * results to a storage allowance.
 */
#include "pdf/codec/jbig2/page/page.h"

#include <algorithm>
#include <cstring>

#include "pdf/codec/jbig2/region/generic.h"
#include "pdf/codec/jbig2/region/halftone.h"
#include "pdf/codec/jbig2/region/refinement.h"
#include "pdf/codec/jbig2/text/text_region.h"

namespace folaria::jbig2 {

namespace {

using T = Jbig2SegmentType;

// The binary search needs the list in ascending number order; entries are appended as segments are
// decoded, so this rests on the segment order. The pointer returned goes into the list and must
// not be used after the list has grown.
template <class V>
auto find_stored(V& list, uint32_t number) -> decltype(&list[0]) {
  if (list.empty()) return nullptr;
  if (list.size() == 1) return list[0].number == number ? &list[0] : nullptr;
  auto it = std::lower_bound(list.begin(), list.end(), number,
                             [](const auto& e, uint32_t n) { return e.number < n; });
  // Equal numbers keep their order; the last stored under a number is the one that counts.
  if (it == list.end() || it->number != number) return nullptr;
  // With stored numbers 3, 5, 5, 7 a search for 5 lands on the first 5 and moves on to the second.
  auto last = it;
  while (last + 1 != list.end() && (last + 1)->number == number) ++last;
  return &*last;
}

// Callers do this before they append, so a result over the allowance is not kept. The total only
// grows until the next page decode resets it.
Jbig2Status store(Jbig2DecoderState& st, uint64_t words) {
  st.storage_used = sat_add(st.storage_used, words);
  if (st.storage_used > kStorageAllowance) return err_limit(kLimitStorage);
  return ok_status();
}

// Locations are coded unsigned but composed as signed. Without the clamp a huge one would turn
// negative and could land on the page; clamped, it lies right of or below any allowed page and
// draws nothing there.
int32_t clamp_location(uint32_t v) { return v > 0x7FFFFFFFu ? 0x7FFFFFFF : int32_t(v); }

// A cost estimate in words with one spare word per row: 100 by 10 pixels gives (4 + 1) * 10 = 50.
uint64_t region_words(const Jbig2RegionInfo& r) {
  return sat_mul((uint64_t(r.width) + 31) / 32 + 1, r.height);
}

bool is_immediate(T t) {
  return t == T::ImmediateTextRegion || t == T::ImmediateLosslessTextRegion ||
         t == T::ImmediateHalftoneRegion || t == T::ImmediateLosslessHalftoneRegion ||
         t == T::ImmediateGenericRegion || t == T::ImmediateLosslessGenericRegion ||
         t == T::ImmediateRefinementRegion || t == T::ImmediateLosslessRefinementRegion;
}

// True while the page still holds nothing but its default fill and the region has exactly its size
// and place, the base condition for decoding straight into the page.
bool covers_page(const Jbig2DecoderState& st, const Jbig2RegionInfo& r) {
  return st.page_untouched && r.x == 0 && r.y == 0 && r.width == st.page.width &&
         r.height == st.page.height;
}

// On a page of zeros, Or, Xor and Replace all leave the region's own pixels, so composing can be
// skipped. And would give zeros and Xnor the inverse, so both take the long way.
bool direct_generic(const Jbig2DecoderState& st, const Jbig2RegionInfo& r) {
  using O = Jbig2CombinationOperator;
  return covers_page(st, r) && !st.page_info.default_pixel &&
         (r.op == O::Or || r.op == O::Xor || r.op == O::Replace);
}

// For regions that draw over a fill of their own: the page can serve as that fill only if both
// defaults agree. On a page of ones, And and Xnor return the source unchanged, as Or and Xor do on
// zeros.
bool direct_filled(const Jbig2DecoderState& st, const Jbig2RegionInfo& r, bool region_default) {
  using O = Jbig2CombinationOperator;
  bool pd = st.page_info.default_pixel;
  if (!covers_page(st, r) || region_default != pd) return false;
  return r.op == O::Replace || (!pd && (r.op == O::Or || r.op == O::Xor)) ||
         (pd && (r.op == O::And || r.op == O::Xnor));
}

// Tables come out in the order of reference, which the region decoders receive as it is.
// References that name no stored table, such as symbol dictionaries, are passed over.
std::vector<Jbig2TableRef> custom_tables(const Jbig2DecoderState& st, const Jbig2Segment& s) {
  std::vector<Jbig2TableRef> out;
  for (uint32_t n : s.referred_to)
    if (auto* t = find_stored(st.tables, n)) out.push_back(t->table);
  return out;
}

// Composes an immediate region onto the page, or stores an intermediate one.
Jbig2Status finish_region(Jbig2DecoderState& st, const Jbig2Segment& s, Jbig2RegionBitmap rb) {
  if (is_immediate(s.type)) {
    jbig2_compose(st.page, rb.bitmap, clamp_location(rb.bitmap.x), clamp_location(rb.bitmap.y),
                  rb.op);
    st.page_untouched = false;
    return ok_status();
  }
  // The fixed 12 + 32 words stand for bookkeeping, so that many tiny regions also use up the
  // allowance.
  J2_CHECK(store(st, rb.bitmap.word_count() + 12 + 32));
  st.regions.push_back({s.number, std::move(rb.bitmap), rb.op});
  return ok_status();
}

Jbig2Status decode_symbol_dictionary(Jbig2DecoderState& st, const Jbig2Segment& s,
                                     uint64_t& budget) {
  // These are pointers into dictionaries already stored, so they must be used up before the new
  // dictionary is appended at the end.
  J2_TRY(Jbig2SymbolList in, jbig2_gather_input_symbols(st, s.referred_to));
  J2_CHECK(charge(budget, in.size()));
  auto tables = custom_tables(st, s);
  const Jbig2RetainedContexts* retained = nullptr;
  // Retained contexts are taken from the last reference alone, and only if it names a symbol
  // dictionary that kept some; otherwise the pointer stays null.
  if (!s.referred_to.empty()) {
    if (auto* d = find_stored(st.symbol_dictionaries, s.referred_to.back()))
      if (d->dict.retained) retained = &*d->dict.retained;
  }
  Jbig2Reader r(s.data);
  J2_TRY(Jbig2SymbolDictHeader h, jbig2_read_symbol_dictionary_header(r));
  // The decoder gets what is left of the allowance, so it can stop before it builds more than
  // could be stored. The test avoids an unsigned wrap below zero.
  uint64_t left = st.storage_used >= kStorageAllowance ? 0 : kStorageAllowance - st.storage_used;
  J2_TRY(Jbig2SymbolDictionary d,
         jbig2_decode_symbol_dictionary(h, in, tables, st.standard_tables, retained, left, budget));
  // Two exported symbols of 10 by 20 pixels take 20 words each, so the charge is 32 + 2 * (20 +
  // 12) = 96. Retained context entries count four to a word.
  uint64_t words = 32;
  for (const auto& b : d.exported) words = sat_add(words, b.word_count() + 12);
  if (d.retained)
    words = sat_add(words, (d.retained->generic.size() + d.retained->refinement.size()) / 4);
  J2_CHECK(store(st, words));
  st.symbol_dictionaries.push_back({s.number, std::move(d)});
  return ok_status();
}

Jbig2Status decode_text(Jbig2DecoderState& st, const Jbig2Segment& s, uint64_t& budget) {
  J2_TRY(Jbig2SymbolList in, jbig2_gather_input_symbols(st, s.referred_to));
  J2_CHECK(charge(budget, in.size()));
  auto tables = custom_tables(st, s);
  Jbig2Reader r(s.data);
  J2_TRY(Jbig2TextRegionHeader h, jbig2_parse_text_region_header(r, uint32_t(in.size())));
  // Charged before any bitmap is made, so an oversized region fails on the budget first. Huffman
  // coding adds 10 units per input symbol.
  uint64_t cost = region_words(h.region);
  if (h.sbhuff) cost = sat_add(cost, sat_mul(10, in.size()));
  J2_CHECK(charge(budget, cost));
  if (is_immediate(s.type) && direct_filled(st, h.region, h.sbdefpixel != 0)) {
    st.page_untouched = false;
    return jbig2_decode_text_region_into(h, in, tables, st.standard_tables, st.refinement_buffer,
                                         st.page, budget);
  }
  J2_TRY(Jbig2RegionBitmap rb, jbig2_decode_text_region_segment(h, in, tables, st.standard_tables,
                                                                st.refinement_buffer, budget));
  return finish_region(st, s, std::move(rb));
}

Jbig2Status decode_pattern(Jbig2DecoderState& st, const Jbig2Segment& s, uint64_t& budget) {
  uint64_t left = st.storage_used >= kStorageAllowance ? 0 : kStorageAllowance - st.storage_used;
  J2_TRY(Jbig2StoredPatternDictionary d, jbig2_decode_pattern_dictionary(s.data, left, budget));
  // The pattern decoder sees only the segment's data, so the number that later lookups need is
  // filled in here.
  d.number = s.number;
  J2_CHECK(store(st, d.storage_words()));
  st.pattern_dictionaries.push_back(std::move(d));
  return ok_status();
}

Jbig2Status decode_halftone(Jbig2DecoderState& st, const Jbig2Segment& s, uint64_t& budget) {
  if (s.referred_to.empty()) return err_segment(kSegmentNoPatternDictionary);
  const Jbig2StoredPatternDictionary* d = find_stored(st.pattern_dictionaries, s.referred_to[0]);
  if (!d) return err_segment(kSegmentNoPatternDictionary);
  J2_TRY(Jbig2HalftoneRegion h, jbig2_parse_halftone_region(s.data));
  uint64_t hbpp = jbig2_halftone_bpp(d->patterns.size());
  uint64_t cells = uint64_t(h.hgw) * h.hgh;
  // Three parts: gray-value planes, pattern drawing and the region itself. For 4 bits, a 100 by 50
  // grid, 8 by 8 patterns and an 800 by 400 region: 4 * 104 * 50 = 20800, 5000 * 2 * 8 = 80000 and
  // 26 * 400 = 10400, together 111200.
  uint64_t cost = sat_mul(sat_mul(hbpp, uint64_t(h.hgw) + 4), h.hgh);
  cost = sat_add(
      cost, sat_mul(sat_mul(cells, (uint64_t(d->pattern_width) + 31) / 32 + 1), d->pattern_height));
  cost = sat_add(cost, region_words(h.region));
  J2_CHECK(charge(budget, cost));
  if (is_immediate(s.type) && direct_filled(st, h.region, h.hdefpixel != 0)) {
    st.page_untouched = false;
    return jbig2_decode_halftone_into(h, *d, st.page, st.context_buffer);
  }
  J2_TRY(Jbig2RegionBitmap rb, jbig2_decode_halftone_region(h, *d, st.context_buffer));
  return finish_region(st, s, std::move(rb));
}

Jbig2Status decode_generic(Jbig2DecoderState& st, const Jbig2Segment& s, uint64_t& budget) {
  bool immediate = is_immediate(s.type);
  Jbig2Reader r(s.data);
  J2_TRY(Jbig2GenericRegionHeader h,
         jbig2_parse_generic_region_header(r, immediate && !s.data_length_known));
  // The header parser may have lowered the height from a trailing row count, so both the charge
  // and the whole-page test below use the real number of rows.
  J2_CHECK(charge(budget, sat_mul(uint64_t(h.region.width) + 4, h.region.height)));
  if (immediate && direct_generic(st, h.region)) {
    st.page_untouched = false;
    return jbig2_decode_generic_into(h, st.page, st.context_buffer);
  }
  J2_TRY(Jbig2RegionBitmap rb, jbig2_decode_generic_region(h, st.context_buffer));
  return finish_region(st, s, std::move(rb));
}

Jbig2Status decode_refinement(Jbig2DecoderState& st, const Jbig2Segment& s, uint64_t& budget) {
  const Jbig2StoredRegion* stored =
      s.referred_to.empty() ? nullptr : find_stored(st.regions, s.referred_to[0]);
  J2_TRY(Jbig2RefinementRegion g, jbig2_parse_refinement_region(s.data));
  J2_CHECK(charge(budget, sat_mul(uint64_t(g.region.width) + 4, g.region.height)));
  // The reference is the stored region named first; its bitmap is separate from the page, so the
  // page can be written while the reference is read.
  if (stored) {
    if (is_immediate(s.type) && direct_generic(st, g.region)) {
      // The untouched page is all 0, so the region decodes in place.
      st.page_untouched = false;
      return jbig2_decode_refinement_into(g, stored->bitmap, st.page, st.context_buffer);
    }
    J2_TRY(Jbig2RegionBitmap rb,
           jbig2_decode_refinement_region(g, stored->bitmap, st.context_buffer));
    return finish_region(st, s, std::move(rb));
  }
  // With no stored region the page itself is refined. A copy of the area is taken as reference
  // because the result is composed back over the same pixels; parts beyond the page read as 0.
  J2_TRY(Jbig2Bitmap ref,
         jbig2_bitmap_extract(st.page, g.region.width, g.region.height, g.region.x, g.region.y));
  J2_TRY(Jbig2RegionBitmap rb, jbig2_decode_refinement_region(g, ref, st.context_buffer));
  return finish_region(st, s, std::move(rb));
}

struct PageSetup {
  const Jbig2Segment* info_segment;
  Jbig2PageInfo info;
};

// The first page information segment counts. A height of 0xFFFFFFFF means unknown and is replaced
// by the height found from the stripes, or refused if there is none. The size check comes after
// that replacement, so it sees the real height.
Jbig2Result<PageSetup> find_page(const std::vector<Jbig2Segment>& segments,
                                 std::optional<uint32_t> stripe_height, bool check_zero) {
  const Jbig2Segment* ps = nullptr;
  for (const auto& s : segments)
    if (s.type == T::PageInformation) {
      ps = &s;
      break;
    }
  if (!ps) return err_page(kPageNoInformation);
  Jbig2Reader r(ps->data);
  J2_TRY(Jbig2PageInfo info, jbig2_parse_page_info(r));
  if (info.height == 0xFFFFFFFFu) {
    if (!stripe_height) return err_page(kPageNoHeight);
    info.height = *stripe_height;
  }
  if (check_zero && (info.width == 0 || info.height == 0)) return err_page(kPageEmpty);
  J2_CHECK(jbig2_check_bitmap_size(info.width, info.height));
  return PageSetup{ps, info};
}

}  // namespace

Jbig2Result<Jbig2PageInfo> jbig2_parse_page_info(Jbig2Reader& r) {
  // Four 32-bit fields, one flag byte and one 16-bit field make 19 bytes; this test is what allows
  // the unchecked value() calls below.
  if (r.remaining_bytes() < 19) return kInvalid;
  Jbig2PageInfo p;
  p.width = r.u32().value();
  p.height = r.u32().value();
  uint32_t xr = r.u32().value(), yr = r.u32().value();
  // A resolution of 0 leaves the field at its default.
  if (xr) p.x_resolution = xr;
  if (yr) p.y_resolution = yr;
  uint8_t f = r.u8().value();
  p.eventually_lossless = f & 1;
  p.might_refine = f & 2;
  p.default_pixel = f & 4;
  // Two bits reach only Or to Xnor, never Replace. Flags 0x14 give default pixel 1 with Xor.
  p.default_op = Jbig2CombinationOperator((f >> 3) & 3);
  p.aux_buffers = f & 0x20;
  p.op_overridden = f & 0x40;
  p.might_colour = f & 0x80;
  uint16_t st = r.u16().value();
  // The top bit marks a striped page and the rest is the largest stripe height: 0x8100 is striped
  // with at most 256 rows.
  p.striped = st & 0x8000;
  p.max_stripe = st & 0x7FFF;
  return p;
}

Jbig2Result<Jbig2SymbolList> jbig2_gather_input_symbols(const Jbig2DecoderState& st,
                                                        std::span<const uint32_t> referred_to) {
  // Counting comes first, so the limit applies before memory is reserved. Symbols then follow the
  // order of reference, and a dictionary named twice contributes twice.
  uint64_t total = 0;
  for (uint32_t n : referred_to)
    if (auto* d = find_stored(st.symbol_dictionaries, n)) total += d->dict.exported.size();
  if (total > 0x100000) return err_limit(kLimitSymbolCount);
  Jbig2SymbolList out;
  out.reserve(size_t(total));
  for (uint32_t n : referred_to)
    if (auto* d = find_stored(st.symbol_dictionaries, n))
      for (const auto& b : d->dict.exported) out.push_back(&b);
  return out;
}

Jbig2Status jbig2_decode_page(const std::vector<Jbig2Segment>& segments,
                              std::optional<uint32_t> stripe_height, Jbig2DecoderState& st,
                              uint64_t& budget) {
  J2_TRY(PageSetup ps, find_page(segments, stripe_height, false));
  J2_TRY(st.page, jbig2_make_bitmap(ps.info.width, ps.info.height, 0, 0, ps.info.default_pixel));
  // The state may have served an earlier page, so what that page stored is dropped along with its
  // storage count. Working buffers and standard tables stay for reuse.
  st.regions.clear();
  st.pattern_dictionaries.clear();
  st.symbol_dictionaries.clear();
  st.tables.clear();
  st.storage_used = 0;
  st.page_info = ps.info;
  st.page_untouched = true;
  for (const auto& s : segments) {
    switch (s.type) {
      case T::SymbolDictionary:
        J2_CHECK(decode_symbol_dictionary(st, s, budget));
        break;
      case T::IntermediateTextRegion:
      case T::ImmediateTextRegion:
      case T::ImmediateLosslessTextRegion:
        J2_CHECK(decode_text(st, s, budget));
        break;
      case T::PatternDictionary:
        J2_CHECK(decode_pattern(st, s, budget));
        break;
      case T::IntermediateHalftoneRegion:
      case T::ImmediateHalftoneRegion:
      case T::ImmediateLosslessHalftoneRegion:
        J2_CHECK(decode_halftone(st, s, budget));
        break;
      case T::IntermediateGenericRegion:
      case T::ImmediateGenericRegion:
      case T::ImmediateLosslessGenericRegion:
        J2_CHECK(decode_generic(st, s, budget));
        break;
      case T::IntermediateRefinementRegion:
      case T::ImmediateRefinementRegion:
      case T::ImmediateLosslessRefinementRegion:
        J2_CHECK(decode_refinement(st, s, budget));
        break;
      case T::Tables: {
        J2_TRY(Jbig2HuffmanTable t, jbig2_read_code_table_segment(s.data));
        // Sized from the node count: 10 nodes give (520 + 120) / 4 + 32 = 192 words.
        J2_CHECK(store(st, (520 + 12 * uint64_t(t.nodes.size())) / 4 + 32));
        st.tables.push_back({s.number, std::make_shared<const Jbig2HuffmanTable>(std::move(t))});
        break;
      }
      // Segments after the end marker are not decoded. A list without a marker ends normally too.
      case T::EndOfPage:
      case T::EndOfFile:
        return ok_status();
      default:
        break;
    }
  }
  return ok_status();
}

std::vector<uint8_t> jbig2_deliver_page(const Jbig2Bitmap& page, Jbig2OutputMode mode) {
  const uint32_t w = page.width, h = page.height;
  const size_t rowbytes = (size_t(w) + 7) / 8;
  std::vector<uint8_t> out;
  if (mode == Jbig2OutputMode::Packed) {
    out.assign(rowbytes * h, 0);
    for (uint32_t y = 0; y < h; ++y) {
      const uint32_t* row = page.row(y);
      uint8_t* o = out.data() + rowbytes * y;
      // The most significant byte of a word goes out first, inverted because a set pixel is
      // delivered as 0.
      for (size_t i = 0; i < rowbytes; ++i) o[i] = uint8_t(~(row[i / 4] >> (24 - 8 * (i % 4))));
      // The inversion turned the padding into ones. For width 10 the last byte holds two pixels
      // and is masked with 0xC0.
      if (w & 7) o[rowbytes - 1] &= uint8_t(0xFF << (8 - (w & 7)));
    }
    return out;
  }
  out.resize(size_t(w) * h);
  uint8_t* o = out.data();
  for (uint32_t y = 0; y < h; ++y) {
    const uint32_t* row = page.row(y);
    uint32_t x = 0;
    while (x < w) {
      uint32_t word = row[x >> 5];
      // Only words lying wholly within the width qualify, so padding never enters a run; the
      // remaining pixels go out one at a time.
      if ((x & 31) == 0 && x + 32 <= w && (word == 0 || word == 0xFFFFFFFFu)) {
        // Uniform words go out as runs.
        uint32_t run = 32;
        while (x + run + 32 <= w && row[(x + run) >> 5] == word) run += 32;
        std::memset(o, word ? 0x00 : 0xFF, run);
        o += run;
        x += run;
        continue;
      }
      *o++ = ((word >> (31 - (x & 31))) & 1) ? 0x00 : 0xFF;
      ++x;
    }
  }
  return out;
}

Jbig2DecodeResult jbig2_decode(std::span<const uint8_t> data,
                               std::optional<std::span<const uint8_t>> globals, uint64_t& budget,
                               Jbig2OutputMode mode) {
  Jbig2DecodeResult res;
  auto segs = jbig2_collect_segments(data, globals);
  if (!segs.ok()) {
    res.error = segs.error();
    return res;
  }
  const auto& segments = segs.value();
  // The height for a page that declares none: the highest end-of-stripe row plus one, so rows 99
  // and 199 give 200. The row 0xFFFFFFFF is skipped because adding one would wrap to 0.
  std::optional<uint32_t> stripe;
  for (const auto& s : segments) {
    if (s.type == T::EndOfStripe && s.data.size() == 4) {
      uint32_t v = read_be32(s.data.data());
      if (v != 0xFFFFFFFFu && (!stripe || v + 1 > *stripe)) stripe = v + 1;
    }
  }
  auto ps = find_page(segments, stripe, true);
  if (!ps.ok()) {
    res.error = ps.error();
    return res;
  }
  const Jbig2PageInfo& info = ps.value().info;
  // A 1000 by 2000 page with 5 segments costs 1004 * 2000 + 5 = 2008005 units. Comparing before
  // subtracting keeps the budget from wrapping.
  uint64_t page_cost = sat_add(sat_mul(uint64_t(info.width) + 4, info.height), segments.size());
  if (page_cost > budget) {
    budget = 0;
    res.error = err_limit(kLimitWorkBudget);
    return res;
  }
  budget -= page_cost;
  // The page decoder works on a bounded share; what it leaves goes back to the caller.
  const uint64_t remaining = budget;
  uint64_t sub = std::min<uint64_t>(remaining, 0x40000000);
  const uint64_t granted = sub;
  Jbig2DecoderState st;
  Jbig2Status s = jbig2_decode_page(segments, stripe, st, sub);
  // If the share ran out and was the caller's whole remainder, the caller's budget is spent. If
  // only the cap of 0x40000000 was hit, the caller keeps what lay above it.
  if (!s.ok() && s.error() == err_limit(kLimitWorkBudget) && remaining < 0x40000000) {
    budget = 0;
  } else {
    // With 0x50000000 remaining, 0x40000000 is granted; if 0x10000000 of that is left, the caller
    // gets 0x20000000 back. This also holds after other errors, so work done before a failure
    // stays charged.
    budget = remaining - granted + sub;
  }
  if (!s.ok()) {
    res.error = s.error();
    return res;
  }
  Jbig2Image img;
  img.width = st.page.width;
  img.height = st.page.height;
  img.bits_per_pixel = mode == Jbig2OutputMode::Packed ? 1 : 8;
  img.bytes = jbig2_deliver_page(st.page, mode);
  res.image = std::move(img);
  return res;
}

}  // namespace folaria::jbig2
