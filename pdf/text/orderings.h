#pragma once
// The orderings of the layout, each written once. Coordinates compare by the IEEE 754 totalOrder
// (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN), so no two keys are ever unordered.
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

namespace folaria::text {

inline int32_t total_order_key(float f) {
  const int32_t b = std::bit_cast<int32_t>(f);
  return b ^ static_cast<int32_t>(static_cast<uint32_t>(b >> 31) >> 1);
}
inline bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }
inline bool total_equal(float a, float b) { return total_order_key(a) == total_order_key(b); }

// What the run orderings read: the anchor table and the x0 of every kept run.
struct AnchorView {
  std::span<const uint64_t> anchors;
  std::span<const float> run_x0;
  uint64_t anchor(uint64_t p) const { return p < anchors.size() ? anchors[p] : p; }
  float left(uint64_t p) const {
    const uint64_t a = anchor(p);
    return a < run_x0.size() ? run_x0[a] : 0.0f;
  }
};

// Positions of one line: by the anchor's left edge, then the anchor, then the position, so runs
// sharing an anchor (a base and its combining marks) stay together in content order.
struct AnchoredLeftOrder {
  AnchorView v;
  bool operator()(uint64_t a, uint64_t b) const {
    const int32_t la = total_order_key(v.left(a)), lb = total_order_key(v.left(b));
    if (la != lb) return la < lb;
    const uint64_t A = v.anchor(a), B = v.anchor(b);
    if (A != B) return A < B;
    return a < b;
  }
};

inline bool anchored_left_order(const AnchorView& v, uint64_t a, uint64_t b) {
  return AnchoredLeftOrder{v}(a, b);
}

// Segments of an interleaving group and pieces of a line: left edge, then a position.
struct LeftThenPosition {
  float left;
  uint64_t position;
};
inline bool left_then_position_less(const LeftThenPosition& a, const LeftThenPosition& b) {
  const int32_t la = total_order_key(a.left), lb = total_order_key(b.left);
  if (la != lb) return la < lb;
  return a.position < b.position;
}
// `segment_left_order` keys on (left edge, range start), `piece_left_order` on (left edge,
// first position); both are this comparison.
inline bool segment_left_order(const LeftThenPosition& a, const LeftThenPosition& b) {
  return left_then_position_less(a, b);
}
inline bool piece_left_order(const LeftThenPosition& a, const LeftThenPosition& b) {
  return left_then_position_less(a, b);
}

// Line indices by the top edge of their box, stable (equal tops keep ascending index).
void line_top_order(std::vector<uint64_t>& indices, std::span<const float> tops);
// The members of one group of look-alike lines by their top edge, stable.
void grid_member_top_order(std::vector<uint64_t>& members, std::span<const float> tops);
// The gap list of a line, ascending.
void ascending_gaps(std::vector<float>& gaps);
// The k-th gap (k below the size) of the ascending order, without sorting the rest.
float nth_ascending_gap(std::vector<float>& gaps, size_t k);

}  // namespace folaria::text
