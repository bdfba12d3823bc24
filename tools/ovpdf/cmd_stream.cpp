// ovpdf stream FILE NUM [GEN]: the decoded bytes of a stream object on standard output.
#include <cerrno>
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
  const std::string name = "stream " + std::to_string(target->num);
  const std::string cut_text = name + ": the decoded data reached the limit of " +
                               std::to_string(kStepLimit) + " bytes and was cut there";
  // After the first short write nothing more is sent, but decoding runs on and written keeps
  // counting. errno is saved at once, since later calls may overwrite it.
  bool write_failed = false;
  uint64_t written = 0;
  int write_errno = 0;
  auto write = [&](ByteView b) {
    if (!write_failed && !b.empty() && std::fwrite(b.data(), 1, b.size(), stdout) != b.size()) {
      write_failed = true;
      write_errno = errno;
    }
    written += b.size();
  };
  // Written as the filters decode, so memory stays small however large the stream.
  RawData data = pdf_stream_raw_data(*s);
  DecodeContext decode;
  // Each decoded piece goes to write as it comes, so by the time d is known the output already
  // holds whatever was decoded. The checks below therefore only choose the message and exit
  // status: a filter error first, then a failed write, then a cut, then damage.
  StreamDecodeResult d =
      filter_decode_chain_streamed(*s->dict, data.view, ImageDecodeHint{}, kNoLimit, decode, write);
  if (!d.ok())
    return ovpdf::fail(name + " fails to decode (filter error " + std::to_string(*d.error) + ")");
  if (write_failed) {
    // Put back so that stdout_failure() can see the reason of the write that failed.
    errno = write_errno;
    return ovpdf::stdout_failure();
  }
  // Pushes the decoded bytes out before a cut or damage is reported.
  std::fflush(stdout);
  if (d.cut) return ovpdf::fail(cut_text);
  if (d.damaged) {
    std::string filters;
    for (PdfFilter f : filter_read_list(*s->dict).filters)
      filters += std::string(filters.empty() ? "" : " ") + std::string(filter_name(f));
    return ovpdf::fail(name + " (" + filters + "): the data is damaged or ends early; the " +
                       std::to_string(written) + " bytes written are what came before");
  }
  return 0;
}
}  // namespace

OVPDF_SUBCOMMAND("stream", "stream FILE NUM [GEN] [--password P]", run);
