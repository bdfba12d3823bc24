/*
 * Builds a perfect hash that gives n distinct strings n entries with no gaps or collisions.
 * build_phf tries a sequence of hash keys; for each, try_layout groups the strings into buckets
 * and searches for displacement pairs that send every member to a free slot. Lookup repeats
 * phf_hashes and phf_index with the stored key, so changing either makes tables packed earlier
 * unreadable.
 */
#include "app/context/asset_hash.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "pdf/base/siphash.h"

namespace orvanta::context {

Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  const folaria::base::SipDigest d = folaria::base::siphash13_128(k0, k1, data);
  return {d.lo, d.hi};
}

// g chooses the bucket, while f1 and f2 feed phf_index; the high half of h2 is dropped.
PhfHashes phf_hashes(std::uint64_t key, std::string_view text) {
  Hash128 h = siphash13_128(0, key, text);
  return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
          static_cast<std::uint32_t>(h.h2)};
}

namespace {

bool try_layout(std::uint64_t key, const std::vector<std::string_view>& keys, PhfLayout& out) {
  const auto n = static_cast<std::uint32_t>(keys.size());
  // Rounds up to about five keys a bucket: 12 keys give 16 / 5 = 3 buckets.
  const std::uint32_t buckets = (n + 4) / 5;
  std::vector<PhfHashes> hashes;
  hashes.reserve(n);
  for (auto k : keys) hashes.push_back(phf_hashes(key, k));
  std::vector<std::vector<std::uint32_t>> by_bucket(buckets);
  for (std::uint32_t i = 0; i < n; ++i) by_bucket[hashes[i].g % buckets].push_back(i);
  std::vector<std::uint32_t> bucket_order(buckets);
  for (std::uint32_t b = 0; b < buckets; ++b) bucket_order[b] = b;
  // Large buckets are the hardest to place, so they go first while slots are free. The stable sort
  // keeps ties in a repeatable order.
  std::stable_sort(bucket_order.begin(), bucket_order.end(),
                   [&](auto a, auto b) { return by_bucket[a].size() > by_bucket[b].size(); });

  std::vector<std::uint32_t> slot_owner(n, UINT32_MAX);
  std::vector<std::uint64_t> slot_mark(n, 0);  // generation of the bucket trying a slot
  std::uint64_t generation = 0;
  out.displacements.assign(buckets, {0, 0});
  for (std::uint32_t b : bucket_order) {
    const auto& members = by_bucket[b];
    if (members.empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++generation;
        bool ok = true;
        for (auto m : members) {
          std::uint32_t idx = phf_index(hashes[m], {d1, d2}, n);
          // A mark equal to the current generation means another member of this bucket took the
          // slot in the same try; raising the counter voids old marks without clearing the vector.
          if (slot_owner[idx] != UINT32_MAX || slot_mark[idx] == generation) {
            ok = false;
            break;
          }
          slot_mark[idx] = generation;
        }
        if (!ok) continue;
        for (auto m : members) slot_owner[phf_index(hashes[m], {d1, d2}, n)] = m;
        out.displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return false;
  }
  out.key = key;
  out.order = std::move(slot_owner);
  return true;
}

}  // namespace

PhfLayout build_phf(const std::vector<std::string_view>& keys) {
  PhfLayout layout;
  if (keys.empty()) return layout;
  // A fixed sequence of keys keeps builds reproducible.
  std::uint64_t key = 0x6f7276616e746131ULL;
  // Equal strings collide under every key, so duplicates use up all attempts and end in the throw.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (try_layout(key, keys, layout)) return layout;
    key = key * 6364136223846793005ULL + 1442695040888963407ULL;
  }
  throw std::runtime_error("no perfect hash layout found");
}

}  // namespace orvanta::context
