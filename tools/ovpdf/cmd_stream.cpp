// ovpdf stream FILE NUM [GEN]: the decoded bytes of a stream object on standard output.
#include <cstdio>
#include <string>

#include "pdf/syntax/filter.h"
#include "tools/ovpdf/subcommand.h"
#include "tools/ovpdf/syntax_open.h"

namespace {
using namespace folaria::syntax;

int run(std::span<char* const> raw) {
  int status = 0;
  auto target = ovpdf::open_object_target(raw, "stream", &status);
  if (!target) return status;
  auto ctx = pdf_parse_context_new(target->doc.xref);
  auto s = resolve_chain<ReadStream>(PdfObjRef{target->num, target->gen}, ctx);
  if (!s) return ovpdf::fail("object " + std::to_string(target->num) + " is not a readable stream");
  StreamDecodeResult d = pdf_stream_decode(*s);
  if (!d.ok()) return ovpdf::fail("stream " + std::to_string(target->num) + " fails to decode (filter error " + std::to_string(*d.error) + ")");
  ByteView b = d.bytes();
  if (!b.empty() && std::fwrite(b.data(), 1, b.size(), stdout) != b.size()) return ovpdf::fail("write failed");
  return 0;
}
}  // namespace

OVPDF_SUBCOMMAND("stream", "stream FILE NUM [GEN] [--password P]", run);
