// ovpdf function FILE OBJ --in x[,y...]: the outputs of a PDF function object, or "none".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pdf/interpret/function.h"
#include "tools/ovpdf/real_list.h"
#include "tools/ovpdf/subcommand.h"
#include "tools/ovpdf/syntax_open.h"

namespace {
using namespace folaria::syntax;
namespace fi = folaria::interpret;

// "0.5,1,-2" as reals; none when a part is no number.
int run(std::span<char* const> raw) {
  auto parsed = ovpdf::split_syntax_args(raw);
  if (!parsed.error.empty()) return ovpdf::usage_error(parsed.error);
  const char* usage = "usage: ovpdf function FILE OBJ --in x[,y...] [--password P]";
  const auto& w = parsed.words;
  // The order of words is fixed here: file, object number, --in and the list of inputs.
  if (w.size() != 4 || std::string_view(w[2]) != "--in") return ovpdf::usage_error(usage);
  auto num = ovpdf::parse_u32(w[1]);
  if (!num) return ovpdf::usage_error("object number must be a number");
  auto inputs = ovpdf::parse_reals(w[3]);
  if (!inputs) return ovpdf::usage_error("--in takes numbers separated by commas");
  int status = 0;
  auto doc = ovpdf::open_pdf(w[0], parsed.password, &status);
  if (!doc) return status;
  auto ctx = pdf_parse_context_new(doc->xref);
  // The object is looked up with generation 0, so OBJ is a plain number and one stored under
  // another generation is not asked for.
  auto obj = resolve_chain<ReadObject>(PdfObjRef{*num, 0}, ctx);
  if (!obj) return ovpdf::fail("object " + std::to_string(*num) + " 0 not found");
  fi::FunctionRef f = fi::function_from_object(*obj, nullptr);
  std::optional<fi::RealList> out;
  // An object that makes no function and an evaluation without a result both leave out empty. They
  // print none with status 0, while an object that is not found is an error.
  if (f) out = fi::function_eval(*f, *inputs);
  if (!out) {
    std::printf("none\n");
    return 0;
  }
  std::string line;
  for (float v : *out) {
    char buf[32];
    // Nine significant digits are enough to read the same float back, so 0.1 shows as 0.100000001.
    // The longest such number has 15 characters, as in -1.17549435e-38, so it fits the buffer with
    // its leading space.
    std::snprintf(buf, sizeof buf, "%s%.9g", line.empty() ? "" : " ", static_cast<double>(v));
    line += buf;
  }
  std::printf("%s\n", line.c_str());
  return 0;
}
}  // namespace

OVPDF_SUBCOMMAND("function", "function FILE OBJ --in x[,y...] [--password P]", run);
