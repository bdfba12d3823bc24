// ovpdf object FILE NUM [GEN]: the object in PDF syntax.
#include <cstdio>
#include <string>

#include "tools/ovpdf/subcommand.h"
#include "tools/ovpdf/syntax_open.h"

namespace {
using namespace folaria::syntax;

int run(std::span<char* const> raw) {
  auto parsed = ovpdf::split_syntax_args(raw);
  if (!parsed.error.empty()) return ovpdf::fail(parsed.error);
  std::span<char* const> args(parsed.words);
  if (args.size() < 2 || args.size() > 3) return ovpdf::fail("usage: ovpdf object FILE NUM [GEN] [--password P]");
  auto num = ovpdf::parse_u32(args[1]);
  auto gen = args.size() == 3 ? ovpdf::parse_u32(args[2]) : std::optional<uint32_t>(0);
  if (!num || !gen) return ovpdf::fail("object number and generation must be numbers");
  int status = 0;
  auto doc = ovpdf::open_pdf(args[0], parsed.password, &status);
  if (!doc) return status;
  auto ctx = pdf_parse_context_new(doc->xref);
  auto res = xref_resolve<ReadObject>(doc->xref.get(), *num, *gen, ctx);
  if (!res) return ovpdf::fail("object " + std::to_string(*num) + " " + std::to_string(*gen) + " not found");
  if (res->index() == 0) {
    auto r = std::get<0>(*res);
    std::printf("%u %u R\n", r.num, r.gen);
    return 0;
  }
  std::printf("%s\n", pdf_object_to_text(std::get<1>(*res)).c_str());
  return 0;
}
}  // namespace

OVPDF_SUBCOMMAND("object", "object FILE NUM [GEN] [--password P]", run);
