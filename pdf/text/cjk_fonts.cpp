// CJK system fonts: candidates in table order under each root, faces probed through FreeType and
// scored by script key and weight; the choice per (bold, collection, family class) is kept for
// the process.
#include "pdf/text/cjk_fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "pdf/base/encoding/utf8.h"

namespace folaria::text {

namespace {

using interpret::FallbackFontQuery;
using interpret::FontProgramBytes;
using interpret::FontQuery;
using interpret::ResolvedFont;
using syntax::CmapCollectionKind;

// Tested against the path, the opened file and the bytes actually read.
constexpr uint64_t kMaxFontFile = 100663296;  // 96 MiB
// Faces from index 32 on are not probed, which bounds the work on a collection.
constexpr uint32_t kMaxFaces = 32;

// In order of preference. The GB1 and CNS1 rows share this list and differ in their key words and
// probe character.
const std::vector<const char*> kChinese = {
    "truetype/wqy/wqy-microhei.ttc",
    "wenquanyi/wqy-microhei/wqy-microhei.ttc",
    "wqy-microhei/wqy-microhei.ttc",
    "truetype/wqy/wqy-zenhei.ttc",
    "wenquanyi/wqy-zenhei/wqy-zenhei.ttc",
    "wqy-zenhei/wqy-zenhei.ttc",
    "truetype/droid/DroidSansFallbackFull.ttf",
    "google-droid-sans-fonts/DroidSansFallbackFull.ttf",
    "truetype/arphic/uming.ttc",
    "arphic-uming/uming.ttc",
};

// A face qualifies only if its charmap has `probe`; `keys` are whole words in the family name that
// mark the face for this script. The `files` are relative to a font root.
struct CjkRow {
  CmapCollectionKind kind;
  std::vector<const char*> keys;
  char32_t probe;
  std::vector<const char*> files;
};

// Built on the first call and kept for the process, so the row pointers that row_of returns stay
// valid.
const std::array<CjkRow, 4>& cjk_table() {
  static const std::array<CjkRow, 4> t = {{
      {CmapCollectionKind::Japan1,
       {"JP", "Japanese"},
       0x7269,
       {"truetype/fonts-japanese-gothic.ttf", "ipa-gothic/ipag.ttf",
        "truetype/takao-gothic/TakaoGothic.ttf", "truetype/vlgothic/VL-Gothic-Regular.ttf"}},
      {CmapCollectionKind::GB1, {"SC", "GB"}, 0x6B22, kChinese},
      {CmapCollectionKind::CNS1, {"TC", "HK", "CNS"}, 0x8AAA, kChinese},
      {CmapCollectionKind::Korea1,
       {"KR", "Korean"},
       0xD55C,
       {"truetype/nanum/NanumGothic.ttf", "nanum/NanumGothic.ttf", "truetype/baekmuk/gulim.ttf",
        "truetype/unfonts-core/UnDotum.ttf"}},
  }};
  return t;
}

struct Found {
  FontProgramBytes bytes;  // null: nothing found
  uint32_t face = 0;
};

// Lock order: a lookup holds g_font_lock while load_file takes g_file_lock. Taking them the other
// way round could deadlock.
std::mutex g_font_lock;
std::map<std::tuple<bool, uint8_t, uint8_t, std::vector<std::string>>, Found> g_fonts;
std::mutex g_file_lock;
std::map<std::string, FontProgramBytes> g_files;  // null: not loadable
std::atomic<uint64_t> g_files_read{0};

bool contains(std::string_view s, std::string_view w) {
  return s.find(w) != std::string_view::npos;
}
bool starts(std::string_view s, std::string_view w) { return s.substr(0, w.size()) == w; }

// Each path is tried once. A failure is stored as null too, so a font installed later is not seen
// while the cache stands. The lock is held while reading, so two threads cannot load the same file
// twice.
FontProgramBytes load_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_file_lock);
  if (auto it = g_files.find(path); it != g_files.end()) return it->second;
  FontProgramBytes out;
  struct stat st {};
  // Checked before opening, because opening a named pipe can block until something writes to it.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      uint64_t(st.st_size) <= kMaxFontFile) {
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      struct stat fst {};
      // Checked again on the open file, since the path may have come to name another one in
      // between.
      if (::fstat(fileno(f), &fst) == 0 && S_ISREG(fst.st_mode) &&
          uint64_t(fst.st_size) <= kMaxFontFile) {
        auto buf = std::make_shared<std::vector<uint8_t>>();
        uint8_t chunk[65536];
        bool ok = true;
        while (true) {
          size_t n = std::fread(chunk, 1, sizeof chunk, f);
          if (n == 0) break;
          buf->insert(buf->end(), chunk, chunk + n);
          // The file can grow while it is read, so the size reported earlier is not relied on.
          if (buf->size() > kMaxFontFile) {
            ok = false;
            break;
          }
        }
        if (std::ferror(f)) ok = false;
        if (ok) out = std::move(buf);
        // Counts files that were opened and read, including those dropped for a read error or
        // their size; cache hits do not count.
        g_files_read.fetch_add(1);
      }
      std::fclose(f);
    }
  }
  g_files[path] = out;
  return out;
}

std::string decode_name(const FT_SfntName& n) {
  std::string out;
  // Names of these two platforms are big-endian 16-bit units: the bytes 00 42 give "B". An odd
  // last byte is ignored.
  if (n.platform_id == 0 || n.platform_id == 3) {
    for (FT_UInt i = 0; i + 1 < n.string_len; i += 2) {
      char32_t c = char32_t(n.string[i]) << 8 | n.string[i + 1];
      // Surrogates are not paired up, so a character outside the basic plane becomes two
      // replacement characters. The ASCII words searched for are unaffected.
      if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
      encoding::utf8_append(out, c);
    }
  } else {
    for (FT_UInt i = 0; i < n.string_len; i++) out += char(n.string[i]);
  }
  return out;
}

// Joins every record with this id, whatever its language or platform, so a key word may come from
// any of them.
std::string names_of(FT_Face face, FT_UShort id) {
  std::string out;
  const FT_UInt count = FT_Get_Sfnt_Name_Count(face);
  for (FT_UInt i = 0; i < count; i++) {
    FT_SfntName n;
    if (FT_Get_Sfnt_Name(face, i, &n) != 0 || n.name_id != id) continue;
    if (!out.empty()) out += ' ';
    out += decode_name(n);
  }
  return out;
}

// Whole words only and case-sensitive: "JP" is found in "Gothic JP" but not in "GothicJP".
bool has_word(std::string_view s, std::string_view w) {
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
    size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) j++;
    if (j > i && s.substr(i, j - i) == w) return true;
    i = j;
  }
  return false;
}

// The first file with a usable face ends the search, and roots come before files: any match under
// the first root beats a preferred file under the second. Scores only choose between the faces of
// one file.
Found search(const CjkRow& row, bool bold, const std::vector<std::string>& roots) {
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return {};
  Found result;
  for (const std::string& root : roots) {
    for (const char* file : row.files) {
      FontProgramBytes bytes = load_file(root + "/" + file);
      if (!bytes) continue;
      int best_score = -1;
      uint32_t best_face = 0;
      for (uint32_t i = 0; i < kMaxFaces; i++) {
        FT_Face face = nullptr;
        // FreeType reads from this buffer without copying it, so `bytes` must outlive the face. If
        // one index fails the next is still tried.
        if (FT_New_Memory_Face(lib, bytes->data(), FT_Long(bytes->size()), FT_Long(i), &face) != 0)
          continue;
        const bool counts = face->charmap && FT_Get_Char_Index(face, row.probe) != 0;
        if (counts) {
          // 1 for having the probe character, 5 with a key word, and 2 more for the right weight.
          // Script therefore outranks weight: the right script in the wrong weight scores 5, the
          // reverse 3.
          int score = 1;
          const std::string family = names_of(face, 1);
          for (const char* k : row.keys)
            if (has_word(family, k)) score = 5;
          std::string sub = names_of(face, 2);
          for (char& c : sub)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
          const bool face_bold =
              contains(sub, "bold") || contains(sub, "semibold") || contains(sub, "heavy");
          // A face without a subfamily name counts as regular.
          const bool regular = sub.empty() || contains(sub, "regular") || contains(sub, "normal") ||
                               contains(sub, "medium");
          if ((bold && face_bold) || (!bold && !face_bold && regular)) score += 2;
          // Strictly greater, so the earliest face wins a tie.
          if (score > best_score) {
            best_score = score;
            best_face = i;
          }
        }
        // Read before FT_Done_Face, which frees the face record.
        const FT_Long faces = face->num_faces;
        FT_Done_Face(face);
        if (FT_Long(i) + 1 >= faces) break;
      }
      if (best_score >= 0) {
        result = Found{bytes, best_face};
        FT_Done_FreeType(lib);
        return result;
      }
    }
  }
  FT_Done_FreeType(lib);
  return result;
}

const CjkRow* row_of(const std::optional<syntax::CmapCharacterCollection>& c) {
  if (!c) return nullptr;
  for (const CjkRow& r : cjk_table())
    if (r.kind == c->kind) return &r;
  return nullptr;
}

}  // namespace

// Removes a subset tag of exactly six capitals: "ABCDEF+SimSun" becomes "simsun", while
// "Abcdef+SimSun" becomes "abcdef+simsun". Only ASCII letters are lowered; other bytes pass
// through.
std::string font_name_normalise(std::string_view name) {
  std::string n(name);
  if (n.find('+') == 6) {
    bool tag = true;
    for (size_t i = 0; i < 6; i++)
      if (n[i] < 'A' || n[i] > 'Z') tag = false;
    if (tag) n.erase(0, 7);
  }
  for (char& c : n)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return n;
}

// The first match wins, so the order matters: "fangsong" contains "song" and has to be tested
// before the class 1 names. No match gives 0.
uint8_t font_family_class(std::string_view raw) {
  const std::string n = font_name_normalise(raw);
  if (contains(n, "fangsong") || contains(n, "simfang") ||
      contains(n, "\xE4\xBB\xBF\xE5\xAE\x8B") || starts(n, "fzfs"))
    return 4;
  if (contains(n, "simsun") || contains(n, "stsong") || contains(n, "songti") ||
      contains(n, "song") || contains(n, "\xE5\xAE\x8B") || starts(n, "fzss") ||
      starts(n, "fzbs") || starts(n, "fzxbs") || starts(n, "fzcs"))
    return 1;
  if (contains(n, "simhei") || contains(n, "stheiti") || contains(n, "stxihei") ||
      contains(n, "heiti") || contains(n, "\xE9\xBB\x91") || starts(n, "fzht") ||
      starts(n, "fzhei") || starts(n, "fzlth") || starts(n, "fzdh"))
    return 2;
  if (contains(n, "kaiti") || contains(n, "stkaiti") || contains(n, "kai") ||
      contains(n, "\xE6\xA5\xB7") || starts(n, "fzkt") || starts(n, "fzkai"))
    return 3;
  return 0;
}

std::vector<std::string> default_font_roots() {
  return {"/usr/share/fonts", "/usr/local/share/fonts"};
}

// A system font that is found takes precedence over `wrapped`. The wrapped resolver is asked when
// the query is of another kind, system fonts are off, the collection has no row or no file fits;
// if it is null or empty the answer is nullopt.
interpret::FontResolver system_font_resolver_new(interpret::FontResolver wrapped, bool enabled,
                                                 std::vector<std::string> roots) {
  auto fn = [wrapped, enabled,
             roots = std::move(roots)](const FontQuery& q) -> std::optional<ResolvedFont> {
    auto pass = [&]() -> std::optional<ResolvedFont> {
      if (wrapped && *wrapped) return (*wrapped)(q);
      return std::nullopt;
    };
    const auto* fq = std::get_if<FallbackFontQuery>(&q);
    if (!fq || !enabled) return pass();
    // Read on every query, so a change takes effect at once, even for cached fonts. Only the exact
    // value "0" turns them off.
    if (const char* env = std::getenv("FOLARIA_SYSTEM_FONTS"); env && std::string_view(env) == "0")
      return pass();
    const CjkRow* row = row_of(fq->character_collection);
    if (!row) return pass();
    const bool bold = fq->font_weight >= 600 || fq->is_bold;
    const std::string name = fq->post_script_name ? *fq->post_script_name
                             : fq->font_name      ? *fq->font_name
                                                  : std::string();
    const uint8_t cls = font_family_class(name);
    Found f;
    {
      // Held through the search, so threads asking for the same key search once. It is released
      // before pass() runs, so a wrapped resolver may itself take this lock.
      std::lock_guard<std::mutex> lock(g_font_lock);
      // The roots are part of the key, so resolvers with different roots do not share results.
      auto key = std::make_tuple(bold, uint8_t(row->kind), cls, roots);
      auto it = g_fonts.find(key);
      // An empty result is stored as well, which spares later queries the search.
      if (it == g_fonts.end()) it = g_fonts.emplace(key, search(*row, bold, roots)).first;
      f = it->second;
    }
    if (!f.bytes) return pass();
    return ResolvedFont{f.bytes, f.face};
  };
  return std::make_shared<const interpret::FontResolverFn>(std::move(fn));
}

void system_font_caches_reset_for_test() {
  // Same order as in a lookup. Both maps must go: with g_files left, a new search would reuse the
  // loaded bytes and the count would stay at 0.
  std::lock_guard<std::mutex> a(g_font_lock);
  std::lock_guard<std::mutex> b(g_file_lock);
  g_fonts.clear();
  g_files.clear();
  g_files_read.store(0);
}

uint64_t system_font_files_read_for_test() { return g_files_read.load(); }

}  // namespace folaria::text
