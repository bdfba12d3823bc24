/*
 * Reads and writes the text form of a page's glyph runs. The parser goes line by line: the first
 * line must give the page size, each later non-blank line becomes a run, and the first fault ends
 * the parse with its line number. The parsing helpers share an index into the line and move it
 * past what they read, so they must be called in field order. A written line holds just the
 * corners and the text, as direction, orientation and box are derived again from the quad.
 */
#include "pdf/text/runs_text.h"

#include <charconv>
#include <cmath>

#include "pdf/base/json_string.h"

namespace folaria::text {

namespace {

// Reads the JSON string literal at s[i] == '"' and moves i past it. The records hold what the
// text device gave, taken byte for byte.
bool parse_json_string(std::string_view s, size_t& i, std::string& out) {
  const base::JsonStringRead read = base::json_unescape_append(s, i, out, {.check_utf8 = false});
  i = read.end;
  return read.ok();
}

// A carriage return counts as a blank, so lines that end in CR LF parse like those that end in LF.
void skip_blanks(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
}

bool parse_f32(std::string_view s, size_t& i, float& v) {
  skip_blanks(s, i);
  const char* b = s.data() + i;
  const char* e = s.data() + s.size();
  if (b < e && *b == '+') return false;
  const auto r = std::from_chars(b, e, v);
  // A number too large for a float, such as 1e99, fails here. The words inf and nan do parse,
  // which is why the callers test for finite values themselves.
  if (r.ec != std::errc() || r.ptr == b) return false;
  i = size_t(r.ptr - s.data());
  // The number must end at a blank or at the end of the line, so 12abc is refused, and so is a
  // last coordinate that touches the opening quote.
  return i == s.size() || s[i] == ' ' || s[i] == '\t' || s[i] == '\r';
}

}  // namespace

GlyphRun glyph_run_from_quad(const Quad& quad, std::string text) {
  GlyphRun r;
  // The subtraction is done in double, where the difference of two huge floats cannot overflow to
  // infinity.
  const double dx = double(quad[1].x) - quad[0].x, dy = double(quad[1].y) - quad[0].y;
  const double len = std::hypot(dx, dy);
  // For c0 at (0, 0) and c1 at (3, 4) the length is 5 and the direction (0.6, 0.8). When c0 and c1
  // coincide there is nothing to divide by, and the default direction of GlyphRun stays.
  if (len > 0 && std::isfinite(len)) r.direction = {dx / len, dy / len};
  r.orientation = orientation_class(r.direction.x, r.direction.y);
  r.direction_f32 = {float(r.direction.x), float(r.direction.y)};
  r.text = std::move(text);
  r.quad = quad;
  // The box starts at c0 and not at zero, which would stretch it to the origin. It then grows over
  // the corners, whatever their order.
  r.bbox = {quad[0].x, quad[0].y, quad[0].x, quad[0].y};
  for (const Vec2f& p : quad) {
    r.bbox.x0 = std::fmin(r.bbox.x0, p.x), r.bbox.y0 = std::fmin(r.bbox.y0, p.y);
    r.bbox.x1 = std::fmax(r.bbox.x1, p.x), r.bbox.y1 = std::fmax(r.bbox.y1, p.y);
  }
  return r;
}

std::variant<RunsPage, RunsTextError> parse_runs_text(std::string_view input) {
  RunsPage page;
  uint64_t line_no = 0;
  bool have_page = false;
  size_t pos = 0;
  while (pos < input.size()) {
    size_t eol = input.find('\n', pos);
    // A last line without a newline ends at the end of the input; pos then moves beyond the size
    // and the loop stops.
    if (eol == std::string_view::npos) eol = input.size();
    const std::string_view line = input.substr(pos, eol - pos);
    pos = eol + 1;
    ++line_no;
    size_t i = 0;
    skip_blanks(line, i);
    if (i == line.size()) {
      if (!have_page) return RunsTextError{line_no, "expected \"page W H\""};
      continue;  // blank lines between runs are allowed
    }
    if (!have_page) {
      float w, h;
      if (line.substr(i, 4) != "page") return RunsTextError{line_no, "expected \"page W H\""};
      i += 4;
      if (!parse_f32(line, i, w) || !parse_f32(line, i, h))
        return RunsTextError{line_no, "expected \"page W H\""};
      skip_blanks(line, i);
      if (i != line.size()) return RunsTextError{line_no, "expected \"page W H\""};
      if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0)
        return RunsTextError{line_no, "the page size must be positive and finite"};
      page.width = w, page.height = h;
      have_page = true;
      continue;
    }
    Quad q;
    for (int k = 0; k < 4; ++k) {
      if (!parse_f32(line, i, q[k].x) || !parse_f32(line, i, q[k].y))
        return RunsTextError{line_no, "expected 8 coordinates and a JSON string"};
      if (!std::isfinite(q[k].x) || !std::isfinite(q[k].y))
        return RunsTextError{line_no, "coordinates must be finite"};
    }
    skip_blanks(line, i);
    std::string text;
    if (i >= line.size() || line[i] != '"')
      return RunsTextError{line_no, "expected 8 coordinates and a JSON string"};
    if (!parse_json_string(line, i, text)) return RunsTextError{line_no, "bad JSON string"};
    skip_blanks(line, i);
    if (i != line.size()) return RunsTextError{line_no, "unexpected text after the JSON string"};
    page.runs.push_back(glyph_run_from_quad(q, std::move(text)));
  }
  if (!have_page) return RunsTextError{line_no == 0 ? 1 : line_no, "expected \"page W H\""};
  return page;
}

std::string format_f32(float v) {
  char buf[32];
  // The shortest form still reads back as the same float, so a written run keeps its exact
  // corners. to_chars adds no terminating zero, hence the string is built up to r.ptr.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string json_quote(std::string_view text) {
  return base::json_quote(text, {.short_controls = false});
}

std::string format_run_line(const GlyphRun& run) {
  std::string out;
  for (const Vec2f& p : run.quad) out += format_f32(p.x) + ' ' + format_f32(p.y) + ' ';
  out += json_quote(run.text);
  return out;
}

}  // namespace folaria::text
