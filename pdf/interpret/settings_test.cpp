// Interpreter settings: defaults, sharing between copies, and the default resolvers with the 14
// built-in substitute fonts (opened with FreeType to show that they carry the standard names).
#include "pdf/interpret/settings.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

namespace folaria::interpret {
namespace {

// The font name of a bare CFF program, from its Name INDEX (a single entry).
std::string cff_font_name(std::span<const uint8_t> cff) {
  if (cff.size() < 8) return {};
  // The third header byte is the header's size, and the Name INDEX starts right after the header:
  // a two-byte count, the offset size, count + 1 offsets, then the data.
  const size_t hdr = cff[2];
  const size_t count = (cff[hdr] << 8) | cff[hdr + 1];
  const uint8_t off_size = cff[hdr + 2];
  if (count != 1 || off_size == 0 || off_size > 4) return {};
  // Reads the i-th offset, big-endian and off_size bytes wide.
  auto off = [&](size_t i) {
    size_t v = 0;
    for (uint8_t k = 0; k < off_size; ++k) v = (v << 8) | cff[hdr + 3 + i * off_size + k];
    return v;
  };
  // INDEX offsets count from the byte before the data, hence the - 1. With a 4-byte header and
  // 1-byte offsets, the two offsets sit at 7 and 8, the base is 8, and the first offset, 1, puts
  // the name at byte 9.
  const size_t data = hdr + 3 + 2 * off_size - 1;
  return std::string(reinterpret_cast<const char*>(cff.data()) + data + off(0), off(1) - off(0));
}

// A missing font is recorded as a failure and yields an empty name, so the caller's remaining
// cases still run.
std::string resolved_name(const FontQuery& q) {
  auto r = default_font_resolver(q);
  EXPECT_TRUE(r);
  if (!r) return {};
  EXPECT_EQ(r->face_index, 0u);
  return cff_font_name(*r->bytes);
}

TEST(Settings, Defaults) {
  InterpreterSettings s;
  EXPECT_EQ(s.decode_budget, 1073741824u);
  EXPECT_TRUE(s.layer_overrides && s.layer_overrides->empty());
  EXPECT_TRUE(s.annotation_visibility_overrides && s.annotation_visibility_overrides->empty());
  EXPECT_TRUE(s.annotation_appearance_overrides && s.annotation_appearance_overrides->empty());
  EXPECT_FALSE(s.stop_flag);
  EXPECT_TRUE(s.render_annotations);
  EXPECT_FALSE(s.links_and_widgets_only);
  EXPECT_TRUE(s.apply_usage);
  EXPECT_FALSE(s.skip_tiny_images);
  // Copies share every callback.
  InterpreterSettings copy = s;
  // Comparing the raw pointers shows that both settings hold the same callback object, not equal
  // copies of it.
  EXPECT_EQ(copy.font_resolver.get(), s.font_resolver.get());
  EXPECT_EQ(copy.cmap_resolver.get(), s.cmap_resolver.get());
  EXPECT_EQ(copy.warning_sink.get(), s.warning_sink.get());
  for (InterpreterWarning w = 0; w <= 5; ++w) s.warn(w);   // accepted without effect
  EXPECT_FALSE(s.resolve_cmap(syntax::PredefinedCmap{}));  // index 65: none
  auto first = s.resolve_cmap(syntax::PredefinedCmap{0, {}});
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->empty());
}

TEST(Settings, DefaultFontResolverPicksFaces) {
  EXPECT_EQ(resolved_name(StandardFont::Symbol), "StandardSymbolsPS");
  EXPECT_EQ(resolved_name(StandardFont::ZapfDingbats), "D050000L");
  EXPECT_EQ(resolved_name(StandardFont::TimesBoldItalic), "NimbusRoman-BoldItalic");
  struct Case {
    bool fixed, serif, italic, bold;
    const char* face;
  };
  // The first row sets both fixed and serif to show that fixed pitch takes precedence.
  const Case cases[] = {
      {true, true, false, false, "NimbusMonoPS-Regular"},
      {true, false, true, true, "NimbusMonoPS-BoldItalic"},
      {false, false, false, true, "NimbusSans-Bold"},
      {false, false, false, false, "NimbusSans-Regular"},
      {false, false, true, false, "NimbusSans-Italic"},
      {false, true, true, false, "NimbusRoman-Italic"},
      {false, true, false, true, "NimbusRoman-Bold"},
  };
  for (const Case& c : cases) {
    FallbackFontQuery q;
    q.is_fixed_pitch = c.fixed;
    q.is_serif = c.serif;
    q.is_italic = c.italic;
    q.is_bold = c.bold;
    // The name must not sway the choice: although it contains "Symbol", the flags alone pick a
    // text face.
    q.post_script_name = "Ignored-Symbol";
    EXPECT_EQ(resolved_name(q), c.face);
  }
}

TEST(Settings, BuiltinProgramsAreCffWithStandardGlyphNames) {
  FT_Library lib;
  ASSERT_EQ(FT_Init_FreeType(&lib), 0);
  for (size_t i = 0; i < kStandardFontCount; ++i) {
    const auto font = static_cast<StandardFont>(i);
    std::span<const uint8_t> b = builtin_font_bytes(font);
    // Also guards the read of the first byte below.
    ASSERT_GT(b.size(), 1000u);
    EXPECT_EQ(b[0], 1);  // CFF version 1.0
    // One shared copy per process.
    auto r = default_font_resolver(font);
    // Two separate requests must return the same vector, and the next check ties its contents to
    // the constant data.
    EXPECT_EQ(r->bytes.get(), default_font_resolver(font)->bytes.get());
    EXPECT_TRUE(std::equal(r->bytes->begin(), r->bytes->end(), b.begin(), b.end()));
    FT_Face face;
    // FreeType does not copy a memory font, so the bytes must outlive the face; b views constant
    // data, which does.
    ASSERT_EQ(FT_New_Memory_Face(lib, b.data(), static_cast<FT_Long>(b.size()), 0, &face), 0) << i;
    // The two pi fonts have their own glyph sets, so each gets a name from its own set; "Aacute"
    // checks that the text faces go beyond plain ASCII letters. FT_Get_Name_Index returns 0 for a
    // name the face lacks.
    const char* probe = font == StandardFont::ZapfDingbats ? "a1"
                        : font == StandardFont::Symbol     ? "alpha"
                                                           : "Aacute";
    EXPECT_NE(FT_Get_Name_Index(face, const_cast<char*>(probe)), 0u) << i;
    FT_Done_Face(face);
  }
  FT_Done_FreeType(lib);
}

}  // namespace
}  // namespace folaria::interpret
