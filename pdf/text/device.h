#pragma once
// The text device: the content interpreter's operator loop (content_loop.h) bound to a TextDevice,
// which records every shown glyph as a GlyphRun in device space and keeps marked-content exclusion,
// replacement spans and clips (as boxes) instead of painting anything.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "pdf/interpret/context.h"
#include "pdf/interpret/context_cache.h"
#include "pdf/interpret/context_form.h"
#include "pdf/syntax/content.h"
#include "pdf/syntax/page.h"
#include "pdf/text/records.h"

namespace folaria::text {

namespace ip = folaria::interpret;

// The device half of the interpreter's clip and restore steps: clips reach the device's
// clip-box stack as boxes cut by the current one.
class TextClipDevice : public ip::ClipDevice {
 public:
  explicit TextClipDevice(TextDevice& d) : dev(d) {}
  void push_clip(const ip::PathElements& device_path, ip::FillRule rule) override;
  void pop_clip() override;
  TextDevice& dev;
};

// The codes' texts and widths for one page's device, lent from the document's font store for
// the page and given back after it (its entries depend on the font and the code alone, so any
// page of the document may take them over); a fresh set without a store.
class GlyphTextLoan {
 public:
  explicit GlyphTextLoan(std::shared_ptr<ip::DocumentFontCache> store);
  ~GlyphTextLoan();
  GlyphTextLoan(const GlyphTextLoan&) = delete;
  GlyphTextLoan& operator=(const GlyphTextLoan&) = delete;
  const std::shared_ptr<GlyphTextCache>& texts() const { return texts_; }

 private:
  std::shared_ptr<ip::DocumentFontCache> store_;
  std::shared_ptr<GlyphTextCache> texts_;
};

// Walks one lexer's operations until it reports none or the abandon flag is set.
void text_run_content(syntax::ContentLexer& lexer, const syntax::ResourcesRef& resources,
                      ip::InterpretContext& ctx, TextDevice& dev);
// The page's content in pieces of at least 64 KiB through the loop; true when it was cut.
bool text_run_page_content(const syntax::PdfPage& page, const syntax::ResourcesRef& resources,
                           ip::InterpretContext& ctx, TextDevice& dev);
// A whole content stream as a nested run: its unbalanced saves are closed and its Q cannot reach
// the state the run began with; the page's flags become warnings of kinds 2 and 3.
void text_run_content_balanced(syntax::ByteView content, const syntax::ResourcesRef& resources,
                               ip::InterpretContext& ctx, TextDevice& dev);
// One form XObject; `ref` is the owning object (none for a direct stream: no recursion guard).
void text_form_draw(const syntax::ResourcesRef& parent, const ip::FormXObject& form,
                    std::optional<syntax::PdfObjRef> ref, ip::InterpretContext& ctx,
                    TextDevice& dev);
void text_restore_state(ip::InterpretContext& ctx, TextDevice& dev);
// With no path, the current path is filled.
void text_fill_path(ip::InterpretContext& ctx, TextDevice& dev, const ip::PathElements* path);
void text_apply_pending_clip(ip::InterpretContext& ctx, TextDevice& dev);

void text_begin_marked_content(TextDevice& dev, std::string_view tag, std::optional<int32_t> mcid);
// A device-space box drawn inside the open span (`suppressed`: drawn inside an excluded region).
void text_span_add_box(TextDevice& dev, const DeviceBox& box, Vec2 direction, bool suppressed);
// Ends the open replacement span: its runs join the page's runs, or it becomes a ReplacementSpan.
void text_span_close(TextDevice& dev);

// The glyph's Unicode text as the device records it (ligatures not yet expanded); none when no
// source gives text.
std::optional<std::u32string> text_glyph_unicode(const ip::PdfFont& font, uint32_t code,
                                                 uint8_t length);
// U+FB00..U+FB06 expanded to their letters; the text as UTF-8.
std::string text_expand_ligatures(std::u32string_view text);

// Per-glyph debug lines on standard error: on when FOLARIA_TEXT_DEBUG exists (any value), read
// once per process; the reset makes the next test read the environment again.
bool text_debug_enabled();
void text_debug_reset_for_test();
// "[a, b, c, d, e, f]", each number in shortest round-trip form.
std::string matrix_debug_format(const ip::Affine& m);

}  // namespace folaria::text
