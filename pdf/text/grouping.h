#pragma once
// Run groups that share one reading frame (the four orientations, rotated text, text along a
// curve), the box of every run in its group's frame, and the layout of each group.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pdf/text/records.h"

namespace folaria::text {

// Axis aligned: the smaller component of the direction is at most 0.15.
bool direction_axis_aligned(Vec2 d);
// Same sense and at most 0.15 apart (about 8.6 degrees).
bool same_direction(Vec2 a, Vec2 b);

// Lays out one group: its run indices, one box per index in the group's frame.
GroupLayout text_layout_group(std::span<const GlyphRun> runs, std::span<const uint64_t> indices,
                              std::span<const Box> boxes, uint8_t axis_group,
                              uint8_t group_orientation);

using OrientationLists = std::array<std::vector<uint64_t>, 4>;

// The box of a run's bbox in the frame of orientation group q, on a page of W x H.
Box orientation_group_box(const Box& b, uint64_t q, float W, float H);

// Iteration over the four orientation groups, in group order; it owns the lists.
struct OrientationGroupIter {
  std::span<const GlyphRun> runs;
  float W = 0, H = 0;
  OrientationLists groups;
  size_t next = 0;
};
std::optional<GroupLayout> orientation_group_next(OrientationGroupIter& it);

// The layouts of the non-empty orientation groups, by ascending group top (stable).
std::vector<GroupLayout> text_layout_orientation_groups(std::span<const GlyphRun> runs, float W,
                                                        float H, OrientationLists groups);

struct RunGroups {
  OrientationLists orientation;
  std::vector<std::vector<uint64_t>> curved;  // in chain order
  struct Rotated {
    Vec2 direction;
    std::vector<uint64_t> indices;
  };
  std::vector<Rotated> rotated;  // in creation order
};
RunGroups group_runs(std::span<const GlyphRun> runs);

enum class StraightenedKind { kRotated, kCurved };
struct StraightenedGroup {
  StraightenedKind kind = StraightenedKind::kRotated;
  Vec2 direction;  // of a rotated group
  std::span<const uint64_t> indices;
};
GroupLayout text_layout_straightened_group(std::span<const GlyphRun> runs,
                                           const StraightenedGroup& group);

struct GroupedLayouts {
  std::vector<GroupLayout> axis;   // by group top
  std::vector<GroupLayout> extra;  // curved groups, then rotated groups
};
// Groups the runs and lays out every group.
GroupedLayouts text_layout_run_groups(std::span<const GlyphRun> runs, float W, float H);

}  // namespace folaria::text
