#pragma once
// A path too long to be held whole as elements (its older part packed in the context's spill)
// handed to the rasteriser in parts, each small enough to be flattened or stroked on its own,
// so that the whole path is drawn while only one part at a time is held as rasteriser elements.
#include <cstddef>
#include <span>
#include <vector>

#include "pdf/interpret/path_helpers.h"
#include "pdf/raster/cpu/dispatcher.h"

namespace folaria::render {

namespace ip = folaria::interpret;
namespace rs = folaria::raster;

// Elements of one part, the few added at a cut aside.
constexpr size_t kLongPathPart = size_t(1) << 16;

// Minimum and maximum over every point of the spilled and held elements, NaN ignored.
ip::Rect long_path_bounds(const ip::PathSpill& spill, std::span<const ip::PathEl> held);
// Length of the control polygons and number of subpaths, as the dash estimate counts them.
std::pair<double, double> long_path_length(const ip::PathSpill& spill,
                                           std::span<const ip::PathEl> held);

// The parts in path order. For a fill, a part cut inside a subpath ends with that subpath's
// closing line as every part does, and the next begins with the reverse of that line: the two
// cancel, so the parts' lines together bound what the whole path bounds. For a stroke, parts
// hold whole subpaths; a subpath longer than a part is cut into pieces that overlap by one
// element, with butt caps at each cut. Under dashes (whose caps are every dash's) a cut falls
// only in a gap of the pattern, where nothing joins, and each piece takes the dash offset of
// its place.
class LongPathParts {
 public:
  LongPathParts(const ip::PathSpill& spill, std::span<const ip::PathEl> held, bool stroke,
                uint8_t cap, double dash_offset, std::vector<double> dashes);
  bool operator()(rs::PathPart& out);

 private:
  bool fill_part(rs::PathPart& out);
  bool stroke_part(rs::PathPart& out);
  // Reads the current subpath on into sub, up to limit elements in sub; true when it ended.
  bool read_subpath(rs::Path& sub, size_t limit);
  void take(const ip::PathEl& e, rs::Path& into);
  bool next_piece(rs::PathPart& out);
  bool subpath_closed() const;
  // Whether the current point lies strictly inside a gap of the dashes.
  bool at_gap() const;

  ip::PathReader reader_;
  bool stroke_;
  std::vector<double> dashes_;
  double period_ = 0;
  uint8_t cap_;
  double dash_offset_;
  // Where reading stands: current point, subpath start, the last element and where it began,
  // the subpath's length up to that start and to the current point.
  ip::Vec2 cur_{}, start_{}, last_start_{};
  ip::PathEl last_{}, first_{};
  ip::PathVerb last_verb_ = ip::PathVerb::MoveTo;
  bool has_first_ = false;
  double len_last_ = 0, len_cur_ = 0;
  bool fill_open_ = false;  // the last fill part was cut inside a subpath
  rs::Path carry_;          // a subpath read for a part it did not fit
  bool carry_whole_ = false;
  bool in_long_ = false;  // between the pieces of a long subpath
  bool long_closed_ = false;
};

}  // namespace folaria::render
