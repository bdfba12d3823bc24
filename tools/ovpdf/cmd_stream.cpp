// ovpdf stream FILE NUM [GEN]: the decoded bytes of a stream object on standard output.
#include <cstdio>
#include <string>

#include "pdf/syntax/filter.h"
#include "tools/ovpdf/subcommand.h"
#include "tools/ovpdf/syntax_open.h"

namespace {
using namespace folaria::syntax;

int run(std::span<char* const> raw) {
  auto parsed = ovpdf::split_syntax_args(raw);
  if (!parsed.error.empty()) return ovpdf::fail(parsed.error);
  std::span<char* const> args(parsed.words);
  if (args.size() < 2 || args.size() > 3) return ovpdf::fail("usage: ovpdf stream FILE NUM [GEN] [--password P]");
  auto num = ovpdf::parse_u32(args[1]);
  auto gen = args.size() == 3 ? ovpdf::parse_u32(args[2]) : std::optional<uint32_t>(0);
  if (!num || !gen) return ovpdf::fail("object number and generation must be numbers");
  int status = 0;
  auto doc = ovpdf::open_pdf(args[0], parsed.password, &status);
  if (!doc) return status;
  auto ctx = pdf_parse_context_new(doc->xref);
  auto s = resolve_chain<ReadStream>(PdfObjRef{*num, *gen}, ctx);
  if (!s) return ovpdf::fail("object " + std::to_string(*num) + " is not a readable stream");
  StreamDecodeResult d = pdf_stream_decode(*s);
  if (!d.ok()) return ovpdf::fail("stream " + std::to_string(*num) + " fails to decode (filter error " + std::to_string(*d.error) + ")");
  ByteView b = d.bytes();
  if (!b.empty() && std::fwrite(b.data(), 1, b.size(), stdout) != b.size()) return ovpdf::fail("write failed");
  return 0;
}
}  // namespace

OVPDF_SUBCOMMAND("stream", "stream FILE NUM [GEN] [--password P]", run);
