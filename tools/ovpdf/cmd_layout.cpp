// ovpdf layout RUNS.txt: lays out synthetic glyph runs (grouping, layout, page-text assembly)
// without a PDF, one output line per page-text item: LINE SPACE x0,y0,x1,y1 TEXT.
#include <cstdio>
#include <string>

#include "pdf/text/assembly.h"
#include "pdf/text/runs_text.h"
#include "tools/ovpdf/object_print.h"
#include "tools/ovpdf/subcommand.h"

namespace {

using namespace folaria::text;

int cmd_layout(std::span<char* const> args) {
  if (args.size() != 1) return ovpdf::usage_error("usage: ovpdf layout RUNS.txt");
  const auto input = ovpdf::read_input(args[0]);
  if (!input) return 1;
  auto parsed = parse_runs_text(*input);
  if (const auto* e = std::get_if<RunsTextError>(&parsed))
    return ovpdf::fail("line " + std::to_string(e->line) + ": " + e->reason);
  const RunsPage& page = std::get<RunsPage>(parsed);
  const PageText text = text_layout_runs(page.runs, page.width, page.height, 0);
  std::string out;
  for (size_t i = 0; i < text.items.size(); ++i) {
    const Box& b = text.items[i].box;
    out += std::to_string(text.line_numbers[i]) + ' ' + std::to_string(text.space_flags[i]) + ' ' +
           format_f32(b.x0) + ',' + format_f32(b.y0) + ',' + format_f32(b.x1) + ',' +
           format_f32(b.y1) + ' ' + json_quote(text.items[i].text) + '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

OVPDF_SUBCOMMAND("layout", "layout RUNS.txt", cmd_layout);
