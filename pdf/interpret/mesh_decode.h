#pragma once
// Decoders of the packed vertex data of mesh shadings: free-form and lattice-form triangle
// meshes, Coons and tensor-product patch meshes. Input is the stream's decoded bytes with the
// widths and "Decode" numbers of its dictionary; nothing here touches the object model.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pdf/interpret/mesh.h"

namespace folaria::interpret {

struct PageState;

// Bits are taken most significant first: position p is bit 7 - p % 8 of byte p / 8.
struct MeshBitReader {
  std::span<const uint8_t> data;
  uint64_t pos = 0;
  // n in 1..32, every bit inside the data; the position moves only on success.
  std::optional<uint32_t> read(uint32_t n);
  void align_to_byte() { pos = (pos + 7) & ~uint64_t{7}; }
  bool at_end() const { return pos / 8 >= data.size(); }
};

struct MeshDecodeParams {
  float max_coord = 0;  // 2^bits - 1, as a 32-bit real
  float max_comp = 0;
  ValuePair x_range, y_range;
  uint8_t bits_per_coordinate = 0;
  uint8_t bits_per_component = 0;
  RealList color_ranges;  // the "Decode" numbers from the fifth on
  bool has_function = false;
};
// None with fewer than four "Decode" numbers.
std::optional<MeshDecodeParams> mesh_decode_params(uint8_t bits_per_coordinate,
                                                   uint8_t bits_per_component, bool has_function,
                                                   const RealList& decode);

struct MeshVertex {
  Vec2 point;
  Components color;
  uint32_t flag = 0;
};

// Limits of one shading's records.
constexpr size_t kMeshMaxTriangles = 1048576;
constexpr uint64_t kMeshMaxLatticeVertices = 524288;
constexpr size_t kMeshMaxPatches = 65536;

std::optional<Vec2> mesh_read_point(const MeshDecodeParams& p, MeshBitReader& r);
std::optional<Components> mesh_read_color(uint8_t bits_per_component, MeshBitReader& r,
                                          bool has_function, const RealList& color_ranges,
                                          float max_comp);
std::optional<MeshVertex> mesh_read_vertex(const MeshDecodeParams& p, MeshBitReader& r,
                                           uint8_t bits_per_flag);

// Each gives none when the data is unusable as a whole, and otherwise what could be read; a cap
// that stops the reading marks the page incomplete.
std::optional<std::vector<MeshTriangle>> mesh_read_free_form(
    PageState& page, std::span<const uint8_t> data, uint8_t bits_per_coordinate,
    uint8_t bits_per_component, uint8_t bits_per_flag, bool has_function, const RealList& decode);
std::optional<std::vector<MeshTriangle>> mesh_read_lattice(
    PageState& page, std::span<const uint8_t> data, uint8_t bits_per_coordinate,
    uint8_t bits_per_component, uint32_t vertices_per_row, bool has_function,
    const RealList& decode);
std::optional<std::vector<CoonsPatch>> mesh_read_coons_patches(
    PageState& page, std::span<const uint8_t> data, uint8_t bits_per_coordinate,
    uint8_t bits_per_component, uint8_t bits_per_flag, bool has_function, const RealList& decode);
std::optional<std::vector<TensorPatch>> mesh_read_tensor_patches(
    PageState& page, std::span<const uint8_t> data, uint8_t bits_per_coordinate,
    uint8_t bits_per_component, uint8_t bits_per_flag, bool has_function, const RealList& decode);

// The most bytes a mesh of these widths can use within the record limits: the cap for decoding
// its stream.
uint64_t mesh_stream_cap(uint8_t shading_type, uint8_t bits_per_coordinate,
                         uint8_t bits_per_component, uint8_t bits_per_flag, bool has_function,
                         size_t decode_count, uint32_t vertices_per_row);

}  // namespace folaria::interpret
