/*
 * Reads a text scene, one operation a line, into a list of SceneOps and draws that list through a
 * RenderContext. parse_scene strips each line's comment, splits it into tokens and hands it to
 * read_line, which looks the first token up in kOps and calls its reader. A reader fills one op or
 * sets up the scene itself, and notes the first fault in the line's Fault, which ends the parse
 * with the line number. The size has to come before other operations. render_scene then makes a
 * context of that size, replays the ops in order, flushes and renders, with image ids looked up in
 * the scene's own table.
 */
#include "pdf/raster/scene/scene.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>

#include "pdf/base/hex.h"
#include "pdf/raster/cpu/filters.h"

namespace folaria::raster::scene {

namespace {

// The tokens are views into s, not copies, so s has to outlive them. Blanks at either end and runs
// of blanks give no empty tokens.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool to_double(std::string_view s, double& v) {
  // Without this test an empty token would pass as 0: strtod reads nothing and leaves end at the
  // start, which is then also the end of the string.
  if (s.empty()) return false;
  // strtod needs a terminating zero, which a view into a longer text lacks, hence the copy.
  std::string tmp(s);
  char* end = nullptr;
  v = std::strtod(tmp.c_str(), &end);
  // The number has to take up the whole token: for "12px" strtod stops after "12" and the token is
  // refused.
  return end == tmp.c_str() + tmp.size();
}

// The first fault met on a line. A reader that meets one notes it and gives back a neutral value,
// so one expression may read several fields; the line is judged when its operation is read.
struct Fault {
  std::optional<std::string> msg;
  // Always false, so that a check can end with `return f.set(...)`.
  bool set(std::string m) {
    // Later messages are dropped, as they may only follow from the neutral value that the first
    // fault gave back.
    if (!msg) msg = std::move(m);
    return false;
  }
  explicit operator bool() const { return msg.has_value(); }
};

double num(Fault& f, std::string_view s) {
  double v;
  // The comma expression notes the fault and yields 0; the caller goes on with that value until it
  // looks at f.
  if (!to_double(s, v)) return f.set("not a number: " + std::string(s)), 0.0;
  return v;
}

// #rrggbb or #rrggbbaa.
bool parse_hex_color(std::string_view s, float out[4]) {
  if (s.size() != 7 && s.size() != 9) return false;
  if (s[0] != '#') return false;
  // Stays opaque for the 7-character form, whose loop below fills three channels; the 9-character
  // form runs a fourth round that overwrites it. "#ff8000" gives 1, 128/255, 0 and 1.
  out[3] = 1.0f;
  for (size_t i = 0; i < (s.size() - 1) / 2; i++) {
    int h = base::hex_digit_value(s[1 + 2 * i]), l = base::hex_digit_value(s[2 + 2 * i]);
    if (h < 0 || l < 0) return false;
    out[i] = float(h * 16 + l) / 255.0f;
  }
  return true;
}

void parse_color(Fault& f, std::string_view s, float out[4]) {
  if (!parse_hex_color(s, out)) f.set("not a colour: " + std::string(s));
}

SpreadMode parse_spread(Fault& f, std::string_view v) {
  if (v == "pad") return SpreadMode::Pad;
  if (v == "repeat") return SpreadMode::Repeat;
  if (v == "reflect") return SpreadMode::Reflect;
  f.set("unknown spread mode: " + std::string(v));
  return SpreadMode::Pad;
}

// Compares the word with mix_name of the values 0 to 15, so the spelling accepted is the one that
// function gives. An unknown word notes a fault and yields Mix(0).
Mix parse_mix(Fault& f, std::string_view v) {
  for (int i = 0; i < 16; i++)
    if (v == mix_name(Mix(i))) return Mix(i);
  f.set("unknown mix: " + std::string(v));
  return Mix(0);
}
Compose parse_compose(Fault& f, std::string_view v) {
  for (int i = 0; i < 14; i++)
    if (v == compose_name(Compose(i))) return Compose(i);
  f.set("unknown compose: " + std::string(v));
  return Compose(0);
}

// Reads the id through a double, which holds each 32-bit whole number exactly, so no id is
// rounded; "1e3" is accepted as 1000.
uint32_t image_id_of(Fault& f, std::string_view v) {
  double d = num(f, v);
  if (f) return 0;
  // Stated as what must hold and then negated, so that "nan", which strtod takes for a number,
  // fails too: comparisons with it are false. The other range checks in the readers are written
  // the same way.
  if (!(d >= 0 && d <= 4294967295.0 && d == std::floor(d)))
    return f.set("image id must be a whole number from 0 to 4294967295"), 0;
  return uint32_t(d);
}

using ImageTable = std::vector<std::pair<uint32_t, SharedPixmap>>;

SharedPixmap find_image(const ImageTable& images, uint32_t id) {
  for (const auto& [k, v] : images)
    if (k == id) return v;
  return nullptr;
}

// A relative name is taken from base_dir; a name that starts with '/' or an empty base_dir leaves
// the name as it is.
std::string resolve_file(std::string_view name, const std::string& base_dir) {
  std::string f(name);
  if (!f.empty() && f[0] != '/' && !base_dir.empty()) f = base_dir + "/" + f;
  return f;
}

// Splits at the first '=': "width=2" gives "width" and "2". A token without '=' comes back whole
// as the key with an empty value, so the option readers refuse it as unknown or as a bad value.
std::pair<std::string_view, std::string_view> kv(std::string_view t) {
  size_t e = t.find('=');
  if (e == std::string_view::npos) return {t, {}};
  return {t.substr(0, e), t.substr(e + 1)};
}

std::vector<double> list_of(Fault& f, std::string_view v) {
  std::vector<double> out;
  size_t i = 0;
  // With <= rather than <, an empty item after a last comma is read as well: for "1,2," the third
  // round starts at 4, the length, and num refuses the empty text. An empty list is a fault for
  // the same reason.
  while (i <= v.size() && !f) {
    size_t j = v.find(',', i);
    if (j == std::string_view::npos) j = v.size();
    out.push_back(num(f, v.substr(i, j - i)));
    i = j + 1;
  }
  return out;
}

}  // namespace

// Reads path data into `out`, which is cleared first, and returns a message on failure or nullopt
// on success. After a failure `out` holds the elements read up to that point. Empty data is no
// fault and gives an empty path.
std::optional<std::string> parse_svg_path(std::string_view d, Path& out) {
  out.clear();
  size_t i = 0;
  auto skip = [&]() {
    while (i < d.size() && (std::isspace(static_cast<unsigned char>(d[i])) || d[i] == ',')) i++;
  };
  // Finds the end of one number by hand before to_double sees it, because path numbers may touch:
  // "10-20" is 10 and -20, and "1.5.5" is 1.5 and .5, since a second dot ends the first number.
  // `i` moves past the number only when it is accepted.
  auto read_num = [&](double& v) -> bool {
    skip();
    size_t j = i;
    if (j < d.size() && (d[j] == '-' || d[j] == '+')) j++;
    bool dot = false, digits = false;
    while (j < d.size() &&
           (std::isdigit(static_cast<unsigned char>(d[j])) || (d[j] == '.' && !dot))) {
      if (d[j] == '.')
        dot = true;
      else
        digits = true;
      j++;
    }
    // The 'e' belongs to the number only if digits follow it, with or without a sign; otherwise it
    // is left in place to be read as the next command.
    if (digits && j < d.size() && (d[j] == 'e' || d[j] == 'E')) {
      size_t k = j + 1;
      if (k < d.size() && (d[k] == '-' || d[k] == '+')) k++;
      if (k < d.size() && std::isdigit(static_cast<unsigned char>(d[k]))) {
        j = k;
        while (j < d.size() && std::isdigit(static_cast<unsigned char>(d[j]))) j++;
      }
    }
    if (!digits) return false;
    if (!to_double(d.substr(i, j - i), v)) return false;
    i = j;
    return true;
  };
  // `cur` is the current point, `start` the first point of the subpath, to which Z returns, and
  // `last_ctrl` the control point that a following T or S reflects.
  Vec2 cur{}, start{}, last_ctrl{};
  char prev = 0;
  char cmd = 0;
  while (true) {
    skip();
    if (i >= d.size()) break;
    char c = d[i];
    if (std::isalpha(static_cast<unsigned char>(c))) {
      cmd = c;
      i++;
    } else if (cmd == 0) {
      return "path data must start with a command";
    } else if (cmd == 'M') {
      // Further pairs after a move-to are line-tos, so "M0 0 10 0" is a move and a line. Other
      // commands repeat as they are when numbers follow without a letter.
      cmd = 'L';
    } else if (cmd == 'm') {
      cmd = 'l';
    } else if (cmd == 'Z' || cmd == 'z') {
      return "numbers after Z";
    }
    bool rel = std::islower(static_cast<unsigned char>(cmd));
    // Taken once per command, so the control points and the end point of a relative curve are all
    // offsets from the point where the curve starts.
    Vec2 base = rel ? cur : Vec2{0, 0};
    auto pt = [&](Vec2& p) -> bool {
      double x, y;
      if (!read_num(x) || !read_num(y)) return false;
      p = Vec2{x, y} + base;
      return true;
    };
    switch (std::toupper(static_cast<unsigned char>(cmd))) {
      case 'M': {
        Vec2 p;
        if (!pt(p)) return "bad move-to";
        out.move_to(p);
        cur = start = p;
        break;
      }
      case 'L': {
        Vec2 p;
        if (!pt(p)) return "bad line-to";
        out.line_to(p);
        cur = p;
        break;
      }
      case 'H': {
        double x;
        if (!read_num(x)) return "bad horizontal line";
        cur = {rel ? cur.x + x : x, cur.y};
        out.line_to(cur);
        break;
      }
      case 'V': {
        double y;
        if (!read_num(y)) return "bad vertical line";
        cur = {cur.x, rel ? cur.y + y : y};
        out.line_to(cur);
        break;
      }
      case 'Q': {
        Vec2 p1, p2;
        if (!pt(p1) || !pt(p2)) return "bad quadratic";
        out.quad_to(p1, p2);
        last_ctrl = p1;
        cur = p2;
        break;
      }
      case 'T': {
        Vec2 p2;
        // The control point is the previous one mirrored in the current point: after "M0 0Q5 10 10
        // 0" a T gets (2·10 - 5, 2·0 - 10) = (15, -10). After a command other than Q or T there is
        // nothing to mirror, and the current point is used.
        Vec2 p1 = (prev == 'Q' || prev == 'T') ? cur * 2.0 - last_ctrl : cur;
        if (!pt(p2)) return "bad smooth quadratic";
        out.quad_to(p1, p2);
        // The mirrored point is kept, so that a chain of T commands goes on mirroring from one to
        // the next.
        last_ctrl = p1;
        cur = p2;
        break;
      }
      case 'C': {
        Vec2 p1, p2, p3;
        if (!pt(p1) || !pt(p2) || !pt(p3)) return "bad cubic";
        out.cubic_to(p1, p2, p3);
        last_ctrl = p2;
        cur = p3;
        break;
      }
      case 'S': {
        Vec2 p2, p3;
        // Mirrors the second control point of the cubic before it, in the way T does, but only
        // after C or S: a quadratic's control point does not count here.
        Vec2 p1 = (prev == 'C' || prev == 'S') ? cur * 2.0 - last_ctrl : cur;
        if (!pt(p2) || !pt(p3)) return "bad smooth cubic";
        out.cubic_to(p1, p2, p3);
        last_ctrl = p2;
        cur = p3;
        break;
      }
      case 'Z':
        out.close();
        // A relative command after Z is measured from the start of the closed subpath, not from
        // its last drawn point.
        cur = start;
        break;
      default:
        return std::string("unsupported path command ") + cmd;
    }
    // Kept in upper case, so the tests in T and S cover the relative forms as well.
    prev = char(std::toupper(static_cast<unsigned char>(cmd)));
    if (!out.els.empty() && out.els[0].verb != PathVerb::MoveTo)
      return "path data must start with M";
  }
  return std::nullopt;
}

// Reads a binary (P6) or text (P3) PPM into opaque pixels; `out` is assigned only once the whole
// image has been read. Returns a message that names the file on failure, nullopt on success.
std::optional<std::string> read_ppm(const std::string& file, Pixmap& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "cannot open " + file;
  std::string magic;
  in >> magic;
  if (magic != "P6" && magic != "P3") return file + ": not a PPM (P6 or P3)";
  // Skips blanks and '#' comments up to the next number. It peeks first, so the character that
  // ends the skipping stays in the stream for the extraction below.
  auto read_int = [&](long& v) -> bool {
    while (true) {
      int c = in.peek();
      if (c == '#') {
        std::string line;
        std::getline(in, line);
      } else if (c != EOF && std::isspace(c)) {
        in.get();
      } else {
        break;
      }
    }
    return bool(in >> v);
  };
  long w, h, maxv;
  if (!read_int(w) || !read_int(h) || !read_int(maxv)) return file + ": bad PPM header";
  // The pixmap's sides are 16-bit, so a larger value would be cut by the casts at the end.
  // Checking before the multiplication also keeps a negative side out of the size_t product.
  if (w < 0 || h < 0 || w > 65535 || h > 65535) return file + ": image too large";
  if (maxv != 255) return file + ": only 8-bit PPM images are read";
  std::vector<PremulRgba8> px(size_t(w) * size_t(h));
  if (magic == "P6") {
    // One blank separates the header from the samples. Just that byte is dropped, since the bytes
    // after it are data even if they look like blanks.
    in.get();
    std::vector<unsigned char> raw(px.size() * 3);
    in.read(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size()));
    // A short read shows in gcount; without this test the rest of the image would be the zeros
    // `raw` was filled with.
    if (size_t(in.gcount()) != raw.size()) return file + ": truncated PPM";
    for (size_t i = 0; i < px.size(); i++)
      px[i] = {raw[i * 3], raw[i * 3 + 1], raw[i * 3 + 2], 255};
  } else {
    for (auto& p : px) {
      long r, g, b;
      if (!read_int(r) || !read_int(g) || !read_int(b)) return file + ": truncated PPM";
      // Checked while still long, because the cast to uint8_t would wrap 256 to 0.
      if (r < 0 || g < 0 || b < 0 || r > 255 || g > 255 || b > 255) return file + ": bad sample";
      p = {uint8_t(r), uint8_t(g), uint8_t(b), 255};
    }
  }
  out = canvas_pixmap_from_data(std::move(px), uint16_t(w), uint16_t(h), false);
  return std::nullopt;
}

namespace {

Path path_of(Fault& f, std::string_view d) {
  Path p;
  // On a fault the part read so far is returned, which does no harm as read_line drops the op of a
  // faulty line.
  if (auto e = parse_svg_path(d, p)) f.set(*e);
  return p;
}

// Everything after the first token.
std::string_view rest_after(std::string_view line, std::string_view tok) {
  // `tok` is the line's first token, with only blanks before it, so the first match is the token
  // itself. The rest is taken from the text rather than from the tokens because path data may
  // contain blanks.
  size_t pos = line.find(tok);
  return line.substr(pos + tok.size());
}

void read_gradient_option(Fault& f, std::string_view tok, GradientPaint& g) {
  auto [k, v] = kv(tok);
  if (k == "spread") {
    g.spread = parse_spread(f, v);
  } else if (k == "space") {
    if (v == "srgb")
      g.interpolation_space = 0;
    else if (v == "linear")
      g.interpolation_space = 1;
    else if (v == "oklab")
      g.interpolation_space = 2;
    else if (v == "oklch")
      g.interpolation_space = 3;
    else
      f.set("unknown colour space: " + std::string(v));
  } else if (k == "alpha") {
    g.alpha_mode = v == "straight" ? AlphaMode::Straight : AlphaMode::Premultiplied;
  } else {
    f.set("unknown gradient option: " + std::string(tok));
  }
}

GradientPaint parse_gradient(Fault& f, const std::vector<std::string_view>& t) {
  GradientPaint g;
  if (t.size() < 2) return f.set("gradient needs a kind"), g;
  size_t i = 2;
  // True if n tokens follow from index i on; otherwise it notes the fault and is false. It reads i
  // at the time of the call, so it has to run before i is moved past the numbers.
  auto need = [&](size_t n) { return t.size() >= i + n || f.set("gradient has too few numbers"); };
  if (t[1] == "linear") {
    if (!need(4)) return g;
    g.geometry = LinearGeometry{{num(f, t[2]), num(f, t[3])}, {num(f, t[4]), num(f, t[5])}};
    i += 4;
  } else if (t[1] == "radial") {
    if (!need(6)) return g;
    // The line gives each circle as centre and radius, x0 y0 r0 x1 y1 r1, while the geometry takes
    // both centres first and then both radii; hence t[5] and t[6] are read before t[4].
    g.geometry = RadialGeometry{{num(f, t[2]), num(f, t[3])},
                                {num(f, t[5]), num(f, t[6])},
                                float(num(f, t[4])),
                                float(num(f, t[7]))};
    i += 6;
  } else if (t[1] == "sweep") {
    if (!need(4)) return g;
    g.geometry =
        SweepGeometry{{num(f, t[2]), num(f, t[3])}, float(num(f, t[4])), float(num(f, t[5]))};
    i += 4;
  } else {
    return f.set("unknown gradient kind: " + std::string(t[1])), g;
  }
  bool stops = false;
  // Options come before the word "stops"; after it each token has to be a stop, so an option
  // placed there fails as one.
  for (; i < t.size() && !f; i++) {
    if (t[i] == "stops") {
      stops = true;
    } else if (stops) {
      // "0.5:#ff0000" is split at the colon into the position 0.5 and an opaque red.
      size_t c = t[i].find(':');
      if (c == std::string_view::npos) return f.set("stop must be POSITION:COLOR"), g;
      float col[4];
      parse_color(f, t[i].substr(c + 1), col);
      GradientStop s;
      s.position = float(num(f, t[i].substr(0, c)));
      s.color = ColorValue::srgb(col[0], col[1], col[2], col[3]);
      g.stops.push_back(s);
    } else {
      read_gradient_option(f, t[i], g);
    }
  }
  return g;
}

// Primitives the scene can name beyond the four with arguments; the back end reads none of
// their fields.
struct NamedPrimitive {
  const char* name;
  FilterKind kind;
};
constexpr NamedPrimitive kOtherPrimitives[] = {
    {"colormatrix", FilterKind::ColorMatrix},
    {"composite", FilterKind::Composite},
    {"blend", FilterKind::Blend},
    {"morphology", FilterKind::Morphology},
    {"convolvematrix", FilterKind::ConvolveMatrix},
    {"turbulence", FilterKind::Turbulence},
    {"displacementmap", FilterKind::DisplacementMap},
    {"componenttransfer", FilterKind::ComponentTransfer},
    {"image", FilterKind::Image},
    {"tile", FilterKind::Tile},
    {"diffuselighting", FilterKind::DiffuseLighting},
    {"specularlighting", FilterKind::SpecularLighting},
};

// The primitive named by t[1] with its arguments; `i` gets the index of the first token after them.
FilterPrimitive read_primitive(Fault& f, const std::vector<std::string_view>& t, size_t& i) {
  FilterPrimitive p;
  // Index of the first argument. Each branch adds the number of tokens it used, and a named
  // primitive without arguments leaves it at 2.
  i = 2;
  auto need = [&](size_t n) { return t.size() >= i + n || f.set("filter has too few arguments"); };
  if (t[1] == "flood") {
    if (!need(1)) return p;
    p.kind = FilterKind::Flood;
    parse_color(f, t[2], p.color);
    i += 1;
  } else if (t[1] == "blur") {
    if (!need(1)) return p;
    p.kind = FilterKind::GaussianBlur;
    p.std_deviation = float(num(f, t[2]));
    i += 1;
  } else if (t[1] == "shadow") {
    if (!need(4)) return p;
    p.kind = FilterKind::DropShadow;
    p.dx = float(num(f, t[2]));
    p.dy = float(num(f, t[3]));
    p.std_deviation = float(num(f, t[4]));
    parse_color(f, t[5], p.color);
    i += 4;
  } else if (t[1] == "offset") {
    if (!need(2)) return p;
    p.kind = FilterKind::Offset;
    p.dx = float(num(f, t[2]));
    p.dy = float(num(f, t[3]));
    i += 2;
  } else {
    const NamedPrimitive* found = nullptr;
    for (const NamedPrimitive& n : kOtherPrimitives)
      if (t[1] == n.name) found = &n;
    // Table entries take no arguments, so what follows the name is left for parse_filter to read
    // as options.
    if (!found) return f.set("unknown filter: " + std::string(t[1])), p;
    p.kind = found->kind;
  }
  return p;
}

// t[1..] holds the filter; `next` gets the index of the first token it did not take.
Filter parse_filter(Fault& f, const std::vector<std::string_view>& t, size_t& next) {
  auto g = std::make_shared<FilterGraph>();
  // Set before the early returns, so that after a fault the caller finds no tokens left to read as
  // options. The normal way out overwrites it.
  next = t.size();
  if (t.size() < 2) return f.set("filter needs a kind"), Filter{g};
  size_t i = 0;
  FilterPrimitive p = read_primitive(f, t, i);
  for (; i < t.size() && !f; i++) {
    auto [k, v] = kv(t[i]);
    if (k == "edge") {
      if (v == "duplicate")
        p.edge_mode = EdgeMode::Duplicate;
      else if (v == "wrap")
        p.edge_mode = EdgeMode::Wrap;
      else if (v == "mirror")
        p.edge_mode = EdgeMode::Mirror;
      else if (v == "none")
        p.edge_mode = EdgeMode::None;
      else
        f.set("unknown edge mode: " + std::string(v));
    } else if (k == "expand") {
      auto l = list_of(f, v);
      if (f) break;
      // Four numbers exactly, separated by commas without blanks, since a blank would have ended
      // the token: "expand=-5,-5,5,5".
      if (l.size() != 4) return f.set("expand needs four numbers"), Filter{g};
      g->expansion_rect = {l[0], l[1], l[2], l[3]};
    } else {
      break;  // a layer option
    }
  }
  next = i;
  // The graph holds this single primitive, pushed last because the options above still change it.
  g->primitives.push_back(p);
  return Filter{g};
}

// The state a scene's lines share, and the line being read.
struct SceneReader {
  Scene scene;
  // A reference, so the string passed to parse_scene has to outlive the reader.
  const std::string& base_dir;
  bool sized = false;
  // Layers and clips open at this point. A pop at zero is a fault, and parse_scene refuses a scene
  // that ends with either count above zero.
  int layers = 0, clips = 0;
};
struct Line {
  std::string_view text;  // without its comment
  // Views into the scene's text, so what an op keeps of them has to be converted or copied.
  std::vector<std::string_view> t;
  Fault fault;
};

// Each reader fills `o` and says whether the line adds it to the scene (size and image_id set
// the scene up instead).
using OpReader = bool (*)(SceneReader&, Line&, SceneOp&);

bool read_size(SceneReader& r, Line& l, SceneOp&) {
  double w = num(l.fault, l.t[1]), h = num(l.fault, l.t[2]);
  if (l.fault) return false;
  // Both sides have to be whole and fit uint16_t, and at least 1: "size 0 10" and "size 10.5 10"
  // are refused before the casts.
  if (!(w >= 1 && w <= 65535 && h >= 1 && h <= 65535 && w == std::floor(w) && h == std::floor(h)))
    return l.fault.set("size must be whole numbers from 1 to 65535");
  r.scene.width = uint16_t(w);
  r.scene.height = uint16_t(h);
  r.sized = true;
  return false;
}

bool read_paint(SceneReader&, Line& l, SceneOp& o) {
  SolidColor c;
  // A single argument is a colour such as #ff000080; otherwise three numbers are read, with a
  // fourth for alpha that is 1 when left out. The numbers are stored as given, without scaling.
  if (l.t.size() == 2) {
    parse_color(l.fault, l.t[1], c.components);
  } else {
    if (l.t.size() < 4) return l.fault.set("paint needs 3 arguments");
    for (int i = 0; i < 3; i++) c.components[i] = float(num(l.fault, l.t[1 + i]));
    c.components[3] = l.t.size() > 4 ? float(num(l.fault, l.t[4])) : 1.0f;
  }
  o.kind = SceneOp::SetPaint;
  o.paint = c;
  return true;
}

bool read_gradient(SceneReader&, Line& l, SceneOp& o) {
  o.kind = SceneOp::SetPaint;
  o.paint = parse_gradient(l.fault, l.t);
  return true;
}

bool read_image_id(SceneReader& r, Line& l, SceneOp&) {
  const uint32_t id = image_id_of(l.fault, l.t[1]);
  if (l.fault) return false;
  Pixmap pm;
  if (auto e = read_ppm(resolve_file(l.t[2], r.base_dir), pm)) return l.fault.set(*e);
  // find_image gives null for an id not yet in the table. A second registration is a fault, as a
  // lookup returns the first match and would not reach the later one.
  if (find_image(r.scene.images, id))
    return l.fault.set("image " + std::to_string(id) + " is registered twice");
  r.scene.images.emplace_back(id, std::make_shared<const Pixmap>(std::move(pm)));
  return false;
}

void read_image_option(Fault& f, std::string_view tok, ImagePaint& ip) {
  auto [k, v] = kv(tok);
  if (k == "quality") {
    if (v == "nearest")
      ip.quality = SamplingQuality::Nearest;
    else if (v == "bilinear")
      ip.quality = SamplingQuality::Bilinear;
    else if (v == "bicubic")
      ip.quality = SamplingQuality::Bicubic;
    else
      f.set("unknown quality: " + std::string(v));
  } else if (k == "extend") {
    ip.extend_x = ip.extend_y = parse_spread(f, v);
  } else if (k == "extend_x") {
    ip.extend_x = parse_spread(f, v);
  } else if (k == "extend_y") {
    ip.extend_y = parse_spread(f, v);
  } else if (k == "tint") {
    // tint and tint_mode may come in either order: whichever is first creates the tint, and the
    // other changes its own part and keeps the rest.
    if (!ip.tint) ip.tint = ImageTint{};
    parse_color(f, v, ip.tint->color);
  } else if (k == "tint_mode") {
    if (!ip.tint) ip.tint = ImageTint{};
    if (v == "alpha_mask")
      ip.tint->mode = TintMode::AlphaMask;
    else if (v == "modulate")
      ip.tint->mode = TintMode::Modulate;
    else
      f.set("unknown tint mode: " + std::string(v));
  } else {
    f.set("unknown image option: " + std::string(tok));
  }
}

bool read_image(SceneReader& r, Line& l, SceneOp& o) {
  ImagePaint ip;
  // An "id=" source is not looked up here; the id is resolved when the scene is rendered. Other
  // text is a file name, and its pixels are loaded at once.
  if (l.t[1].substr(0, 3) == "id=") {
    ip.source = ImageSource::from_id(image_id_of(l.fault, l.t[1].substr(3)));
  } else {
    Pixmap pm;
    if (auto e = read_ppm(resolve_file(l.t[1], r.base_dir), pm)) return l.fault.set(*e);
    ip.source = std::make_shared<const Pixmap>(std::move(pm));
  }
  for (size_t i = 2; i < l.t.size() && !l.fault; i++) read_image_option(l.fault, l.t[i], ip);
  o.kind = SceneOp::SetPaint;
  o.paint = ip;
  return true;
}

bool read_transform(SceneReader&, Line& l, SceneOp& o) {
  o.kind = l.t[0] == "transform" ? SceneOp::SetTransform : SceneOp::SetPaintTransform;
  Fault& f = l.fault;
  // Braces evaluate the six calls from left to right, so a line with several bad numbers reports
  // the leftmost.
  o.affine = {num(f, l.t[1]), num(f, l.t[2]), num(f, l.t[3]),
              num(f, l.t[4]), num(f, l.t[5]), num(f, l.t[6])};
  return true;
}

bool read_fill_rule(SceneReader&, Line& l, SceneOp& o) {
  o.kind = SceneOp::SetFillRule;
  if (l.t[1] == "nonzero")
    o.rule = FillRule::NonZero;
  else if (l.t[1] == "evenodd")
    o.rule = FillRule::EvenOdd;
  else
    return l.fault.set("unknown fill rule: " + std::string(l.t[1]));
  return true;
}

bool read_blend(SceneReader&, Line& l, SceneOp& o) {
  o.kind = SceneOp::SetBlend;
  o.blend = {parse_mix(l.fault, l.t[1]), parse_compose(l.fault, l.t[2])};
  return true;
}

bool read_threshold(SceneReader&, Line& l, SceneOp& o) {
  o.kind = SceneOp::SetThreshold;
  // "none" leaves o.threshold as SceneOp initialises it. A number may have a fraction, which the
  // cast cuts off: 12.7 becomes 12.
  if (l.t[1] != "none") {
    double v = num(l.fault, l.t[1]);
    if (l.fault) return false;
    if (!(v >= 0 && v <= 255)) return l.fault.set("threshold must be 0..255");
    o.threshold = uint8_t(v);
  }
  return true;
}

bool read_fill(SceneReader&, Line& l, SceneOp& o) {
  o.kind = SceneOp::Fill;
  o.path = path_of(l.fault, rest_after(l.text, l.t[0]));
  return true;
}

bool read_rect(SceneReader&, Line& l, SceneOp& o) {
  o.kind = SceneOp::Rect;
  // Two opposite corners, not a corner and a size: "rect 10 20 30 40" spans x from 10 to 30 and y
  // from 20 to 40 before the transform.
  for (int i = 0; i < 4; i++) o.rect[i] = num(l.fault, l.t[1 + i]);
  return true;
}

bool read_blurred_rect(SceneReader&, Line& l, SceneOp& o) {
  Fault& f = l.fault;
  o.kind = SceneOp::BlurredRect;
  BlurredRoundedRectPaint& b = o.blurred;
  b.x0 = num(f, l.t[1]);
  b.y0 = num(f, l.t[2]);
  b.x1 = num(f, l.t[3]);
  b.y1 = num(f, l.t[4]);
  b.radius = float(num(f, l.t[5]));
  b.std_dev = float(num(f, l.t[6]));
  // Stops before the range checks, since the zeros that stand in for bad numbers would pass them.
  if (f) return false;
  if (!(b.radius >= 0)) return f.set("blurred_rect radius must be 0 or more");
  if (!(b.std_dev >= 0)) return f.set("blurred_rect deviation must be 0 or more");
  if (l.t.size() > 7) parse_color(f, l.t[7], b.color);
  return true;
}

void read_stroke_option(Fault& f, std::string_view tok, StrokeStyle& st) {
  auto [k, v] = kv(tok);
  if (k == "width") {
    st.width = num(f, v);
  } else if (k == "miter") {
    st.miter_limit = num(f, v);
  } else if (k == "dash") {
    // "dash=3,2" gives the pattern {3, 2}. An empty value is a fault, so a solid stroke is had by
    // leaving the option out.
    st.dash_pattern = list_of(f, v);
  } else if (k == "dash_offset") {
    st.dash_offset = num(f, v);
  } else if (k == "join") {
    if (v == "miter")
      st.join = 0;
    else if (v == "round")
      st.join = 1;
    else if (v == "bevel")
      st.join = 2;
    else
      f.set("unknown join: " + std::string(v));
  } else if (k == "cap") {
    uint8_t c = 0;
    if (v == "butt")
      c = 0;
    else if (v == "round")
      c = 1;
    else if (v == "square")
      c = 2;
    else
      f.set("unknown cap: " + std::string(v));
    // One option sets both ends; the scene has no way to name them apart.
    st.start_cap = st.end_cap = c;
  } else {
    f.set("unknown stroke option: " + std::string(tok));
  }
}

bool read_stroke(SceneReader&, Line& l, SceneOp& o) {
  // The first colon divides options from path data. The options are split again from the part
  // before it, so "width=2: M0 0" gives "width=2" without the colon.
  size_t colon = l.text.find(':');
  if (colon == std::string_view::npos) return l.fault.set("stroke needs ': PATH'");
  auto opts = split_ws(l.text.substr(0, colon));
  StrokeStyle st;
  for (size_t i = 1; i < opts.size() && !l.fault; i++) read_stroke_option(l.fault, opts[i], st);
  if (l.fault) return false;
  o.kind = SceneOp::Stroke;
  o.stroke = st;
  o.path = path_of(l.fault, l.text.substr(colon + 1));
  return true;
}

bool read_clip(SceneReader& r, Line& l, SceneOp& o) {
  o.kind = SceneOp::PushClip;
  // Path data is the rest of the line after the operation's name, so clip takes no options.
  o.path = path_of(l.fault, rest_after(l.text, l.t[0]));
  r.clips++;
  return true;
}

bool read_pop_clip(SceneReader& r, Line& l, SceneOp& o) {
  if (r.clips == 0) return l.fault.set("pop_clip without clip");
  r.clips--;
  o.kind = SceneOp::PopClip;
  return true;
}

bool read_layer(SceneReader& r, Line& l, SceneOp& o) {
  Fault& f = l.fault;
  o.kind = SceneOp::PushLayer;
  size_t first_opt = 1;
  // For a filter line, parse_filter takes the kind, its arguments and the edge and expand options,
  // and first_opt then marks the first layer option. On a plain layer line the options start at 1.
  if (l.t[0] == "filter") o.filter = parse_filter(f, l.t, first_opt);
  for (size_t i = first_opt; i < l.t.size() && !f; i++) {
    auto [k, v] = kv(l.t[i]);
    if (k == "blend") {
      size_t c = v.find(':');
      if (c == std::string_view::npos) return f.set("blend=MIX:COMPOSE");
      o.blend = {parse_mix(f, v.substr(0, c)), parse_compose(f, v.substr(c + 1))};
    } else if (k == "opacity") {
      o.opacity = float(num(f, v));
    } else if (k == "clip") {
      o.has_clip = true;
      // The path may contain blanks and so spans several tokens; it is taken from the text up to
      // the line's end. That makes clip the last option a layer can have, and the loop ends here.
      size_t at = l.text.find("clip=");
      o.path = path_of(f, l.text.substr(at + 5));
      break;
    } else {
      return f.set("unknown layer option: " + std::string(l.t[i]));
    }
  }
  r.layers++;
  return true;
}

bool read_effect(SceneReader&, Line& l, SceneOp& o) {
  o.kind = SceneOp::SetFilterEffect;
  if (l.t[1] != "none") {
    size_t next = 0;
    o.filter = parse_filter(l.fault, l.t, next);
    // An effect has no layer options, so a token that parse_filter left over is a fault here,
    // where read_layer would go on to read it.
    if (!l.fault && next < l.t.size())
      return l.fault.set("unknown filter option: " + std::string(l.t[next]));
  }
  return true;
}

bool read_pop_layer(SceneReader& r, Line& l, SceneOp& o) {
  if (r.layers == 0) return l.fault.set("pop_layer without layer");
  r.layers--;
  o.kind = SceneOp::PopLayer;
  return true;
}

// A row per operation: its name, the arguments it needs at least, its reader.
struct OpRow {
  std::string_view name;
  // read_line checks this before it calls the reader, which may then use t[1] to t[args] without a
  // test. A reader that starts to index further needs a larger number here or its own check; rows
  // with 0 check for themselves or need nothing.
  size_t args;
  OpReader read;
};
constexpr OpRow kOps[] = {
    {"size", 2, read_size},
    {"paint", 0, read_paint},
    {"gradient", 0, read_gradient},
    {"image_id", 2, read_image_id},
    {"image", 1, read_image},
    {"transform", 6, read_transform},
    {"paint_transform", 6, read_transform},
    {"fill_rule", 1, read_fill_rule},
    {"blend", 2, read_blend},
    {"threshold", 1, read_threshold},
    {"fill", 0, read_fill},
    {"path", 0, read_fill},
    {"rect", 4, read_rect},
    {"blurred_rect", 6, read_blurred_rect},
    {"stroke", 0, read_stroke},
    {"clip", 0, read_clip},
    {"pop_clip", 0, read_pop_clip},
    {"layer", 0, read_layer},
    {"filter", 0, read_layer},
    {"effect", 1, read_effect},
    {"pop_layer", 0, read_pop_layer},
};

// The line up to its comment: a '#' that starts a colour follows a space or '=' or ':'.
std::string_view strip_comment(std::string_view line) {
  size_t k = line.find('#');
  while (k != std::string_view::npos) {
    if (k == 0 || line[k - 1] == ' ' || line[k - 1] == '\t') {
      // A blank before '#' and a hex digit after it mean a colour. In "paint #ff0000 # red" the
      // first '#' is passed over and the second, followed by a space, cuts the line to "paint
      // #ff0000 ". A comment should therefore have a space after its '#'.
      bool colour = k + 1 < line.size() && base::hex_digit_value(line[k + 1]) >= 0;
      if (!colour) return line.substr(0, k);
    }
    k = line.find('#', k + 1);
  }
  return line;
}

// Reads one line into the scene; a fault stays in l.fault.
void read_line(SceneReader& r, Line& l) {
  const std::string_view op = l.t[0];
  // t[0] exists because parse_scene skips lines without tokens. Only a size line that was read
  // without fault sets `sized`.
  if (op != "size" && !r.sized) return void(l.fault.set("the scene must start with size"));
  const OpRow* row = nullptr;
  for (const OpRow& o : kOps)
    if (o.name == op) row = &o;
  if (!row) return void(l.fault.set("unknown operation: " + std::string(op)));
  if (l.t.size() < row->args + 1)
    return void(
        l.fault.set(std::string(op) + " needs " + std::to_string(row->args) + " arguments"));
  SceneOp o;
  // The op is added only if its reader returned true and noted no fault. Many readers return true
  // without looking at the fault, so the second test is what keeps half-read ops out.
  if (row->read(r, l, o) && !l.fault) r.scene.ops.push_back(std::move(o));
}

}  // namespace

// Returns either the scene with an empty message or no scene and a message. The text is needed
// only during the call, but image files named in it are read here, so a missing file fails the
// parse.
ParseResult parse_scene(std::string_view text, const std::string& base_dir) {
  SceneReader r{Scene{}, base_dir};
  size_t lineno = 0;
  size_t pos = 0;
  // Lets a last line without a newline through, as nl is then the text's length. Each round sets
  // pos to nl + 1, so after that line pos is past the end and the loop stops.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    Line l;
    l.text = strip_comment(text.substr(pos, nl - pos));
    pos = nl + 1;
    // Counted before blank lines are skipped, so the number in a message matches the line in the
    // file.
    lineno++;
    l.t = split_ws(l.text);
    if (l.t.empty()) continue;
    read_line(r, l);
    // The first faulty line ends the parse, and the ops read before it are dropped with the
    // reader.
    if (l.fault) return {std::nullopt, "line " + std::to_string(lineno) + ": " + *l.fault.msg};
  }
  // Reached without a size only if the text has no operation at all, since another first operation
  // already fails in read_line.
  if (!r.sized) return {std::nullopt, "the scene must start with size"};
  if (r.layers || r.clips) return {std::nullopt, "a layer or clip is still open at the end"};
  return {std::move(r.scene), {}};
}

ParseResult load_scene(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {std::nullopt, "cannot open " + file};
  std::stringstream ss;
  ss << in.rdbuf();
  std::string dir;
  // Image names count from the scene's own directory: for "scenes/a.txt" the name "x.ppm" becomes
  // "scenes/x.ppm". A file name without a slash leaves dir empty and the names unchanged.
  if (size_t sl = file.rfind('/'); sl != std::string::npos) dir = file.substr(0, sl);
  return parse_scene(ss.str(), dir);
}

ImageResolver image_resolver(const Scene& s) {
  // Holds a pointer to the scene's image table, so the scene has to outlive the resolver. The
  // const void* loses the type, and the cast inside is right only while s.images is an ImageTable.
  return {&s.images, [](const void* ctx, uint32_t id) {
            return find_image(*static_cast<const ImageTable*>(ctx), id);
          }};
}

void replay(const Scene& s, RenderContext& ctx) {
  // The paint to put back after a blurred rectangle that comes before the first SetPaint.
  // `current` otherwise points into the scene's ops, which stay in place during the replay.
  static const ContextPaint kBlack = SolidColor{{0, 0, 0, 1}};
  const ContextPaint* current = &kBlack;
  // Mirrors the last paint transform set on the context, because the blurred rectangle replaces it
  // for a moment and has to restore it.
  Affine paint_transform;
  for (const SceneOp& o : s.ops) {
    switch (o.kind) {
      case SceneOp::SetPaint:
        ctx.set_paint(o.paint);
        current = &o.paint;
        break;
      case SceneOp::BlurredRect: {
        const BlurredRoundedRectPaint& b = o.blurred;
        // The blur fades out within three deviations of the edges.
        const double m = 3.0 * double(b.std_dev) + 1.0;
        // The rectangle is placed in user space, like the area filled around it.
        ctx.set_paint(b);
        ctx.set_paint_transform(Affine{});
        // The corners may come in either order, so they are sorted before the margin is added
        // outwards. With x0 = 50, x1 = 10 and a deviation of 4, the margin is 13 and the fill runs
        // from x = -3 to 63.
        ctx.fill_rect(std::min(b.x0, b.x1) - m, std::min(b.y0, b.y1) - m, std::max(b.x0, b.x1) + m,
                      std::max(b.y0, b.y1) + m);
        // Puts back the scene's own paint and paint transform, without which the fills that follow
        // would be drawn with the blurred rectangle's.
        ctx.set_paint(*current);
        ctx.set_paint_transform(paint_transform);
        break;
      }
      case SceneOp::SetTransform:
        ctx.set_transform(o.affine);
        break;
      case SceneOp::SetPaintTransform:
        ctx.set_paint_transform(o.affine);
        paint_transform = o.affine;
        break;
      case SceneOp::SetFillRule:
        ctx.set_fill_rule(o.rule);
        break;
      case SceneOp::SetBlend:
        ctx.set_blend_mode(o.blend);
        break;
      case SceneOp::SetThreshold:
        ctx.set_coverage_threshold(o.threshold);
        break;
      case SceneOp::SetStroke:
        ctx.set_stroke(o.stroke);
        break;
      case SceneOp::Fill:
        ctx.fill_path(o.path);
        break;
      case SceneOp::Stroke:
        // Each stroke op carries its full style, so nothing from an earlier stroke line leaks into
        // this one.
        ctx.set_stroke(o.stroke);
        ctx.stroke_path(o.path);
        break;
      case SceneOp::Rect:
        ctx.fill_rect(o.rect[0], o.rect[1], o.rect[2], o.rect[3]);
        break;
      case SceneOp::PushClip:
        ctx.push_clip(o.path);
        break;
      case SceneOp::PopClip:
        ctx.pop_clip();
        break;
      case SceneOp::PushLayer:
        // The order of the tests counts: a filter layer takes blend, opacity and clip along, so it
        // is tested first. push_clip_layer takes neither blend nor opacity and is chosen only when
        // both have their defaults.
        if (o.filter) {
          ctx.push_filter_layer(*o.filter, o.blend, o.opacity, o.has_clip ? &o.path : nullptr);
        } else if (o.has_clip && o.blend.is_default() && o.opacity == 1.0f) {
          ctx.push_clip_layer(o.path);
        } else if (o.has_clip) {
          ctx.dispatcher().push_layer(&o.path, FillRule::NonZero, Affine{}, o.blend, o.opacity,
                                      std::nullopt, nullptr, std::nullopt);
        } else {
          ctx.push_layer(o.blend, o.opacity, nullptr);
        }
        break;
      case SceneOp::PopLayer:
        ctx.pop_layer();
        break;
      case SceneOp::SetFilterEffect:
        // For "effect none" o.filter is empty and is passed on as such, in place of the filter set
        // before.
        ctx.set_filter_effect(o.filter);
        break;
    }
  }
}

// Lists, in order of first use, why filters in the scene cannot be applied, each reason once
// however many ops share it. A null from canvas_filter_unsupported adds no warning.
std::vector<std::string> scene_filter_warnings(const Scene& s) {
  std::vector<std::string> out;
  for (const SceneOp& o : s.ops) {
    if (!o.filter) continue;
    if (const char* why = canvas_filter_unsupported(*o.filter)) {
      std::string w = std::string(why) + " (drawn unfiltered)";
      if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
    }
  }
  return out;
}

std::optional<std::string> render_scene(const Scene& s, SimdLevel level, Pixmap& out) {
  RenderContext ctx(s.width, s.height, settings_for_level(level));
  replay(s, ctx);
  // Comes after the last op and before the pixels are asked for. The resolver made below points
  // into s, which outlives the call.
  ctx.flush();
  return ctx.render_to_new_pixmap(out, image_resolver(s));
}

}  // namespace folaria::raster::scene
