#pragma once
// Random damage for the mutation tests: 1 to 8 edits per copy (a byte overwritten, a run erased,
// a run of one token character inserted, a cut, a copy of another part of the file). Each test
// keeps its own seed, so a failing iteration can be replayed.
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

namespace folaria::fuzz {

// The test's own count, or OV_MUTATION_ITERATIONS (`make sanitize` runs 10,000).
inline int mutation_iterations(int fallback) {
  const char* e = std::getenv("OV_MUTATION_ITERATIONS");
  return e ? std::atoi(e) : fallback;
}

struct Mutations {
  std::string_view tokens;  // characters an inserted run repeats
  unsigned longest_run;     // an inserted run holds 1 to longest_run characters
  bool copies;              // whether copying another part of the file is one of the edits
  unsigned shortest_copy;   // a copy holds shortest_copy to shortest_copy + 63 bytes
};

// Syntax-level damage: delimiters, references and comments.
inline constexpr Mutations kSyntaxMutations{"<<[(/0 R)>>]%\n", 8, true, 0};

inline void mutate(std::string& s, std::mt19937& rng, const Mutations& m) {
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int k = 0; k < edits && !s.empty(); ++k) {
    const size_t at = rng() % s.size();
    switch (rng() % (m.copies ? 5 : 4)) {
      case 0:
        s[at] = static_cast<char>(rng());
        break;
      case 1:
        s.erase(at, 1 + rng() % 16);
        break;
      case 2:
        s.insert(at, std::string(1 + rng() % m.longest_run, m.tokens[rng() % m.tokens.size()]));
        break;
      case 3:
        s.resize(at);
        break;
      default:
        s.insert(at, s.substr(rng() % s.size(), m.shortest_copy + rng() % 64));
        break;
    }
  }
}

}  // namespace folaria::fuzz
