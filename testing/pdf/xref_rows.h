#pragma once
// The cross-reference rows that both test PDF writers (the syntax layer's and the object
// layer's) put in their files: the entries of a classic table, and the binary rows of a
// cross-reference stream with /W [1 4 2].
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

namespace folaria::syntax::testing {

// Offsets: number -> (offset, generation); members: number -> (object stream, index).
template <class Gen>
using XrefOffsets = std::map<uint32_t, std::pair<size_t, Gen>>;
using XrefMembers = std::map<uint32_t, std::pair<uint32_t, size_t>>;

template <class Gen>
uint32_t xref_max_number(const XrefOffsets<Gen>& offsets, const XrefMembers* members = nullptr) {
  uint32_t max = 0;
  for (const auto& [n, o] : offsets) max = std::max(max, n);
  if (members)
    for (const auto& [n, m] : *members) max = std::max(max, n);
  return max;
}

// "0 N" and the rows of objects 0 to max: 0 the head of the free list, unwritten numbers free,
// written ones at their offset plus `shift` with their generation (or `generation_of`'s).
template <class Gen>
std::string classic_xref_rows(const XrefOffsets<Gen>& offsets, uint32_t max, int64_t shift = 0,
                              const std::map<uint32_t, uint16_t>& generation_of = {}) {
  std::string out = "0 " + std::to_string(max + 1) + "\n0000000000 65535 f\r\n";
  for (uint32_t n = 1; n <= max; ++n) {
    char row[40];
    auto it = offsets.find(n);
    if (it == offsets.end()) {
      std::snprintf(row, sizeof row, "0000000000 00000 f\r\n");
    } else {
      auto g = generation_of.find(n);
      const unsigned gen =
          g != generation_of.end() ? g->second : static_cast<unsigned>(it->second.second);
      std::snprintf(row, sizeof row, "%010lld %05u n\r\n",
                    static_cast<long long>(static_cast<int64_t>(it->second.first) + shift), gen);
    }
    out += row;
  }
  return out;
}

// The unfiltered rows of objects 0 to max: type 1 at an offset, type 2 in an object stream,
// type 0 free (object 0 with generation `zero_generation`).
template <class Gen>
std::string xref_stream_rows(const XrefOffsets<Gen>& offsets, const XrefMembers& members,
                             uint32_t max, uint32_t zero_generation) {
  std::string rows;
  auto put = [&](int type, uint64_t f2, uint32_t f3) {
    rows.push_back(static_cast<char>(type));
    for (int i = 3; i >= 0; --i) rows.push_back(static_cast<char>((f2 >> (8 * i)) & 0xFF));
    rows.push_back(static_cast<char>((f3 >> 8) & 0xFF));
    rows.push_back(static_cast<char>(f3 & 0xFF));
  };
  for (uint32_t n = 0; n <= max; ++n) {
    if (auto it = offsets.find(n); it != offsets.end()) {
      put(1, it->second.first, static_cast<uint32_t>(it->second.second));
    } else if (auto m = members.find(n); m != members.end()) {
      put(2, m->second.first, static_cast<uint32_t>(m->second.second));
    } else {
      put(0, 0, n == 0 ? zero_generation : 0);
    }
  }
  return rows;
}

}  // namespace folaria::syntax::testing
