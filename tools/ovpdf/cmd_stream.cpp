// ovpdf stream FILE NUM [GEN]: the decoded bytes of a stream object on standard output.
#include <cstdio>
#include <string>
#include <vector>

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
  bool write_failed = false;
  auto write = [&](ByteView b) {
    if (!write_failed && !b.empty() && std::fwrite(b.data(), 1, b.size(), stdout) != b.size())
      write_failed = true;
  };
  // A lone Flate filter (the usual large stream) is written as it inflates, so memory stays
  // small however large the stream; other chains decode whole first.
  PdfFilterList fl = filter_read_list(*s->dict);
  std::vector<size_t> used;
  for (size_t i = 0; i < fl.filters.size(); ++i)
    if (fl.filters[i] != PdfFilter::Crypt) used.push_back(i);
  if (used.size() == 1 && fl.filters[used[0]] == PdfFilter::Flate &&
      filter_read_predictor_params(fl.params[used[0]].get()).predictor == 1) {
    RawData raw = pdf_stream_raw_data(*s);
    bool more = decode_flate_streamed(raw.view, kStepLimit, write);
    if (write_failed) return ovpdf::fail("write failed");
    std::fflush(stdout);
    if (more) return ovpdf::fail(cut_text);
    return 0;
  }
  StreamDecodeResult d = pdf_stream_decode(*s);
  if (!d.ok())
    return ovpdf::fail(name + " fails to decode (filter error " + std::to_string(*d.error) + ")");
  write(d.bytes());
  if (write_failed) return ovpdf::fail("write failed");
  std::fflush(stdout);
  if (d.cut) return ovpdf::fail(cut_text);
  return 0;
}
}  // namespace

OVPDF_SUBCOMMAND("stream", "stream FILE NUM [GEN] [--password P]", run);
