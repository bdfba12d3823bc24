#pragma once
// Loaded fonts: the four kinds (Type 1 family, TrueType, Type 0, Type 3), the font cache keyed by
// the hash of a font dictionary's text, standard-14 substitutes, code reading, glyph selection,
// advances and the glyph of a shown code.
#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pdf/interpret/cmap_parse.h"
#include "pdf/interpret/context_cache.h"
#include "pdf/interpret/context_settings.h"
#include "pdf/interpret/encoding.h"
#include "pdf/interpret/font_program.h"
#include "pdf/interpret/font_settings.h"
#include "pdf/interpret/gstate.h"
#include "pdf/interpret/page_state.h"
#include "pdf/syntax/object.h"
#include "pdf/syntax/page.h"

namespace folaria::interpret {

enum class FontKind : uint8_t { Type1 = 0, TrueType = 1, Type0 = 2, Type3 = 3 };

using FontKey = CacheKey;
// SipHash-1-3 (both keys zero, 128-bit output) of the length of the dictionary's text as a
// little-endian u64 followed by that text.
FontKey font_cache_key(const syntax::PdfDict* dict);

using NameToGid = std::unordered_map<std::string, uint32_t>;
// A CFF charset as a name map, first glyph id of a name winning; built on first use.
class CffNameMap {
 public:
  const NameToGid& get(const CffProgram& p) const;

 private:
  mutable std::once_flag once_;
  mutable NameToGid map_;
};

struct StandardSubstitute {
  SimpleWidths widths;
  SimpleEncoding encoding;
  std::shared_ptr<const CffProgram> cff;
  std::shared_ptr<const SfntProgram> sfnt;
  PostNameMap post;
  CffNameMap cff_names;
  mutable std::unordered_map<uint32_t, uint32_t> glyph_code_map;  // glyph id -> last code
  // The glyph of each one-byte code once looked up (a page shows the same few codes again and
  // again; the lookup goes through the glyph name).
  mutable std::array<uint32_t, 256> code_glyph{};
  mutable std::bitset<256> code_glyph_known;
  // Likewise the width of each one-byte code that the widths do not give, found through the
  // glyph name (the font this substitute stands in for is one job's own).
  mutable std::array<float, 256> code_width{};
  mutable std::bitset<256> code_width_known, code_width_found;
  bool approximate = true;
  EncodingKind effective = EncodingKind::BuiltIn;
  StandardFont font = StandardFont::Helvetica;
};

class NumberedNamesFlag {
 public:
  template <class F>
  bool get(F&& compute) const {
    std::call_once(once_, [&] { value_ = compute(); });
    return value_;
  }

 private:
  mutable std::once_flag once_;
  mutable bool value_ = false;
};

struct Type1Font {
  enum class Program : uint8_t { Standard, Cff, Type1 };
  std::shared_ptr<const syntax::CMap> to_unicode;
  Program program = Program::Standard;
  std::unique_ptr<StandardSubstitute> standard;
  SimpleWidths widths;
  SimpleEncoding encoding;
  std::shared_ptr<const CffProgram> cff;
  std::vector<std::optional<std::string>> gid_names;  // Cff: name of each glyph id
  std::shared_ptr<const Type1Program> type1;
  NameToGid names;  // Cff or Type1: glyph name -> glyph id
  std::optional<StandardFont> guess;
  FontKey identity;
  NumberedNamesFlag numbered_names_match;
};

struct TrueTypeFont {
  bool embedded = false;
  std::unique_ptr<StandardSubstitute> standard;
  SimpleWidths widths;
  SimpleEncoding encoding;
  std::string base_font;
  std::optional<uint32_t> flags;
  std::shared_ptr<const SfntProgram> program;
  PostNameMap post;
  std::unordered_map<uint32_t, std::u32string> gid_unicode;
  // Codes already mapped; the font may be shared by the jobs of several threads.
  mutable std::mutex code_gid_lock;
  mutable std::unordered_map<uint8_t, uint32_t> code_gid_cache;
  CffNameMap cff_names;
  bool nonsymbolic_default = false;
  EncodingKind effective = EncodingKind::BuiltIn;
  std::shared_ptr<const syntax::CMap> to_unicode;
  FontKey identity;
  NumberedNamesFlag numbered_names_match;
};

struct VerticalMetric {
  float w1y = 0, vx = 0, vy = 0;
};

struct CidToGidMap {
  bool identity = true;
  std::unordered_map<uint32_t, uint32_t> cid_to_gid, gid_to_cid;
};

struct Type0Font {
  enum class Program : uint8_t { OpenType, Cff, Type1 };
  Program program_kind = Program::OpenType;
  std::shared_ptr<const SfntProgram> sfnt;
  std::shared_ptr<const CffProgram> cff;
  std::shared_ptr<const Type1Program> type1;
  CffNameMap cff_names;
  std::unique_ptr<syntax::CMap> cmap;
  bool horizontal = true;
  std::shared_ptr<const syntax::CMap> to_unicode;
  float default_width = 1000;
  std::unordered_map<uint32_t, float> widths;
  std::pair<float, float> default_vertical{880, -1000};  // (vy, w1y)
  std::unordered_map<uint32_t, VerticalMetric> vertical_metrics;
  CidToGidMap cid_to_gid;
  CmapDeferred cid_to_unicode;
  std::vector<uint8_t> cid_to_unicode_bytes;
  bool from_resolver = false;
  bool to_unicode_by_cid = false;
  bool cjk_collection = false;
  syntax::CmapCollectionKind collection = syntax::CmapCollectionKind::Custom;
  std::string base_font;  // the CIDFont's /BaseFont, for notices
  bool to_unicode_identity = false;
  bool standard_glyph_order = false;
};

struct Type3Font {
  SimpleWidths widths;
  mutable std::array<std::optional<std::pair<bool, float>>, 256> advance_cache;
  std::shared_ptr<const syntax::CMap> to_unicode;
  SimpleEncoding encoding;
  std::unordered_map<std::string, syntax::PdfStream> char_procs;
  syntax::DictRef font_dict;
  // The glyph simulator: ids handed out to names in the order they are first asked for.
  mutable std::unordered_map<uint32_t, std::string> id_to_name{{0, ".notdef"}};
  mutable std::unordered_map<std::string, uint32_t> name_to_id{{".notdef", 0}};
  mutable uint32_t next_id = 1;
  std::array<double, 4> font_bbox{0, 0, 0, 0};
  std::array<double, 6> font_matrix{0.001, 0, 0, 0.001, 0, 0};
  float missing_width = 0;
  NumberedNamesFlag numbered_names_match;
  // The decoded procedures the drawing side has asked for, by glyph name; kept for the font's
  // life. Used by the one thread that interprets the page.
  mutable std::unordered_map<std::string, std::shared_ptr<const syntax::Bytes>> procedure_cache;
};

struct PdfFont {
  FontKind kind = FontKind::Type1;
  std::shared_ptr<const Type1Font> type1;
  std::shared_ptr<const TrueTypeFont> truetype;
  std::shared_ptr<const Type0Font> type0;
  std::shared_ptr<const Type3Font> type3;
  FontKey identity;
  bool program_cut = false;  // its embedded program was damaged, ended early or was cut
};

struct FontLoadResult {
  PdfFont font;
  bool fallback = false;
};

// The font cache of one document: a dictionary loads once; an unreadable one stays unreadable.
// The font cache is the shared resource cache's (context_cache.h). An unreadable dictionary keeps
// the fallback font built for it the first time (identity 0; null when the resolver had no
// fallback program), so a later Tf does not build it again.
std::optional<FontLoadResult> font_load(FontCache& cache, const FontSettings& settings,
                                        const syntax::DictRef& font_dict);
// The same load, handing out the cache's own font: a page changes fonts every few words, and a
// copy per change costs an allocation and five reference counts. `key` is
// font_cache_key(font_dict), worked out by the caller once per dictionary.
std::optional<std::shared_ptr<const PdfFont>> font_load_shared(FontCache& cache,
                                                               const FontSettings& settings,
                                                               const syntax::DictRef& font_dict,
                                                               const FontKey& key);
std::optional<FontLoadResult> font_standard_fallback(const FontResolver& resolver);

// Loads ahead, on threads of its own, the fonts of one /Font dictionary that the document's font
// store of `cache` keeps and does not hold yet (embedded programs and CID-keyed fonts), so that a
// page's first text finds them loaded, or being loaded, instead of loading them one after another
// on the page's thread; they decode within `decode_budget`, the page's font decode budget. Nothing
// happens without a store. Going away, it tells its threads to stop after the font in hand and
// waits for them.
class FontPrefetch {
 public:
  static constexpr size_t kMaxFonts = 16;
  static constexpr size_t kMaxThreads = 4;
  FontPrefetch() = default;
  FontPrefetch(const FontCache& cache, const FontSettings& settings, const syntax::DictRef& fonts,
               uint64_t decode_budget);
  ~FontPrefetch();
  FontPrefetch(const FontPrefetch&) = delete;
  FontPrefetch& operator=(const FontPrefetch&) = delete;
  // How many fonts were handed to the threads.
  size_t fonts() const;
  // Waits until the threads have loaded every one of them.
  void wait();

 private:
  struct Work;
  std::shared_ptr<Work> work_;
  std::vector<std::thread> threads_;
};
// Sets the calling thread's FreeType faces of every program of the font aside for the next thread
// that draws from it (FontFaces::hand_over), the program of its substitute included.
void font_hand_over_faces(const PdfFont& font);
// The parsed program of substitute program bytes: the one of the document's store, parsed once
// for all its jobs; parsed here without a store.
std::shared_ptr<const CffProgram> substitute_cff_program(const FontProgramBytes& bytes,
                                                         DocumentFontCache* store);
// About the memory a cached font holds: its embedded program (twice: the bytes and the parsed
// faces) and its tables; substitutes from the system are shared and not counted.
uint64_t font_cache_cost(const PdfFont& font);

// Standard-14 substitution.
struct StandardMatch {
  StandardFont font;
  bool exact;
};
std::string remove_subset_tag(std::string name);
std::optional<StandardMatch> standard_font_match(const syntax::PdfDict* font_dict,
                                                 const syntax::PdfDict* descriptor);
FallbackFontQuery font_fallback_query(const syntax::PdfDict* font_dict,
                                      const syntax::PdfDict* descriptor);
StandardFont standard_font_from_query(const FallbackFontQuery& q);
std::unique_ptr<StandardSubstitute> standard_font_load(const syntax::PdfDict* font_dict,
                                                       StandardFont font, bool approximate,
                                                       const FontResolver& resolver,
                                                       DocumentFontCache* store = nullptr);
std::unique_ptr<StandardSubstitute> standard_font_substitute(const syntax::PdfDict* font_dict,
                                                             const FontResolver& resolver,
                                                             DocumentFontCache* store = nullptr);
std::optional<float> standard_font_glyph_width(StandardFont font, std::string_view name);
// The standard metrics with their name rules: "sfthyphen" is "hyphen", "nbspace" is "space" and
// ".notdef" is 250 in every font.
std::optional<float> standard_glyph_width(StandardFont font, std::string_view name);
// The CFF programs of the URW base35 fonts installed with the system, by standard font (a fixed
// list of files; no name from a document reaches it).
FontResolver font_resolver_system_urw();

// Glyph names of codes of simple fonts.
std::optional<std::string_view> font_glyph_name_for_code(const StandardSubstitute& s,
                                                         uint32_t code);
std::optional<std::string_view> font_cff_glyph_name_for_code(const Type1Font& f, uint32_t code);
std::optional<std::string_view> font_type1_glyph_name_for_code(const Type1Font& f, uint32_t code);
std::optional<std::string_view> truetype_glyph_name_for_code(const TrueTypeFont& f, uint32_t code);
std::optional<std::string_view> type1_font_glyph_name(const Type1Font& f, uint32_t code);
std::optional<char32_t> font_simple_code_to_unicode(const Type1Font& f, uint32_t code);
// The same for a standard-14 substitute (of a Type 1-family or a TrueType font without its own
// program), its effective encoding kind standing in for the base kind.
std::optional<char32_t> font_simple_code_to_unicode(const StandardSubstitute& s, uint32_t code);
bool font_numbered_names_match(const Type1Font& f);

// TrueType glyph mapping.
std::optional<uint32_t> truetype_unicode_to_gid(const SfntProgram& p, char32_t scalar);
std::optional<uint32_t> truetype_mac_roman_to_gid(const SfntProgram& p, std::string_view name,
                                                  std::optional<char32_t> scalar);
uint32_t font_truetype_code_to_gid(const TrueTypeFont& f, uint32_t code);
bool font_truetype_numbered_names_match(const TrueTypeFont& f);
// One 'cmap' subtable lookup (formats 0, 4, 6, 10, 12, 13); none when unmapped or unusable.
std::optional<uint32_t> cmap_subtable_lookup(std::span<const uint8_t> table, uint32_t offset,
                                             uint32_t code);
struct CmapRecord {
  uint16_t platform, encoding;
  uint32_t offset;
};
std::vector<CmapRecord> cmap_usable_records(std::span<const uint8_t> table);
// The glyph the first usable (1,0) subtable maps the code to (glyph 0 included), for text
// extraction's test of whether a code is mapped there.
std::optional<uint32_t> truetype_find_mac_roman_cmap(std::span<const CmapRecord> records,
                                                     std::span<const uint8_t> table, uint32_t code);

// Glyph selection.
constexpr uint32_t kCompositeAccentMarker = 1u << 24;
uint32_t font_outline_glyph_for_code(const PdfFont& font, uint32_t code, uint8_t length = 0);
uint32_t standard_font_glyph_for_code(const StandardSubstitute& s, uint32_t code);
std::optional<uint32_t> glyph_name_hash_lookup(const StandardSubstitute& s, std::string_view name);
// The top of the outline of the substitute's glyph "x", the height accents are composed against;
// the fallback when the program has no such glyph.
double standard_font_x_height(const StandardSubstitute& s, double fallback);

// CID-keyed fonts.
// `program_cut` as font_decode_stream's `cut`, for the embedded program.
std::unique_ptr<Type0Font> font_cid_load(const syntax::PdfDict& font_dict,
                                         const FontResolver& font_resolver,
                                         const CmapResolver& cmap_resolver,
                                         FontDecodeBudget& budget, bool* program_cut = nullptr);
struct FontCode {
  uint32_t code = 0;
  uint8_t length = 1;
};
FontCode font_next_code(const PdfFont& font, std::span<const uint8_t> text, size_t pos);
// The length that font_next_code found goes with the code; 0 tries the lengths 1 to 4.
uint32_t font_cid_for_code(const Type0Font& f, uint32_t code, uint8_t length = 0);
std::pair<double, double> font_cid_vertical_origin(const PdfFont& font, uint32_t code,
                                                   uint8_t length = 0);
std::pair<double, double> font_cid_advance(const Type0Font& f, uint32_t code, uint8_t length = 0);
bool font_name_is_arial_or_times(std::string_view name);

float cid_read_default_width(const syntax::PdfDict& d);
std::pair<float, float> cid_read_default_vertical(const syntax::PdfDict& d);
std::unordered_map<uint32_t, float> cid_read_widths(const syntax::PdfDict& d);
std::unordered_map<uint32_t, VerticalMetric> cid_read_vertical_metrics(const syntax::PdfDict& d);

// Type 3 fonts.
std::unique_ptr<Type3Font> type3_font_load(const syntax::DictRef& font_dict,
                                           const CmapResolver& resolver, FontDecodeBudget& budget);
uint32_t glyph_simulator_code_to_gid(const Type3Font& f, uint32_t code);
std::optional<std::string> glyph_simulator_cache_get(const Type3Font& f, uint32_t gid);
float font_type3_advance(PageState& page, const Type3Font& f, uint32_t code);
// What a glyph procedure's first d0 or d1 says: d0 makes a coloured glyph, d1 (or neither) an
// uncoloured one; the width is its first operand when that is finite.
struct Type3ProcedureHead {
  bool coloured = false;
  std::optional<float> width;
};
Type3ProcedureHead type3_procedure_head(syntax::ByteView content);
// Whether no code 0 to 255 carries a numbered glyph name that its digits do not give (the names
// of the /Differences and the base encoding); computed once per font.
bool font_type3_numbered_names_match(const Type3Font& f);
// The decoded procedure of a simulated glyph id, through the font's procedure cache; null for an
// id without a name or procedure, a stream that does not decode, or a spent content budget (the
// page then marked incomplete). Only small procedures decoded with budget to spare are kept, and
// with a document counter only while the document's kept procedures stay within
// kType3ProcedureCacheBytes.
constexpr uint64_t kType3ProcedureCacheBytes = 32ull << 20;
constexpr uint64_t kType3ProcedureMaxKept = 65536;
std::shared_ptr<const syntax::Bytes> type3_glyph_procedure(
    PageState& page, const Type3Font& f, uint32_t gid,
    std::atomic<uint64_t>* document_bytes = nullptr);

// Advances and the glyph of a shown code, over the text state of the graphics state.
std::optional<float> font_type1_advance(const Type1Font& f, uint32_t code);
float font_truetype_advance(const TrueTypeFont& f, uint32_t code);
// The w0 (or, for a vertical Type 0 font, w1) of a code in thousandths of text space. A Type 3
// glyph without a width scans its procedure on the page's content budget.
float font_code_width(PageState& page, const PdfFont& font, uint32_t code, uint8_t length = 1);
// Moves the text matrix by the code's advance with the state's size, spacing and scaling.
void font_code_advance(PageState& page, const PdfFont& font, GraphicsState& gs, uint32_t code,
                       uint8_t length);
// The same advance with the code's width `w` (font_code_width) already known.
void font_code_advance_by(const PdfFont& font, GraphicsState& gs, float w, uint32_t code,
                          uint8_t length);

struct InterpretContext;

// Everything a Type 3 glyph procedure is run with later, taken where the code was shown.
struct Type3GlyphContext {
  GraphicsState state;
  syntax::ResourcesRef resources;
  InterpretCache cache;
  SettingsRef settings;
  syntax::PdfXrefHandle document;
  std::shared_ptr<const Type3Font> font;
  uint32_t glyph_id = 0;
  uint32_t nesting = 0;  // the context's form depth plus one
  uint32_t code = 0;
};

// An outline glyph (font, glyph id, code), or with `type3` set a Type 3 glyph whose procedure
// draws it; with its transform from glyph space (1000 units per em) into user space.
struct PdfGlyph {
  PdfFont font;
  uint32_t glyph_id = 0;
  uint32_t code = 0;
  std::array<double, 6> transform{};
  std::unique_ptr<Type3GlyphContext> type3;
};
std::array<double, 6> pdf_glyph_transform(const GraphicsState& gs, double dx, double dy);
// The glyph of a shown code in the context's current state; (dx, dy) is the glyph origin's
// offset in glyph units. A Type 3 glyph takes a copy of the state and of the resources.
PdfGlyph pdf_glyph_build(const PdfFont& font, uint32_t glyph_id, uint32_t code,
                         const InterpretContext& ctx, double dx, double dy,
                         const syntax::PdfResources* resources);

// The Unicode text of a code as text extraction finds it: ToUnicode, the collection's map, the
// glyph name. Empty when nothing gives text.
std::u32string font_code_unicode(const PdfFont& font, uint32_t code, uint8_t length = 1);
// The text of a Type 1-family code from its encoding and glyph names, ToUnicode left aside.
std::u32string font_type1_code_unicode_by_names(const Type1Font& f, uint32_t code);
bool font_is_embedded(const PdfFont& font);
bool font_has_to_unicode(const PdfFont& font);

}  // namespace folaria::interpret
