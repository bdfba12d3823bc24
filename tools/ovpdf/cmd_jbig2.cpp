// ovpdf jbig2: decodes page 1 of a JBIG2 stream (as embedded in PDF, or a standalone file with
// its file header) to a PBM image.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "pdf/codec/jbig2/jbig2.h"
#include "tools/ovpdf/subcommand.h"

namespace {

using folaria::jbig2::Jbig2ErrorKind;

std::optional<std::vector<uint8_t>> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char* kind_name(Jbig2ErrorKind k) {
  switch (k) {
    case Jbig2ErrorKind::InvalidData:
      return "invalid data";
    case Jbig2ErrorKind::Page:
      return "page";
    case Jbig2ErrorKind::Segment:
      return "segment";
    case Jbig2ErrorKind::Huffman:
      return "huffman";
    case Jbig2ErrorKind::Region:
      return "region";
    case Jbig2ErrorKind::Template:
      return "template";
    case Jbig2ErrorKind::Symbol:
      return "symbol";
    case Jbig2ErrorKind::Limit:
      return "limit";
  }
  return "unknown";
}

bool write_atomic(const std::string& path, const std::string& header,
                  const std::vector<uint8_t>& body) {
  // An output that exists and is no regular file (a device such as /dev/null, a pipe) is written
  // in place: renaming over it would put a file where the device was.
  struct stat st {};
  const bool in_place = ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  std::string part = in_place ? path : path + ".part";
  int fd = in_place ? ::open(part.c_str(), O_WRONLY | O_CLOEXEC)
                    : ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  auto put = [&](const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      ssize_t w = ::write(fd, c, n);
      if (w <= 0) return false;
      c += w;
      n -= size_t(w);
    }
    return true;
  };
  bool ok = put(header.data(), header.size()) && put(body.data(), body.size());
  ok = (::close(fd) == 0) && ok;
  if (in_place) return ok;
  if (!ok || std::rename(part.c_str(), path.c_str()) != 0) {
    ::unlink(part.c_str());
    return false;
  }
  return true;
}

int run(std::span<char* const> args) {
  std::string input, output, globals_path;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if ((a == "-o" || a == "--globals") && i + 1 < args.size()) {
      (a == "-o" ? output : globals_path) = args[++i];
    } else if (!a.empty() && a[0] == '-') {
      return ovpdf::fail("unknown option " + a);
    } else if (input.empty()) {
      input = a;
    } else {
      return ovpdf::fail("more than one input file");
    }
  }
  if (input.empty() || output.empty())
    return ovpdf::fail("usage: jbig2 FILE -o out.pbm [--globals G]");
  auto data = read_all(input);
  if (!data) return ovpdf::fail("cannot read " + input);
  std::optional<std::vector<uint8_t>> globals;
  if (!globals_path.empty()) {
    globals = read_all(globals_path);
    if (!globals) return ovpdf::fail("cannot read " + globals_path);
  }
  uint64_t budget = uint64_t(1) << 36;
  std::optional<std::span<const uint8_t>> g;
  if (globals) g = std::span<const uint8_t>(*globals);
  auto r = folaria::jbig2::jbig2_decode(*data, g, budget, folaria::jbig2::Jbig2OutputMode::Packed);
  if (!r.ok()) {
    std::string msg = std::string("jbig2 decode failed: ") + kind_name(r.error.kind);
    if (r.error.kind != Jbig2ErrorKind::InvalidData) msg += "/" + std::to_string(r.error.detail);
    return ovpdf::fail(msg);
  }
  // Packed output has 0 for black; PBM has 1 for black.
  auto& im = *r.image;
  const size_t rowbytes = (size_t(im.width) + 7) / 8;
  for (size_t y = 0; y < im.height; ++y) {
    uint8_t* row = im.bytes.data() + y * rowbytes;
    for (size_t i = 0; i < rowbytes; ++i) row[i] = uint8_t(~row[i]);
    if (im.width & 7) row[rowbytes - 1] &= uint8_t(0xFF << (8 - (im.width & 7)));
  }
  std::string header = "P4\n" + std::to_string(im.width) + " " + std::to_string(im.height) + "\n";
  if (!write_atomic(output, header, im.bytes)) return ovpdf::fail("cannot write " + output);
  return 0;
}

}  // namespace

OVPDF_SUBCOMMAND("jbig2", "jbig2 FILE -o out.pbm [--globals G]", run);
