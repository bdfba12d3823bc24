#pragma once
// The caches that every context of one render or text job shares (InterpretCache), and the
// per-map randomly keyed hashing of the interpreter's own maps.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pdf/interpret/colour_space_cache.h"
#include "pdf/interpret/font_budget.h"

namespace folaria::syntax {
class PdfDict;
}

namespace folaria::interpret {

// A random 128-bit key drawn once per map.
struct HashSeed {
  uint64_t k0, k1;
  static HashSeed fresh();
};
// Keyed mixing of 64-bit words: the bucket order of one map says nothing about another's.
uint64_t seeded_hash_words(const HashSeed& s, const uint64_t* words, size_t n);

template <class K>
struct SeededHash;
template <>
struct SeededHash<CacheKey> {
  HashSeed seed = HashSeed::fresh();
  size_t operator()(const CacheKey& k) const {
    uint64_t w[2] = {k.lo, k.hi};
    return static_cast<size_t>(seeded_hash_words(seed, w, 2));
  }
};

template <class K, class V>
using SeededMap = std::unordered_map<K, V, SeededHash<K>>;
template <class K>
using SeededSet = std::unordered_set<K, SeededHash<K>>;

struct PdfFont;
// Member 4: font keys to loaded fonts (null for a failed load). Stays on its thread; the borrow
// flag catches a re-entrant use. Bounded in bytes: the fonts are let go whole when the next one
// would pass the budget (drawers keep their own references; a dictionary loaded again gets the
// same identity, so glyph caches keyed by it stay right).
struct DocumentFontCache;
struct FontCache {
  static constexpr uint64_t kBudget = 96ull << 20;
  SeededMap<CacheKey, std::shared_ptr<const PdfFont>> entries;
  bool borrowed = false;
  uint64_t bytes = 0;
  uint64_t budget = kBudget;
  // What the fonts that the page being drawn loads may still decode.
  FontDecodeBudget decode_budget;
  // The document's fonts shared with the other jobs of its pool, when there is such a store: a
  // miss here looks there before it loads.
  std::shared_ptr<DocumentFontCache> document;
  // Set for a thread that loads fonts into the document's store for others (font_prefetch): it
  // sets its FreeType faces aside before a font is stored, so the first thread to draw from the
  // font takes them over instead of opening the program again.
  bool hand_over_faces = false;
  // The font dictionaries that Tf names were found to stand for, by the /Font dictionary of the
  // resource level that held them (kept alive here, so its address names only it) and the name.
  struct NamedFont {
    std::shared_ptr<const syntax::PdfDict> fonts;
    std::string name;
    std::shared_ptr<const syntax::PdfDict> font;
    CacheKey key{};  // font_cache_key of `font`, hashed once
  };
  static constexpr size_t kNamedFontsKept = 256;
  std::vector<NamedFont> named;
  // The standard fallback font, made once for the resolver that made it: a page whose fonts do
  // not resolve (their object stream lost) asks for it at every font change.
  std::shared_ptr<const PdfFont> fallback;
  const void* fallback_resolver = nullptr;
};

// The fonts of one parsed document that every job on every thread may take: only fonts whose
// load depends on the document alone (an embedded program; no Type 3 font, no substitute, no
// fallback). A null entry says the key is loaded by each job itself. A key being loaded is
// claimed so that the other threads wait for it rather than load it again. Bounded in bytes as a
// job's cache is, and let go whole the same way (jobs keep their references).
struct CffProgram;
struct DocumentFontCache {
  std::mutex lock;
  std::condition_variable settled;
  SeededMap<CacheKey, std::shared_ptr<const PdfFont>> entries;
  SeededSet<CacheKey> loading;
  uint64_t bytes = 0;
  uint64_t budget = FontCache::kBudget;
  // The parsed programs of the substitutes the document's fonts stand on, by the program bytes
  // the resolver handed out (it shares one copy of each): a substitute itself stays with its job,
  // its program is the same for every job. A null program is bytes that did not parse.
  static constexpr size_t kSubstitutesKept = 16;
  std::vector<
      std::pair<std::shared_ptr<const std::vector<uint8_t>>, std::shared_ptr<const CffProgram>>>
      substitutes;
  // The text device's tables of the codes' texts, idle between pages: a page takes one for its
  // run and gives it back (the text layer owns their type).
  static constexpr size_t kIdleGlyphTextsKept = 16;
  std::vector<std::shared_ptr<void>> idle_glyph_texts;
};

class DecodedImageCache;
struct OcGroupsCell;

struct InterpretCache {
  std::shared_ptr<ColorSpaceCache> color_spaces;       // 1 (shared by threads)
  std::shared_ptr<std::atomic<uint64_t>> cell_a;       // 2
  std::shared_ptr<std::atomic<uint64_t>> cell_b;       // 3
  std::shared_ptr<FontCache> fonts;                    // 4 (one thread)
  std::shared_ptr<std::array<uint64_t, 2>> cell_pair;  // 5 (one thread)
  std::shared_ptr<DecodedImageCache> images;           // 6
  uint8_t flag = 0;                                    // 7
  // The document's optional-content groups, read once for all contexts of the job.
  std::shared_ptr<OcGroupsCell> oc_groups;
  // Bytes admitted to the glyph-procedure caches of all the document's Type 3 fonts.
  std::shared_ptr<std::atomic<uint64_t>> type3_procedure_bytes;
};

// Every map empty with its own random key, cells 0, flag 0.
InterpretCache interp_cache_new();

}  // namespace folaria::interpret
