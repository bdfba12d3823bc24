/*
 * Sorts line indices and gap lists in place, comparing floats through total_order_key so that even
 * not-a-number values keep the strict ordering the standard algorithms require.
 */
#include "pdf/text/orderings.h"

#include <algorithm>

namespace folaria::text {

namespace {
// The indices select into tops, so each must be below its size.
void stable_by_top(std::vector<uint64_t>& indices, std::span<const float> tops) {
  std::stable_sort(indices.begin(), indices.end(), [&](uint64_t a, uint64_t b) {
    return total_order_key(tops[a]) < total_order_key(tops[b]);
  });
}

}  // namespace

void line_top_order(std::vector<uint64_t>& indices, std::span<const float> tops) {
  stable_by_top(indices, tops);
}
void grid_member_top_order(std::vector<uint64_t>& members, std::span<const float> tops) {
  stable_by_top(members, tops);
}

// Leaves gaps partitioned around k, not sorted.
float nth_ascending_gap(std::vector<float>& gaps, size_t k) {
  std::nth_element(gaps.begin(), gaps.begin() + std::ptrdiff_t(k), gaps.end(),
                   [](float a, float b) { return total_order_key(a) < total_order_key(b); });
  return gaps[k];
}

void ascending_gaps(std::vector<float>& gaps) {
  std::sort(gaps.begin(), gaps.end(),
            [](float a, float b) { return total_order_key(a) < total_order_key(b); });
}

}  // namespace folaria::text
