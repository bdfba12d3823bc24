// ovpdf object FILE NUM [GEN]: the object in PDF syntax.
#include <cstdio>
#include <string>

#include "tools/ovpdf/subcommand.h"
#include "tools/ovpdf/syntax_open.h"

namespace {
using namespace folaria::syntax;

// Looks up one object by number and generation through the document's cross-reference data and
// prints it, returning the status set by open_object_target when there is no target.
int run(std::span<char* const> raw) {
  int status = 0;
  auto target = ovpdf::open_object_target(raw, "object", &status);
  if (!target) return status;
  auto ctx = pdf_parse_context_new(target->doc.xref);
  auto res = xref_resolve<ReadObject>(target->doc.xref.get(), target->num, target->gen, ctx);
  if (!res)
    return ovpdf::fail("object " + std::to_string(target->num) + " " + std::to_string(target->gen) +
                       " not found");
  // Alternative 0 is a reference, printed for example as "12 0 R" without being followed;
  // alternative 1 is the object itself.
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
