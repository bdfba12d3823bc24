/*
 * Turns a glyph id into a path at 1000 units per em and adds placed glyphs to the text clip.
 * font_glyph_outline picks the program by font kind; embedded programs are converted element by
 * element, while standard substitutes may first be composed from base and accent and are then
 * fitted to a width. Composition comes before fitting, so a horizontal scale moves base and accent
 * together. An empty path stands for a missing program, a failed load or a glyph with no shape.
 */
#include "pdf/interpret/glyph_outline.h"

#include <algorithm>
#include <cmath>

#include "pdf/interpret/glyph.h"

namespace folaria::interpret {

namespace {

// One past the last composite id: a composite carries a one-byte code, so code 200 is marker + 200
// and marker + 256 is an ordinary id again.
constexpr uint32_t kCompositeEnd = kCompositeAccentMarker + 256;

// FreeType's unscaled outline at 1000 units per em.
PathElements program_outline(const ProgramCommon& p, uint32_t gid) {
  auto o = p.outline(gid);
  if (!o) return {};
  return glyph_outline_elements(*o);
}

// The CFF program wins when both are set. The pointer is borrowed from the substitute and is null
// when it holds neither.
const ProgramCommon* substitute_program(const StandardSubstitute& s) {
  if (s.cff) return s.cff.get();
  return s.sfnt.get();
}

// Scales about x = 0, so the glyph origin stays put and heights do not change. Only the points the
// verb uses are touched.
void scale_x(PathElements& path, double k) {
  for (PathEl& e : path)
    for (size_t i = 0; i < path_el_points(e).size(); ++i) e.p[i].x *= k;
}

void translate(PathElements& path, double dx, double dy) {
  for (PathEl& e : path)
    for (size_t i = 0; i < path_el_points(e).size(); ++i) {
      e.p[i].x += dx;
      e.p[i].y += dy;
    }
}

// The cases are numeric values of StandardFont, so reordering that enum would change which faces
// get the slant correction.
bool italic_face(StandardFont f) {
  switch (static_cast<int>(f)) {
    case 2:
    case 3:
    case 6:
    case 7:
    case 10:
    case 11:
      return true;
    default:
      return false;
  }
}

// The base glyph with its accent placed; none when the name does not split or the program lacks
// a part.
std::optional<PathElements> composite_outline(const StandardSubstitute& s, uint32_t code) {
  const auto name = font_glyph_name_for_code(s, code);
  if (!name) return std::nullopt;
  const auto parts = standard_accent_parts(*name);
  if (!parts) return std::nullopt;
  const auto base_gid = glyph_name_hash_lookup(s, parts->base);
  const auto accent_gid = glyph_name_hash_lookup(s, parts->accent);
  // A glyph id of 0 passes this test, since the name was found, but yields an empty path below.
  if (!base_gid || !accent_gid) return std::nullopt;
  const ProgramCommon* p = substitute_program(s);
  if (!p) return std::nullopt;
  PathElements base = *base_gid ? program_outline(*p, *base_gid) : PathElements{};
  PathElements accent = *accent_gid ? program_outline(*p, *accent_gid) : PathElements{};
  // The shrink must precede the bounding boxes, because the comma's offset is worked out from its
  // reduced size.
  if (parts->kind == AccentKind::Comma) {
    for (PathEl& e : accent)
      for (size_t i = 0; i < path_el_points(e).size(); ++i) {
        e.p[i].x *= 0.75;
        e.p[i].y *= 0.75;
      }
  }
  // Without an accent shape the plain base is still drawn; without a base shape nothing is, even
  // if the accent has one.
  if (base.empty() || accent.empty()) return base;
  const Rect b = path_bounding_box(base);
  const Rect a = path_bounding_box(accent);
  // Distance between the horizontal centres: a base over 0 to 600 and an accent over 100 to 300
  // give 300 - 200 = 100.
  const double dxc = (b.x0 + b.x1) * 0.5 - (a.x0 + a.x1) * 0.5;
  const double k = italic_face(s.font) ? 0.27 : 0.0;
  double dx = 0, dy = 0;
  switch (parts->kind) {
    case AccentKind::Above: {
      const double h = standard_font_x_height(s, b.y1);
      // The accent is drawn to sit over a letter of x-height, so it rises only over a base more
      // than a tenth taller. With h = 500, a top of 718 raises it by 218, while a top of 540
      // leaves it in place.
      dy = h * 1.1 < b.y1 ? b.y1 - h : 0.0;
      dx = dxc + k * dy;
      break;
    }
    case AccentKind::Cedilla:
      dx = dxc;
      break;
    case AccentKind::Ogonek:
      // Right edges are aligned instead of centres, and the height is kept.
      dx = b.x1 - a.x1;
      break;
    case AccentKind::Comma:
      // Puts the comma's top 15 percent of its height below the base's bottom or the baseline,
      // whichever is lower. A base bottom of -20 and a comma from -100 to 80 give -20 - 27 - 80 =
      // -127, so the top lands at -47.
      dy = std::min(b.y0, 0.0) - 0.15 * (a.y1 - a.y0) - a.y1;
      // dy is negative here, so in an italic face the comma moves left along the slant.
      dx = dxc + k * dy;
      break;
  }
  if (!std::isfinite(dx) || !std::isfinite(dy)) return base;
  translate(accent, dx, dy);
  base.insert(base.end(), accent.begin(), accent.end());
  return base;
}

}  // namespace

PathElements glyph_outline_elements(const GlyphOutline& outline) {
  PathElements out;
  out.reserve(outline.size());
  for (const OutlineSegment& s : outline) {
    // Control points come before the end point, which is the last pair the kind uses.
    const double* p = s.pts;
    switch (s.kind) {
      case OutlineSegment::Move:
        out.push_back(PathEl::move_to({p[0], p[1]}));
        break;
      case OutlineSegment::Line:
        out.push_back(PathEl::line_to({p[0], p[1]}));
        break;
      case OutlineSegment::Quad:
        out.push_back(PathEl::quad_to({p[0], p[1]}, {p[2], p[3]}));
        break;
      case OutlineSegment::Cubic:
        out.push_back(PathEl::cubic_to({p[0], p[1]}, {p[2], p[3]}, {p[4], p[5]}));
        break;
      case OutlineSegment::Close:
        out.push_back(PathEl::close());
        break;
    }
  }
  return out;
}

PathElements standard_font_glyph_outline(const StandardSubstitute& s, uint32_t gid) {
  const ProgramCommon* p = substitute_program(s);
  PathElements path;
  bool composite = false;
  if (gid >= kCompositeAccentMarker && gid < kCompositeEnd) {
    // When the name cannot be composed, the id goes on to the plain load below unchanged.
    if (auto c = composite_outline(s, gid - kCompositeAccentMarker)) {
      path = std::move(*c);
      composite = true;
    }
  }
  ProgramCommon::OutlineLoad load;
  if (!composite && gid != 0 && p) {
    load = p->outline_and_advance(gid);
    if (load.outline) path = glyph_outline_elements(*load.outline);
  }

  // Fitting to the widths the glyph stands for.
  const auto code_it = s.glyph_code_map.find(gid);
  // The map leads from glyph back to code; a glyph without an entry has no width to fit and keeps
  // its own shape.
  if (code_it == s.glyph_code_map.end()) return path;
  const uint32_t code = code_it->second;
  const auto name = font_glyph_name_for_code(s, code);
  std::optional<double> advance;
  if (!composite && p) {
    if (auto a = load.advance_read ? load.advance : p->advance(gid)) {
      // A CFF width of 0 says nothing; metrics of an sfnt program are known even at 0.
      if (s.sfnt && !s.cff) {
        advance = *a;
      } else if (std::isfinite(*a) && *a > 0) {
        advance = *a;
      }
    }
  }
  // Composites always arrive here, since no single program glyph has their advance, and take the
  // standard width of the accented name.
  if (!advance) {
    if (!name) return path;
    const auto w = standard_glyph_width(s.font, *name);
    if (!w) return path;
    advance = *w;
  }
  double target;
  // Approximate faces are only narrowed: an advance of 600 against a width of 500 scales by
  // 500/600, while 700 gives a target of 600 and no change. A NaN entry counts as no width.
  if (s.approximate) {
    const auto& w = s.widths.widths;
    if (w.empty() || !w[code & 0xFF]) return path;
    const double entry = *w[code & 0xFF];
    target = std::isnan(entry)      ? *advance
             : std::isnan(*advance) ? entry
                                    : std::min(entry, *advance);
  } else {
    if (!name) return path;
    const auto w = standard_glyph_width(s.font, *name);
    if (!w) return path;
    target = *w;
  }
  // Also keeps a zero advance out of the division.
  if (*advance == 0 || target == *advance) return path;
  scale_x(path, target / *advance);
  return path;
}

PathElements charstring_glyph_outline(const ProgramCommon& program, uint32_t gid) {
  if (gid >= program.glyph_count) return {};
  // The program's outline comes through FreeType's charstring interpreter; it closes every
  // contour it reports.
  PathElements path = program_outline(program, gid);
  if (!path.empty() && path.back().verb != PathVerb::Close) path.push_back(PathEl::close());
  return path;
}

PathElements font_glyph_outline(const PdfGlyph& g) {
  const PdfFont& f = g.font;
  switch (f.kind) {
    case FontKind::Type1: {
      if (!f.type1) return {};
      const Type1Font& t = *f.type1;
      switch (t.program) {
        case Type1Font::Program::Standard:
          return t.standard ? standard_font_glyph_outline(*t.standard, g.glyph_id) : PathElements{};
        case Type1Font::Program::Cff:
          return t.cff ? program_outline(*t.cff, g.glyph_id) : PathElements{};
        case Type1Font::Program::Type1:
          return t.type1 ? charstring_glyph_outline(*t.type1, g.glyph_id) : PathElements{};
      }
      return {};
    }
    case FontKind::TrueType: {
      if (!f.truetype) return {};
      const TrueTypeFont& t = *f.truetype;
      if (!t.embedded) {
        return t.standard ? standard_font_glyph_outline(*t.standard, g.glyph_id) : PathElements{};
      }
      return t.program ? program_outline(*t.program, g.glyph_id) : PathElements{};
    }
    case FontKind::Type0: {
      if (!f.type0) return {};
      const Type0Font& t = *f.type0;
      switch (t.program_kind) {
        case Type0Font::Program::Type1:
          return t.type1 ? charstring_glyph_outline(*t.type1, g.glyph_id) : PathElements{};
        case Type0Font::Program::Cff:
          return t.cff ? program_outline(*t.cff, g.glyph_id) : PathElements{};
        case Type0Font::Program::OpenType:
          break;
      }
      if (!t.sfnt) return {};
      PathElements path = program_outline(*t.sfnt, g.glyph_id);
      // Only a program supplied by the resolver is stretched; the document's own program already
      // has the intended shape.
      if (!t.from_resolver) return path;
      // A substituted program is fitted to the document's widths.
      const auto advance = t.sfnt->advance(g.glyph_id);
      if (!advance) return path;
      // Widths are keyed by CID, not by code or glyph id, and a CID without an entry leaves the
      // outline as it is.
      const auto w = t.widths.find(font_cid_for_code(t, g.code));
      if (w == t.widths.end()) return path;
      if (*advance == 0 || w->second == *advance) return path;
      scale_x(path, static_cast<double>(w->second) / *advance);
      return path;
    }
    case FontKind::Type3:
      return {};
  }
  return {};
}

void glyph_outline_to_path(std::vector<GraphicsState>& states, const PdfGlyph* glyph,
                           const Affine& transform) {
  if (!glyph || states.empty()) return;
  const PathElements path = path_transform(font_glyph_outline(*glyph), transform);
  bool draws = false, moved = false;
  for (const PathEl& e : path) {
    if (e.verb == PathVerb::MoveTo) moved = true;
    if (e.verb == PathVerb::LineTo || e.verb == PathVerb::QuadTo || e.verb == PathVerb::CubicTo)
      draws = true;
  }
  // A path of moves and closes alone, such as a space might give, must not reach the clip.
  if (!draws) return;
  PathElements& clip = states.back().text_clip;
  moved = false;
  for (const PathEl& e : path) {
    if (e.verb == PathVerb::MoveTo) moved = true;
    // A close before the first move has no contour to end and is dropped.
    if (e.verb == PathVerb::Close && !moved) continue;
    clip.push_back(e);
  }
}

}  // namespace folaria::interpret
