#pragma once
// The perfect-hash layout shared by the asset packer and the runtime lookup: SipHash-1-3
// (128-bit output) of the key, then one displacement pair per bucket of about five keys.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta::context {

struct Hash128 {
  std::uint64_t h1;
  std::uint64_t h2;
};
Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data);

struct PhfHashes {
  std::uint32_t g, f1, f2;
};
PhfHashes phf_hashes(std::uint64_t key, std::string_view text);

using Displacement = std::pair<std::uint32_t, std::uint32_t>;

inline std::uint32_t phf_index(const PhfHashes& h, Displacement d, std::uint32_t entries) {
  return (d.second + h.f1 * d.first + h.f2) % entries;
}

struct PhfLayout {
  std::uint64_t key = 0;
  std::vector<Displacement> displacements;
  // order[i] = the key (by input position) stored at entry i
  std::vector<std::uint32_t> order;
};
// Finds a hash key and displacements that give every key its own entry.
// Keys must be distinct. Empty input gives an empty layout.
PhfLayout build_phf(const std::vector<std::string_view>& keys);

}  // namespace orvanta::context
