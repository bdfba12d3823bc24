// Type 3 fonts: glyph procedures by name, simulated glyph ids, and advances from /Widths or
// from the d0 and d1 operands of a glyph's procedure.
#include <cmath>

#include "pdf/interpret/content_decode.h"
#include "pdf/interpret/context.h"
#include "pdf/interpret/font.h"
#include "pdf/interpret/font_budget.h"
#include "pdf/interpret/tounicode.h"
#include "pdf/syntax/content.h"
#include "pdf/syntax/xref.h"

namespace folaria::interpret {

using namespace folaria::syntax;

std::unique_ptr<Type3Font> type3_font_load(const DictRef& font_dict, const CmapResolver& resolver,
                                           FontDecodeBudget& budget) {
  auto f = std::make_unique<Type3Font>();
  const PdfDict* d = font_dict.get();
  f->encoding = font_read_encoding(d);
  f->widths = font_read_widths(d, d);
  f->missing_width = f->widths.missing_width;
  if (d) {
    if (auto r = pdf_dict_get_rect(*d, "FontBBox")) f->font_bbox = {r->x0, r->y0, r->x1, r->y1};
    if (auto m = pdf_dict_get_array(*d, "FontMatrix")) {
      PdfArrayIter it(*m);
      std::array<double, 6> v{};
      size_t n = 0;
      while (n < 6) {
        auto o = it.next_object();
        auto x = o ? pdf_object_to_f64(*o) : std::nullopt;
        if (!x) break;
        v[n++] = *x;
      }
      if (n == 6) f->font_matrix = v;
    }
    if (auto procs = pdf_dict_get_dict(*d, "CharProcs")) {
      for (const PdfName& key : (*procs)->keys()) {
        auto s = pdf_dict_get_stream(**procs, key.text());
        // Keys that are not UTF-8 keep their own bytes, so two of them stay two procedures.
        if (s) f->char_procs.insert_or_assign(std::string(key.text()), *s);
      }
    }
  }
  f->to_unicode = font_read_to_unicode(d, resolver, budget);
  f->font_dict = font_dict;
  return f;
}

uint32_t glyph_simulator_code_to_gid(const Type3Font& f, uint32_t code) {
  std::optional<std::string> name;
  if (const std::string* n = f.encoding.difference(code))
    name = *n;
  else if (auto s = standard_encoding_glyph_name(f.encoding.kind, code))
    name = std::string(*s);
  if (!name) return 0;
  if (auto it = f.name_to_id.find(*name); it != f.name_to_id.end()) return it->second;
  const uint32_t id = f.next_id++;
  f.name_to_id.emplace(*name, id);
  f.id_to_name.emplace(id, *name);
  return id;
}

std::optional<std::string> glyph_simulator_cache_get(const Type3Font& f, uint32_t gid) {
  auto it = f.id_to_name.find(gid);
  if (it == f.id_to_name.end()) return std::nullopt;
  return it->second;
}

Type3ProcedureHead type3_procedure_head(ByteView content) {
  ContentLexer lexer(content, false, true);
  while (true) {
    const DecodedOperation d = content_decode_operation(lexer);
    if (d.op == Op::End) return {};
    if (d.op != Op::d0 && d.op != Op::d1) continue;
    Type3ProcedureHead head;
    head.coloured = d.op == Op::d0;
    if (const float w = d.f32(0); std::isfinite(w)) head.width = w;
    return head;
  }
}

std::shared_ptr<const Bytes> type3_glyph_procedure(PageState& page, const Type3Font& f,
                                                   uint32_t gid,
                                                   std::atomic<uint64_t>* document_bytes) {
  const auto name = glyph_simulator_cache_get(f, gid);
  if (!name) return nullptr;
  if (auto hit = f.procedure_cache.find(*name); hit != f.procedure_cache.end()) return hit->second;
  auto proc = f.char_procs.find(*name);
  if (proc == f.char_procs.end()) return nullptr;
  const uint64_t budget = page.content_budget;
  if (budget == 0) {
    interp_set_incomplete(page, kContentBudgetSpent);
    return nullptr;
  }
  StreamDecodeResult r = pdf_stream_decode_limited(proc->second, budget);
  if (!r.ok()) return nullptr;
  // A cut procedure is drawn as far as it goes; the page says it is incomplete, and the cut
  // bytes are not kept for later pages.
  if (r.cut) {
    interp_set_incomplete(page,
                          "a Type 3 glyph procedure was cut at the page's content budget: it was "
                          "drawn as far as it goes");
    return std::make_shared<const Bytes>(r.take());
  }
  auto bytes = std::make_shared<const Bytes>(r.take());
  const uint64_t len = bytes->size();
  if (budget <= kType3ProcedureMaxKept || len > kType3ProcedureMaxKept) return bytes;
  if (document_bytes) {
    // Counted with the name and the entry's upkeep; the counter only grows, so a document whose
    // fonts filled it decodes its further procedures at every use.
    const uint64_t cost = len + name->size() + 64;
    uint64_t held = document_bytes->load(std::memory_order_relaxed);
    do {
      if (held > kType3ProcedureCacheBytes || cost > kType3ProcedureCacheBytes - held) return bytes;
    } while (!document_bytes->compare_exchange_weak(held, held + cost, std::memory_order_relaxed));
  }
  f.procedure_cache.insert_or_assign(*name, bytes);
  return bytes;
}

float font_type3_advance(PageState& page, const Type3Font& f, uint32_t code) {
  const uint8_t c = static_cast<uint8_t>(code);
  float width = f.missing_width;
  if (!f.widths.widths.empty()) {
    width = *f.widths.width(c);
  } else if (const auto& cached = f.advance_cache[c]) {
    width = cached->first ? cached->second : f.missing_width;
  } else {
    const uint32_t id = glyph_simulator_code_to_gid(f, c);
    const auto name = glyph_simulator_cache_get(f, id);
    auto proc = name ? f.char_procs.find(*name) : f.char_procs.end();
    if (proc != f.char_procs.end()) {
      // The scan draws from the page's content budget for as long as it holds the bytes.
      const uint64_t budget = page.content_budget;
      if (budget == 0) {
        interp_set_incomplete(page, kContentBudgetSpent);
      } else {
        StreamDecodeResult r = pdf_stream_decode_limited(proc->second, budget);
        if (r.ok()) {
          const uint64_t taken = r.is_borrowed ? 0 : content_budget_take(page, r.owned.size());
          const std::optional<float> w = type3_procedure_head(r.bytes()).width;
          f.advance_cache[c] = std::make_pair(w.has_value(), w.value_or(0.0f));
          if (w) width = *w;
          content_budget_give_back(page, taken);
        }
      }
    }
  }
  return static_cast<float>(f.font_matrix[0]) * width * 1000.0f;
}

bool font_type3_numbered_names_match(const Type3Font& f) {
  return f.numbered_names_match.get([&] {
    for (uint32_t c = 0; c < 256; ++c) {
      std::optional<std::string_view> name;
      if (const std::string* d = f.encoding.difference(c))
        name = *d;
      else
        name = standard_encoding_glyph_name(f.encoding.kind, c);
      if (numbered_name_is_mismatch(name, c)) return false;
    }
    return true;
  });
}

}  // namespace folaria::interpret
