#pragma once
// Font programs: bare CFF, TrueType/OpenType in the sfnt container and Type 1, parsed by
// FreeType. A loaded program is immutable and shared; the FreeType face behind it is not
// thread-safe, so every thread that draws from a program opens its own face on first use (or
// takes over the face of a thread that only loaded it).
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pdf/interpret/font_settings.h"

namespace folaria::interpret {

// One path segment of a glyph outline in glyph space (1000 units per em).
struct OutlineSegment {
  enum Kind : uint8_t { Move, Line, Quad, Cubic, Close } kind = Move;
  double pts[6] = {0, 0, 0, 0, 0, 0};
};
using GlyphOutline = std::vector<OutlineSegment>;

enum class ProgramKind : uint8_t { Cff, Sfnt, Type1 };

// The per-thread FreeType faces of one program's bytes.
class FontFaces {
 public:
  FontFaces(FontProgramBytes bytes, uint32_t face_index)
      : bytes_(std::move(bytes)), face_index_(face_index) {}
  ~FontFaces();
  FontFaces(const FontFaces&) = delete;
  FontFaces& operator=(const FontFaces&) = delete;
  // This thread's face (opened on first use, or one set aside by another thread), or null when
  // the bytes do not open.
  void* face() const;  // FT_Face
  // Sets this thread's face aside for the next thread that asks for one: a thread that loaded
  // the program for others to draw from, and will not touch the face again.
  void hand_over() const;
  // Faces opened so far and not yet closed: those of threads and those set aside.
  size_t open_faces() const;
  const FontProgramBytes& bytes() const { return bytes_; }
  uint32_t face_index() const { return face_index_; }

 private:
  struct Entry {
    void* library = nullptr;
    void* face = nullptr;
  };
  FontProgramBytes bytes_;
  uint32_t face_index_;
  mutable std::mutex m_;
  mutable std::unordered_map<std::thread::id, Entry> faces_;
  mutable std::vector<Entry> spare_;
};

struct ProgramCommon {
  std::shared_ptr<FontFaces> faces;
  uint32_t glyph_count = 0;
  uint16_t units_per_em = 1000;
  bool hinted = false;
  std::array<double, 6> font_matrix{0.001, 0, 0, 0.001, 0, 0};
  // The index FreeType takes for each glyph id, when it differs (a bare CID-keyed CFF program is
  // addressed by CID there); empty when they are the same.
  std::vector<uint32_t> parser_index;
  uint32_t parser_glyph(uint32_t gid) const {
    return gid < parser_index.size() ? parser_index[gid] : gid;
  }
  // Outline and advance of a glyph id at 1000 units per em; none when the glyph has none.
  std::optional<GlyphOutline> outline(uint32_t gid) const;
  std::optional<float> advance(uint32_t gid) const;
  // The outline, and the advance as advance() gives it read from the same glyph load: a program
  // without hinting metrics (a bare CFF one) loads the whole glyph for its advance alone. Hinted
  // programs scale the load, so their advance is not read from it.
  struct OutlineLoad {
    std::optional<GlyphOutline> outline;
    std::optional<float> advance;
    bool advance_read = false;  // `advance` comes from the load
  };
  OutlineLoad outline_and_advance(uint32_t gid) const;
  // The face's best Unicode character map, and with a variation selector its variation
  // sequences: a non-default sequence gives its own glyph. 0 when unmapped.
  uint32_t unicode_glyph(char32_t u, std::optional<char32_t> selector = std::nullopt) const;
};

struct CffProgram : ProgramCommon {
  bool cid_keyed = false;
  // The charset as (glyph id, name) pairs; CID-keyed programs have CIDs instead of names.
  std::vector<std::pair<uint32_t, std::string>> charset_names;
  std::unordered_map<uint32_t, uint32_t> cid_to_gid;  // CID-keyed: charset CID -> glyph id
  // The program's own encoding, code to glyph id; empty when it has none.
  std::optional<std::array<uint32_t, 256>> encoding;
};

struct SfntProgram : ProgramCommon {
  uint32_t face_index = 0;
  // Table tag -> bytes within the (possibly repaired) program bytes.
  std::unordered_map<uint32_t, std::span<const uint8_t>> tables;
  std::shared_ptr<const CffProgram> cff;
  std::span<const uint8_t> table(const char tag[4]) const;
};

struct Type1Program : ProgramCommon {
  std::vector<std::string> glyph_names;  // by glyph index; empty for a glyph without a name
  std::optional<std::array<uint32_t, 256>> encoding;  // code -> glyph index
  std::string font_name;
};

std::shared_ptr<const CffProgram> cff_program_load(FontProgramBytes bytes);
std::shared_ptr<const SfntProgram> sfnt_program_load(FontProgramBytes bytes, uint32_t face_index);
std::shared_ptr<const Type1Program> type1_program_load(FontProgramBytes bytes);

// Glyph name -> glyph id from the 'post' table.
using PostNameMap = std::unordered_map<std::string, uint32_t>;
PostNameMap post_glyph_name_map(const SfntProgram& program);
std::vector<std::optional<std::string>> post_read_pascal_names(std::span<const uint8_t> bytes);

// Whether the bytes start with an sfnt header (or a collection whose first face has one).
bool sfnt_header_is_font(std::span<const uint8_t> bytes);
// The table of an sfnt face by tag, found through the table directory.
std::optional<std::span<const uint8_t>> sfnt_find_table(std::span<const uint8_t> bytes,
                                                        uint32_t face_index, const char tag[4]);
// The Type 1 forms accepted before FreeType sees the bytes.
bool type1_header_accepted(std::span<const uint8_t> bytes);

inline FontProgramBytes font_bytes(std::vector<uint8_t> v) {
  return std::make_shared<const std::vector<uint8_t>>(std::move(v));
}

}  // namespace folaria::interpret
