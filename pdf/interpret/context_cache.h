#pragma once
// The caches that every context of one render or text job shares (InterpretCache), with the
// 128-bit key type and the per-map randomly keyed hashing every map of the interpreter uses.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>

namespace folaria::interpret {

struct Key128 {
  uint64_t lo = 0, hi = 0;
  bool operator==(const Key128&) const = default;
};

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
struct SeededHash<Key128> {
  HashSeed seed = HashSeed::fresh();
  size_t operator()(const Key128& k) const {
    uint64_t w[2] = {k.lo, k.hi};
    return static_cast<size_t>(seeded_hash_words(seed, w, 2));
  }
};

template <class K, class V>
using SeededMap = std::unordered_map<K, V, SeededHash<K>>;
template <class K>
using SeededSet = std::unordered_set<K, SeededHash<K>>;

// Member 1: 128-bit object keys to a boxed value of one type each, or an empty entry that
// remembers a failure. Shared by every thread that draws the document.
class ColorSpaceCache {
 public:
  // None on a miss; a null pointer for a remembered failure or a value of another type.
  template <class T>
  std::optional<std::shared_ptr<const T>> find(const Key128& k) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = map_.find(k);
    if (it == map_.end()) return std::nullopt;
    if (!it->second.value || it->second.type != std::type_index(typeid(T)))
      return std::shared_ptr<const T>();
    return std::static_pointer_cast<const T>(it->second.value);
  }
  // A null value stores a failure. A later insertion replaces an earlier one.
  template <class T>
  void insert(const Key128& k, std::shared_ptr<const T> v) {
    std::lock_guard<std::mutex> g(m_);
    map_.insert_or_assign(k, Entry{std::move(v), std::type_index(typeid(T))});
  }
  size_t size() const {
    std::lock_guard<std::mutex> g(m_);
    return map_.size();
  }

 private:
  struct Entry {
    std::shared_ptr<const void> value;
    std::type_index type;
  };
  mutable std::mutex m_;
  SeededMap<Key128, Entry> map_;
};

struct PdfFont;
// Member 4: font keys to loaded fonts (null for a failed load). Stays on its thread; the borrow
// flag catches a re-entrant use.
struct FontCache {
  SeededMap<Key128, std::shared_ptr<const PdfFont>> entries;
  bool borrowed = false;
};

class DecodedImageCache;
struct OcGroupsCell;

struct InterpretCache {
  std::shared_ptr<ColorSpaceCache> color_spaces;                 // 1
  std::shared_ptr<std::atomic<uint64_t>> cell_a;                 // 2
  std::shared_ptr<std::atomic<uint64_t>> cell_b;                 // 3
  std::shared_ptr<FontCache> fonts;                              // 4 (one thread)
  std::shared_ptr<std::array<uint64_t, 2>> cell_pair;            // 5 (one thread)
  std::shared_ptr<DecodedImageCache> images;                     // 6
  uint8_t flag = 0;                                              // 7
  // The document's optional-content groups, read once for all contexts of the job.
  std::shared_ptr<OcGroupsCell> oc_groups;
};

// Every map empty with its own random key, cells 0, flag 0.
InterpretCache interp_cache_new();

}  // namespace folaria::interpret
