#pragma once
// Binary CMap format: Huffman code tables shared by an archive, section readers and the writer
// used by the archive generator.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "pdf/syntax/cmap/cmap.h"

namespace folaria::syntax {

struct BcmapCodeTable {
  struct Node {
    int32_t child[2] = {-1, -1};
    bool leaf = false;
    uint32_t symbol = 0;
  };
  BcmapCodeTable() { nodes.resize(1); }
  std::vector<Node> nodes;
};

class BcmapReader {
 public:
  explicit BcmapReader(std::span<const uint8_t> d) : d_(d) {}
  bool u8(uint8_t& v);
  bool u16(uint16_t& v);
  bool u32(uint32_t& v);
  bool bytes(size_t n, std::span<const uint8_t>& out);
  size_t pos() const { return pos_; }
  size_t left() const { return d_.size() - pos_; }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

// `wide`: symbols are u32 (table A), else u8 (table B).
std::optional<BcmapCodeTable> bcmap_read_code_table(BcmapReader& r, bool wide);

struct BcmapTables {
  BcmapCodeTable a;
  BcmapCodeTable b;
};

// The code tables of the embedded archive (prepared once per process), or null when the archive
// cannot be read. Binary CMaps of other origins are read with these same tables.
const BcmapTables* cmap_embedded_tables();

// Gives the binary data of a predefined CMap index for a usecmap parent, or none.
using BcmapParentData = std::optional<std::span<const uint8_t>> (*)(uint32_t index);

std::unique_ptr<CMap> cmap_parse_binary_with(std::span<const uint8_t> data,
                                             const BcmapTables& tables, BcmapParentData parents,
                                             size_t depth);

// Section readers (body of one section).
bool bcmap_read_codespaces(std::span<const uint8_t> body, CMap& m);
bool bcmap_read_ranges(std::span<const uint8_t> body, CMap& m);
bool bcmap_read_cid_section(std::span<const uint8_t> body, CMap& m, uint8_t width,
                            const BcmapCodeTable& a, const BcmapCodeTable* b);
bool bcmap_read_unicode_section(std::span<const uint8_t> body, CMap& m, const BcmapCodeTable& a,
                                const BcmapCodeTable* b, int fixed_units /* 0: counted */);

// Writing. A coder either counts symbols (to build the tables) or emits their codes.
struct BcmapCoder {
  std::map<uint32_t, uint64_t> count_a, count_b;
  std::map<uint32_t, std::pair<uint32_t, uint8_t>> code_a, code_b;  // symbol -> (code, length)
  bool counting = true;
};
// Serialized code table from symbol frequencies; fills `codes`.
std::vector<uint8_t> bcmap_build_code_table(
    const std::map<uint32_t, uint64_t>& freq, bool wide,
    std::map<uint32_t, std::pair<uint32_t, uint8_t>>& codes);
std::vector<uint8_t> bcmap_write(const CMap& m, BcmapCoder& coder);

}  // namespace folaria::syntax
