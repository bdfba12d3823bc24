// Font programs over FreeType: our own sfnt directory reader, the 'head' and 'post' repairs and
// checks, the Type 1 header checks, and the names, encodings and metrics taken once at load.
#include "pdf/interpret/font_program.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_CID_H
#include FT_FONT_FORMATS_H
#include FT_OUTLINE_H

#include <cstring>

#include "pdf/interpret/big_endian.h"
#include "pdf/interpret/glyph_tables.h"

namespace folaria::interpret {

namespace {

// Packs four characters in the byte order of the file, so "OTTO" becomes 0x4F54544F and compares
// directly with a tag read by be32.
uint32_t tag_of(const char t[4]) { return be32(reinterpret_cast<const uint8_t*>(t)); }

bool is_sfnt_version(const uint8_t* p) {
  const uint32_t v = be32(p);
  return v == 0x00010000u || v == tag_of("OTTO") || v == tag_of("true");
}

// The offset of a face's table directory, or none.
std::optional<size_t> face_offset(std::span<const uint8_t> b, uint32_t face_index) {
  if (b.size() < 12) return std::nullopt;
  if (be32(b.data()) == tag_of("ttcf")) {
    const uint32_t n = be32(b.data() + 8);
    // The whole offset entry has to lie inside the data: face 1 needs 12 + 4 * 2 = 20 bytes. The
    // 64-bit arithmetic keeps a large index from wrapping past the check.
    if (face_index >= n || 12 + 4ull * (face_index + 1) > b.size()) return std::nullopt;
    const uint32_t off = be32(b.data() + 12 + 4 * face_index);
    if (off + 12ull > b.size()) return std::nullopt;
    return off;
  }
  if (face_index != 0) return std::nullopt;
  return 0;
}

// `offset` counts from the start of the whole data, also for a face inside a collection.
struct TableRecord {
  uint32_t tag, offset, length;
  size_t record_at;
};

// Records come out in file order, duplicates included, and a directory that runs past the data
// gives the records that fit. Table offsets and lengths are not checked here; table_bytes does
// that.
std::vector<TableRecord> table_directory(std::span<const uint8_t> b, uint32_t face_index) {
  std::vector<TableRecord> out;
  const auto off = face_offset(b, face_index);
  if (!off) return out;
  const uint16_t n = be16(b.data() + *off + 4);
  for (uint32_t i = 0; i < n; ++i) {
    const size_t r = *off + 12 + 16ull * i;
    if (r + 16 > b.size()) break;
    const TableRecord t{be32(b.data() + r), be32(b.data() + r + 8), be32(b.data() + r + 12), r};
    out.push_back(t);
  }
  return out;
}

std::optional<std::span<const uint8_t>> table_bytes(std::span<const uint8_t> b,
                                                    const TableRecord& t) {
  // Widened before adding: in 32 bits, offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 and
  // pass.
  if (static_cast<uint64_t>(t.offset) + t.length > b.size()) return std::nullopt;
  return b.subspan(t.offset, t.length);
}

FT_Face ft(void* f) { return static_cast<FT_Face>(f); }

std::string font_format(FT_Face f) {
  const char* s = FT_Get_Font_Format(f);
  // Null becomes an empty string, which equals none of the format names the loaders compare with.
  return s ? s : "";
}

void fill_common(ProgramCommon& p, FT_Face f) {
  p.glyph_count = static_cast<uint32_t>(f->num_glyphs);
  // A zero here would end up as the divisor in the outline and advance scales.
  p.units_per_em = f->units_per_EM ? f->units_per_EM : 1000;
}

// The program's own encoding through the Adobe charmap FreeType builds from it.
std::optional<std::array<uint32_t, 256>> adobe_encoding(FT_Face f) {
  for (int i = 0; i < f->num_charmaps; ++i) {
    const FT_Encoding e = f->charmaps[i]->encoding;
    if (e != FT_ENCODING_ADOBE_STANDARD && e != FT_ENCODING_ADOBE_CUSTOM &&
        e != FT_ENCODING_ADOBE_EXPERT && e != FT_ENCODING_ADOBE_LATIN_1)
      continue;
    // FT_Get_Char_Index reads the selected charmap, so the selection has to come first. The first
    // Adobe charmap that can be selected wins, and codes it does not map get 0.
    if (FT_Set_Charmap(f, f->charmaps[i]) != 0) continue;
    std::array<uint32_t, 256> enc{};
    for (uint32_t c = 0; c < 256; ++c) enc[c] = FT_Get_Char_Index(f, c);
    return enc;
  }
  return std::nullopt;
}

std::string glyph_name(FT_Face f, uint32_t gid) {
  char buf[256];
  // An empty string means no name, whether the face has no names at all or this lookup failed.
  if (!FT_HAS_GLYPH_NAMES(f) || FT_Get_Glyph_Name(f, gid, buf, sizeof buf) != 0) return {};
  return buf;
}

// An INDEX at `at`: its count and the offset just past it; none when it runs past the data.
std::optional<std::pair<uint32_t, size_t>> cff_index(std::span<const uint8_t> b, size_t at) {
  if (at + 2 > b.size()) return std::nullopt;
  const uint32_t count = be16(b.data() + at);
  // An empty INDEX is the two count bytes alone, with no offset size or offsets after them.
  if (count == 0) return std::make_pair(0u, at + 2);
  if (at + 3 > b.size()) return std::nullopt;
  const uint8_t size = b[at + 2];
  if (size < 1 || size > 4) return std::nullopt;
  // There are count + 1 offsets, and they are 1-based, counted from the byte before the data. With
  // `at` 10, count 2, size 1 and offsets 1, 4, 6, the data starts at 16 and the INDEX ends at 16 -
  // 1 + 6 = 21.
  const size_t offsets = at + 3, data = offsets + (count + 1ull) * size;
  if (data > b.size()) return std::nullopt;
  uint64_t last = 0;
  for (uint8_t i = 0; i < size; ++i) last = (last << 8) | b[offsets + count * size + i];
  if (last == 0 || data - 1 + last > b.size()) return std::nullopt;
  return std::make_pair(count, static_cast<size_t>(data - 1 + last));
}

// The number of charstrings of the first font of a CFF program, from its Top DICT.
std::optional<uint32_t> cff_charstrings_count(std::span<const uint8_t> b) {
  if (b.size() < 4) return std::nullopt;
  // The third header byte is the header's size, which is where the Name INDEX starts; the Top DICT
  // INDEX follows it directly.
  auto names = cff_index(b, b[2]);
  if (!names) return std::nullopt;
  const size_t top = names->second;
  auto tops = cff_index(b, top);
  // An empty INDEX has no offset size byte, so it must be ruled out before that byte is read
  // below.
  if (!tops || tops->first == 0) return std::nullopt;
  // The first Top DICT's bytes.
  const uint8_t size = b[top + 2];
  auto off = [&](uint32_t i) {
    uint64_t v = 0;
    for (uint8_t k = 0; k < size; ++k) v = (v << 8) | b[top + 3 + i * size + k];
    return v;
  };
  // One byte before the real data, so that the 1-based offsets can be added as they are.
  const size_t data = top + 3 + (tops->first + 1ull) * size - 1;
  const size_t from = data + off(0), to = data + off(1);
  // cff_index checked the last offset alone; the first two can still be out of order or out of
  // range.
  if (from > to || to > b.size()) return std::nullopt;
  std::optional<int64_t> operand, charstrings;
  // Operands come before their operator, so the latest integer is held until an operator uses or
  // drops it. The bytes 29 0 0 1 0 17 read as operand 256, then the charstrings offset 256. A
  // number cut off by the end of the DICT falls to the last branch, which skips one byte and
  // forgets the operand.
  for (size_t p = from; p < to;) {
    const uint8_t c = b[p];
    if (c == 28 && p + 2 < to) {
      operand = static_cast<int16_t>(be16(b.data() + p + 1));
      p += 3;
    } else if (c == 29 && p + 4 < to) {
      operand = static_cast<int32_t>(be32(b.data() + p + 1));
      p += 5;
    } else if (c == 30) {
      // A real number is packed in half-bytes and ends at the first one equal to 15, in either
      // half of a byte. Its value is dropped, as an offset has to be an integer.
      while (++p < to && (b[p] & 0x0F) != 0x0F && (b[p] >> 4) != 0x0F) {
      }
      ++p;
      operand.reset();
    } else if (c >= 32 && c <= 246) {
      // One-byte integers: 32 gives -107, 139 gives 0 and 246 gives 107.
      operand = c - 139;
      ++p;
    } else if (c >= 247 && c <= 250 && p + 1 < to) {
      // Two-byte positives run from 108 (247, 0) to 1131 (250, 255); the next branch mirrors them
      // from -108 to -1131.
      operand = (c - 247) * 256 + b[p + 1] + 108;
      p += 2;
    } else if (c >= 251 && c <= 254 && p + 1 < to) {
      operand = -(c - 251) * 256 - b[p + 1] - 108;
      p += 2;
    } else if (c == 12) {
      // Both bytes of an escaped operator are skipped together; otherwise a second byte of 17
      // would be taken for the charstrings operator.
      p += 2;
      operand.reset();
    } else {
      if (c == 17) charstrings = operand;
      ++p;
      operand.reset();
    }
  }
  // Refused before the cast to size_t, which would turn a negative offset into a huge one.
  if (!charstrings || *charstrings <= 0) return std::nullopt;
  auto cs = cff_index(b, static_cast<size_t>(*charstrings));
  if (!cs) return std::nullopt;
  return cs->first;
}

bool starts_with(std::span<const uint8_t> b, std::string_view s) {
  return b.size() >= s.size() && std::memcmp(b.data(), s.data(), s.size()) == 0;
}
bool type1_clear_header(std::span<const uint8_t> b) {
  return starts_with(b, "%!PS-AdobeFont") || starts_with(b, "%!FontType");
}

}  // namespace

// Each entry sits in either the map or the spare list, so it is released once. The face goes
// before its library, because FT_Done_FreeType frees the faces still open in it. An entry may hold
// a library without a face when the bytes did not open.
FontFaces::~FontFaces() {
  auto done = [](const Entry& e) {
    if (e.face) FT_Done_Face(ft(e.face));
    if (e.library) FT_Done_FreeType(static_cast<FT_Library>(e.library));
  };
  for (auto& [id, e] : faces_) done(e);
  for (const Entry& e : spare_) done(e);
}

void* FontFaces::face() const {
  std::lock_guard<std::mutex> lock(m_);
  // The entry is made before anything is opened, so a thread whose attempt failed gets null again
  // on later calls instead of retrying. The lock covers the containers, not the caller's later use
  // of the face.
  auto [it, fresh] = faces_.try_emplace(std::this_thread::get_id());
  if (!fresh) return it->second.face;
  if (!spare_.empty()) {
    // Each face has a library of its own, so the two move together to this thread.
    it->second = spare_.back();
    spare_.pop_back();
    return it->second.face;
  }
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return nullptr;
  // Stored before the face is tried, so the destructor releases the library even when the face
  // does not open.
  it->second.library = lib;
  FT_Face f = nullptr;
  // FreeType reads from this memory for as long as the face lives without copying it; `bytes_`
  // keeps it alive.
  if (!bytes_ || FT_New_Memory_Face(lib, bytes_->data(), static_cast<FT_Long>(bytes_->size()),
                                    static_cast<FT_Long>(face_index_), &f) != 0)
    return nullptr;
  it->second.face = f;
  return f;
}

void FontFaces::hand_over() const {
  std::lock_guard<std::mutex> lock(m_);
  auto it = faces_.find(std::this_thread::get_id());
  // A face that did not open stays with its thread: nothing to give.
  if (it == faces_.end() || !it->second.face) return;
  // From here another thread may take the face, so pointers this thread got earlier must not be
  // used again. A later face() call here takes a spare or opens a new one.
  spare_.push_back(it->second);
  faces_.erase(it);
}

size_t FontFaces::open_faces() const {
  std::lock_guard<std::mutex> lock(m_);
  size_t n = spare_.size();
  // Entries whose face failed to open are not counted; the spare list holds opened faces alone.
  for (const auto& [id, e] : faces_) n += e.face != nullptr;
  return n;
}

std::optional<GlyphOutline> ProgramCommon::outline(uint32_t gid) const {
  return outline_and_advance(gid).outline;
}

ProgramCommon::OutlineLoad ProgramCommon::outline_and_advance(uint32_t gid) const {
  OutlineLoad load;
  FT_Face f = faces ? ft(faces->face()) : nullptr;
  // The bound is our own glyph count, which the loaders may have replaced with one other than
  // FreeType's.
  if (!f || gid >= glyph_count) return load;
  // Font units to 1000 per em: with 2048 units per em, 1024 becomes 500.
  double scale = 1000.0 / units_per_em;
  FT_Int32 flags = FT_LOAD_NO_BITMAP;
  if (hinted) {
    // At 1000 pixels per em the loaded coordinates are in 1/64 pixel, so dividing by 64 gives 1000
    // units per em again.
    FT_Set_Pixel_Sizes(f, 1000, 1000);
    scale = 1.0 / 64.0;
  } else {
    flags |= FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING;
  }
  // The load fills the face's single glyph slot, which the next load overwrites; the advance and
  // outline are therefore copied out before returning.
  if (FT_Load_Glyph(f, parser_glyph(gid), flags) != 0 ||
      f->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
    return load;
  // Unscaled, the load's advance is the one FT_Get_Advance gives without scaling.
  const std::optional<float> advance =
      hinted ? std::nullopt
             : std::optional<float>(static_cast<float>(static_cast<double>(f->glyph->advance.x) *
                                                       1000.0 / units_per_em));
  // FreeType's callbacks are plain function pointers, so the lambdas capture nothing and reach
  // their state through this struct.
  struct Ctx {
    GlyphOutline out;
    double s;
    bool open = false;
  } ctx{{}, scale};
  FT_Outline_Funcs funcs{};
  funcs.move_to = [](const FT_Vector* to, void* u) {
    auto* c = static_cast<Ctx*>(u);
    // FreeType reports no end of contour, so a new move closes the contour before it.
    if (c->open) c->out.push_back({OutlineSegment::Close, {}});
    c->out.push_back({OutlineSegment::Move, {to->x * c->s, to->y * c->s}});
    c->open = true;
    return 0;
  };
  funcs.line_to = [](const FT_Vector* to, void* u) {
    auto* c = static_cast<Ctx*>(u);
    c->out.push_back({OutlineSegment::Line, {to->x * c->s, to->y * c->s}});
    return 0;
  };
  funcs.conic_to = [](const FT_Vector* a, const FT_Vector* to, void* u) {
    auto* c = static_cast<Ctx*>(u);
    c->out.push_back(
        {OutlineSegment::Quad, {a->x * c->s, a->y * c->s, to->x * c->s, to->y * c->s}});
    return 0;
  };
  funcs.cubic_to = [](const FT_Vector* a, const FT_Vector* b, const FT_Vector* to, void* u) {
    auto* c = static_cast<Ctx*>(u);
    c->out.push_back(
        {OutlineSegment::Cubic,
         {a->x * c->s, a->y * c->s, b->x * c->s, b->y * c->s, to->x * c->s, to->y * c->s}});
    return 0;
  };
  if (FT_Outline_Decompose(&f->glyph->outline, &funcs, &ctx) != 0) return load;
  // The last contour has no move after it to close it. A glyph without contours, such as a space,
  // gives an empty outline here, not none.
  if (ctx.open) ctx.out.push_back({OutlineSegment::Close, {}});
  load.outline = std::move(ctx.out);
  // For a hinted program both fields stay unset, and advance() remains the source.
  if (advance) {
    load.advance = advance;
    load.advance_read = true;
  }
  return load;
}

std::optional<float> ProgramCommon::advance(uint32_t gid) const {
  FT_Face f = faces ? ft(faces->face()) : nullptr;
  if (!f || gid >= glyph_count) return std::nullopt;
  FT_Fixed adv = 0;
  // Without scaling the advance is in font units; the division below brings 1024 of 2048 to 500.
  if (FT_Get_Advance(f, parser_glyph(gid), FT_LOAD_NO_SCALE, &adv) != 0) return std::nullopt;
  return static_cast<float>(static_cast<double>(adv) * 1000.0 / units_per_em);
}

uint32_t ProgramCommon::unicode_glyph(char32_t u, std::optional<char32_t> selector) const {
  FT_Face f = faces ? ft(faces->face()) : nullptr;
  if (!f) return 0;
  // Zero means the sequence exists and is not the default one. A default sequence, or one the face
  // does not list, falls through to the plain mapping of `u`.
  if (selector && FT_Face_GetCharVariantIsDefault(f, u, *selector) == 0)
    if (const FT_UInt g = FT_Face_GetCharVariantIndex(f, u, *selector)) return g;
  // This changes the face's selected charmap. The encodings are not disturbed, as the loaders
  // copied them into arrays.
  if (FT_Select_Charmap(f, FT_ENCODING_UNICODE) != 0) return 0;
  return FT_Get_Char_Index(f, u);
}

// A missing table and one of length zero both come back as an empty span.
std::span<const uint8_t> SfntProgram::table(const char tag[4]) const {
  auto it = tables.find(tag_of(tag));
  return it == tables.end() ? std::span<const uint8_t>() : it->second;
}

bool sfnt_header_is_font(std::span<const uint8_t> b) {
  if (b.size() < 12) return false;
  if (is_sfnt_version(b.data())) return true;
  if (be32(b.data()) != tag_of("ttcf")) return false;
  const auto off = face_offset(b, 0);
  return off && *off + 12 <= b.size() && is_sfnt_version(b.data() + *off);
}

std::optional<std::span<const uint8_t>> sfnt_find_table(std::span<const uint8_t> b,
                                                        uint32_t face_index, const char tag[4]) {
  // The first record with the tag decides: if its bytes run past the data the answer is none, and
  // later duplicates are not tried.
  for (const TableRecord& t : table_directory(b, face_index))
    if (t.tag == tag_of(tag)) return table_bytes(b, t);
  return std::nullopt;
}

std::shared_ptr<const CffProgram> cff_program_load(FontProgramBytes bytes) {
  // A bare CFF program only: FreeType would also open an OpenType face with CFF outlines.
  if (!bytes || bytes->size() < 4 || sfnt_header_is_font(*bytes)) return nullptr;
  auto faces = std::make_shared<FontFaces>(bytes, 0);
  FT_Face f = ft(faces->face());
  if (!f || font_format(f) != "CFF" || f->num_glyphs <= 0) return nullptr;
  auto p = std::make_shared<CffProgram>();
  p->faces = faces;
  fill_common(*p, f);
  FT_Bool cid = 0;
  p->cid_keyed = FT_Get_CID_Is_Internally_CID_Keyed(f, &cid) == 0 && cid;
  if (p->cid_keyed) {
    // FreeType counts the glyphs of a bare CID-keyed program by CID; ours are its charstrings.
    const auto count = cff_charstrings_count(*bytes);
    if (!count || *count == 0) return nullptr;
    p->glyph_count = *count;
    // A glyph whose CID cannot be read keeps index 0.
    p->parser_index.assign(*count, 0);
  }
  // For a CID-keyed program both directions are filled: if glyph 2 has CID 120, cid_to_gid[120] is
  // 2 and parser_index[2] is 120, the index later loads pass to FreeType. When two glyphs share a
  // CID, emplace keeps the lower glyph id.
  for (uint32_t g = 0; g < p->glyph_count; ++g) {
    if (p->cid_keyed) {
      FT_UInt c = 0;
      if (FT_Get_CID_From_Glyph_Index(f, g, &c) == 0) {
        p->cid_to_gid.emplace(c, g);
        p->parser_index[g] = c;
      }
    } else if (std::string n = glyph_name(f, g); !n.empty()) {
      p->charset_names.emplace_back(g, std::move(n));
    }
  }
  if (!p->cid_keyed) p->encoding = adobe_encoding(f);
  return p;
}

std::shared_ptr<const SfntProgram> sfnt_program_load(FontProgramBytes bytes, uint32_t face_index) {
  // The sfnt container only: FreeType would also open bare CFF and Type 1 programs.
  if (!bytes || !sfnt_header_is_font(*bytes)) return nullptr;
  // A 'head' whose indexToLocFormat is neither 0 nor 1 is set from the size of 'loca'.
  {
    // The probe shares ownership of the original bytes, so the spans below stay valid even after
    // `bytes` is replaced. Its face is closed at the end of this block.
    FontFaces probe(bytes, face_index);
    const std::span<const uint8_t> b(*bytes);
    const auto head = sfnt_find_table(b, face_index, "head");
    const auto maxp = sfnt_find_table(b, face_index, "maxp");
    const auto loca = sfnt_find_table(b, face_index, "loca");
    // The probe face last: opening it costs more than every table check before it.
    if (head && head->size() >= 54 && be16(head->data() + 50) >= 2 && maxp && maxp->size() >= 6 &&
        loca && probe.face()) {
      const uint64_t n = be16(maxp->data() + 4), L = loca->size();
      // 'loca' has n + 1 entries of 4 or 2 bytes. For 10 glyphs, 44 bytes or more means the long
      // format, 22 to 43 the short one, and less than 22 fits neither, so 'head' is left alone.
      if (!(L < 4 * n + 4 && L < 2 * n + 2)) {
        for (const TableRecord& t : table_directory(b, face_index)) {
          if (t.tag != tag_of("head")) continue;
          if (static_cast<uint64_t>(t.offset) + 52 <= b.size()) {
            // The program bytes are shared and const, so the two format bytes are patched in a
            // copy.
            std::vector<uint8_t> copy(b.begin(), b.end());
            const uint16_t fmt = L >= 4 * n + 4 ? 1 : 0;
            copy[t.offset + 50] = static_cast<uint8_t>(fmt >> 8);
            copy[t.offset + 51] = static_cast<uint8_t>(fmt);
            bytes = font_bytes(std::move(copy));
          }
          break;
        }
      }
    }
  }
  // Opened after the repair, so that the face and the table spans below use the same bytes.
  auto faces = std::make_shared<FontFaces>(bytes, face_index);
  FT_Face f = ft(faces->face());
  if (!f) return nullptr;
  const std::span<const uint8_t> b(*bytes);
  auto p = std::make_shared<SfntProgram>();
  p->faces = faces;
  p->face_index = face_index;
  fill_common(*p, f);
  // The spans point into the bytes that `faces` keeps alive. Records that run past the data are
  // left out, and of several usable ones with the same tag the first is kept.
  for (const TableRecord& t : table_directory(b, face_index))
    if (auto tb = table_bytes(b, t)) p->tables.emplace(t.tag, *tb);
  if (auto post = p->table("post"); post.size() >= 32) {
    // The version is 16.16 and its low 12 bits are ignored: 0x00025000 gives major 2 and m 5. The
    // plain integers 1, 2 and 3 pass too. Another version, such as 0x00040000, rejects the whole
    // program, while a table under 32 bytes skips this test.
    const uint32_t v = be32(post.data()), major = v >> 16, m = (v >> 12) & 0xF;
    const bool ok = ((major == 1 || major == 3) && m == 0) || (major == 2 && (m == 0 || m == 5)) ||
                    v == 1 || v == 2 || v == 3;
    if (!ok) return nullptr;
  }
  // The CFF table is copied and loaded as a program with faces of its own. If that fails, `cff` is
  // null and the sfnt program still loads.
  if (auto cff = p->table("CFF "); !cff.empty())
    p->cff = cff_program_load(font_bytes(std::vector<uint8_t>(cff.begin(), cff.end())));
  // Tricky fonts need their instructions run to get correct shapes, so outline_and_advance loads
  // them hinted.
  p->hinted = FT_IS_TRICKY(f);
  const auto maxp = p->table("maxp");
  // 'maxp' replaces FreeType's count. Without a usable 'maxp' the count is 0, and outline() and
  // advance() then give none for every glyph id.
  p->glyph_count = maxp.size() >= 6 ? be16(maxp.data() + 4) : 0;
  return p;
}

bool type1_header_accepted(std::span<const uint8_t> b) {
  if (b.size() < 6) return false;
  // The segmented form: a 0x80 0x01 marker, then a little-endian length, so 34 12 00 00 in hex is
  // 0x1234, or 4660 bytes. The clear text must start right after these six bytes and its segment
  // must fit in the data.
  if (b[0] == 0x80 && b[1] == 0x01) {
    const uint32_t L = b[2] | (b[3] << 8) | (b[4] << 16) | (static_cast<uint32_t>(b[5]) << 24);
    if (L > b.size() - 6) return false;
    return type1_clear_header(b.subspan(6, L));
  }
  if (!type1_clear_header(b)) return false;
  const std::string_view t(reinterpret_cast<const char*>(b.data()), b.size());
  size_t at = t.find("eexec");
  if (at == std::string_view::npos) return false;
  at += 5;
  while (at < t.size() && (t[at] == ' ' || t[at] == '\t' || t[at] == '\r' || t[at] == '\n')) ++at;
  // In the unsegmented form, something other than white space has to follow the first "eexec".
  return at < t.size();
}

std::shared_ptr<const Type1Program> type1_program_load(FontProgramBytes bytes) {
  if (!bytes || !type1_header_accepted(*bytes)) return nullptr;
  auto faces = std::make_shared<FontFaces>(bytes, 0);
  FT_Face f = ft(faces->face());
  if (!f || font_format(f) != "Type 1" || f->num_glyphs <= 0) return nullptr;
  auto p = std::make_shared<Type1Program>();
  p->faces = faces;
  fill_common(*p, f);
  p->glyph_names.resize(p->glyph_count);
  for (uint32_t g = 0; g < p->glyph_count; ++g) p->glyph_names[g] = glyph_name(f, g);
  p->encoding = adobe_encoding(f);
  // Without a PostScript name `font_name` stays empty.
  if (const char* n = FT_Get_Postscript_Name(f)) p->font_name = n;
  return p;
}

std::vector<std::optional<std::string>> post_read_pascal_names(std::span<const uint8_t> b) {
  std::vector<std::optional<std::string>> out;
  size_t p = 0;
  while (p < b.size()) {
    const size_t k = b[p];
    // A name takes its length byte plus k characters; one that would run past the end stops the
    // list, and the names before it are kept.
    if (k >= b.size() - p) break;
    std::string name(reinterpret_cast<const char*>(b.data() + p + 1), k);
    bool ascii = true;
    for (unsigned char c : name) ascii = ascii && c < 128;
    // A name with non-ASCII bytes leaves an empty slot, because 'post' refers to names by position
    // and dropping it would shift those after it.
    out.push_back(ascii ? std::optional<std::string>(std::move(name)) : std::nullopt);
    p += k + 1;
  }
  return out;
}

PostNameMap post_glyph_name_map(const SfntProgram& program) {
  PostNameMap map;
  const auto post = program.table("post");
  if (post.size() < 32) return map;
  uint32_t v = be32(post.data());
  // Brings the plain integer versions that sfnt_program_load accepts to 16.16: 0x00000002 becomes
  // 0x00020000.
  if (post[0] == 0 && post[1] == 0 && post[2] == 0 && post[3] >= 1 && post[3] <= 3)
    v = static_cast<uint32_t>(post[3]) << 16;
  const uint32_t major = v >> 16, m = (v >> 12) & 0xF;
  if (major == 1 && m == 0) {
    // Version 1 stores no names: glyph i simply has the i-th standard name.
    for (uint32_t i = 0; i < 258; ++i) map[tables::kMacGlyphOrder[i]] = i;
  } else if (major == 2 && m == 0) {
    const uint32_t n = be16(post.data() + 32);
    // An index array that reaches the end of the table still gives the standard names.
    if (n == 0 || 34 + 2ull * n > post.size()) return map;
    const auto names = post_read_pascal_names(post.subspan(34 + 2ull * n));
    for (uint32_t g = 0; g < n; ++g) {
      // Indices below 258 are standard names and the rest count into the table's own list, so 260
      // is its third name. Indices past the list or at an empty slot are skipped. When several
      // glyphs share a name, the last one wins.
      const uint32_t i = be16(post.data() + 34 + 2 * g);
      if (i < 258) {
        map[tables::kMacGlyphOrder[i]] = g;
      } else if (i - 258 < names.size() && names[i - 258]) {
        map[*names[i - 258]] = g;
      }
    }
  }
  // Versions other than 1 and 2, 2.5 among them, reach this point with the map still empty.
  return map;
}

}  // namespace folaria::interpret
