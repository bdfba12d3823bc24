/*
 * Plain data for filtered layers: a filter points to a read-only graph of primitives, and the
 * render graph joins root and filter nodes by edges that name node ids. Each node carries its
 * bounds in wide tiles of 256 by 4 pixels, a box that grows by single tiles or by union with
 * another box.
 */
#pragma once
// Filter descriptions and the graph of filtered layers that rasterisation walks.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pdf/raster/core/geometry.h"
#include "pdf/raster/core/types.h"

namespace folaria::raster {

enum class EdgeMode : uint8_t { Duplicate = 0, Wrap = 1, Mirror = 2, None = 3 };

enum class FilterKind : uint8_t {
  Flood = 0,
  GaussianBlur,
  DropShadow,
  ColorMatrix,
  Offset,
  Composite,
  Blend,
  Morphology,
  ConvolveMatrix,
  Turbulence,
  DisplacementMap,
  ComponentTransfer,
  Image,
  Tile,
  DiffuseLighting,
  SpecularLighting
};

struct FilterPrimitive {
  FilterKind kind = FilterKind::Flood;
  float color[4] = {0, 0, 0, 0};  // straight sRGB
  float std_deviation = 0;
  EdgeMode edge_mode = EdgeMode::None;
  float dx = 0, dy = 0;
  // Parameters of the kinds the back end carries but does not apply.
  std::vector<float> params;
};

struct RectF64 {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct FilterGraph {
  std::vector<FilterPrimitive> primitives;
  uint16_t output = 0;
  uint16_t next_id = 0;
  RectF64 expansion_rect;
};

// Copies share one graph, const through this pointer; a default filter holds null.
struct Filter {
  std::shared_ptr<const FilterGraph> graph;
};

struct WideTilesBbox {
  // Inverted bounds are neutral for min and max, so the first tile included sets all four: (3, 7)
  // gives {3, 7, 4, 8}.
  RectU16 bbox{65535, 65535, 0, 0};
  static WideTilesBbox empty() { return {}; }
  // The upper bounds are exclusive, so equal bounds on either axis already mean no tiles.
  bool is_empty() const { return bbox.x0 >= bbox.x1 || bbox.y0 >= bbox.y1; }
  void union_with(const WideTilesBbox& o) {
    bbox.x0 = std::min(bbox.x0, o.bbox.x0);
    bbox.y0 = std::min(bbox.y0, o.bbox.y0);
    bbox.x1 = std::max(bbox.x1, o.bbox.x1);
    bbox.y1 = std::max(bbox.y1, o.bbox.y1);
  }
  void include(uint16_t x, uint16_t y) {
    bbox.x0 = std::min(bbox.x0, x);
    bbox.y0 = std::min(bbox.y0, y);
    bbox.x1 = std::max<uint16_t>(bbox.x1, uint16_t(x + 1));
    bbox.y1 = std::max<uint16_t>(bbox.y1, uint16_t(y + 1));
  }
};

inline WideTilesBbox canvas_wtile_rect(uint16_t w, uint16_t h) {
  // Rounds up so that partly covered tiles count: 257 by 5 pixels gives 2 columns and 2 rows. The
  // sums are 32-bit because 65535 + 255 would wrap in 16 bits.
  return {{0, 0, uint16_t((uint32_t(w) + 255) / 256), uint16_t((uint32_t(h) + 3) / 4)}};
}

enum class RenderNodeKindTag : uint8_t { RootLayer = 0, FilterLayer = 1 };
struct RenderNode {
  uint64_t id = 0;
  RenderNodeKindTag kind = RenderNodeKindTag::RootLayer;
  uint32_t layer_id = 0;
  WideTilesBbox wtile_bbox;
  Filter filter;  // FilterLayer only
  Affine transform;
};
struct RenderEdge {
  uint64_t from = 0, to = 0;
  uint32_t layer_id = 0;  // EdgeKind::Sequential
};

struct RenderGraph {
  std::vector<RenderNode> nodes;
  std::vector<RenderEdge> edges;
  // Starts above 0, the id that nodes and edges default to.
  uint64_t next_node_id = 1;
  std::vector<uint64_t> node_execution_order;
  std::optional<uint64_t> root_node;
  bool has_filters = false;
};

void render_graph_reset(RenderGraph& g, uint16_t w, uint16_t h);
uint64_t render_graph_add_filter_layer(RenderGraph& g, uint32_t layer_id, const Filter& f,
                                       const Affine& t);

}  // namespace folaria::raster
