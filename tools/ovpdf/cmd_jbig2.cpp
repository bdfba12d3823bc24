// ovpdf jbig2: decodes page 1 of a JBIG2 stream (as embedded in PDF, or a standalone file with
// its file header) to a PBM image.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pdf/codec/jbig2/jbig2.h"
#include "pdf/syntax/xref.h"
#include "tools/ovpdf/output_file.h"
#include "tools/ovpdf/subcommand.h"

namespace {

using folaria::jbig2::Jbig2ErrorKind;
using folaria::syntax::FileBytes;

// An input file's bytes: a regular file mapped as the syntax layer maps documents (the decoder
// reads it from the page cache, where a copy would cost a fault at the first touch of each of its
// pages); anything else (a pipe, a device) read whole.
std::shared_ptr<FileBytes> open_input(const std::string& path) {
  if (auto mapped = FileBytes::map_file(path, nullptr)) return mapped;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::vector<uint8_t> read;
  uint8_t buf[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) read.insert(read.end(), buf, buf + n);
  ::close(fd);
  if (n != 0) return nullptr;
  return FileBytes::from_vector(std::move(read));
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

// A decode is a short process whose large blocks (the page, its regions, the copy delivered) are
// each new memory, and the first touch of every fresh 4 KiB page is a fault: tens of microseconds
// on a virtual machine, the larger part of a small page's decode. The heap keeps blocks freed for
// the next region instead of giving them back and mapping fresh ones, and the room it is grown by
// at once is offered to transparent huge pages, which the system may grant on request.
void prepare_heap() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest the allocator accepts
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  constexpr size_t kRoom = size_t(16) << 20, kHuge = size_t(2) << 20;
  void* p = std::malloc(kRoom);
  if (!p) return;
  asm volatile("" : : "r"(p) : "memory");  // a block freed unused may be left out otherwise
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t from = (at + kHuge - 1) & ~(kHuge - 1), to = (at + kRoom) & ~(kHuge - 1);
  std::free(p);
  if (from < to) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

std::string write_pbm(const std::string& path, const std::string& header,
                      const std::vector<uint8_t>& body) {
  ovpdf::OutputFile out;
  if (std::string e = out.open(path); !e.empty()) return e;
  std::fwrite(header.data(), 1, header.size(), out.stream());
  std::fwrite(body.data(), 1, body.size(), out.stream());
  return out.commit();
}

int run(std::span<char* const> args) {
  std::string input, output, globals_path;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if ((a == "-o" || a == "--globals") && i + 1 < args.size()) {
      (a == "-o" ? output : globals_path) = args[++i];
    } else if (!a.empty() && a[0] == '-') {
      return ovpdf::usage_error("unknown option " + a);
    } else if (input.empty()) {
      input = a;
    } else {
      return ovpdf::usage_error("more than one input file");
    }
  }
  if (input.empty() || output.empty())
    return ovpdf::usage_error("usage: jbig2 FILE -o out.pbm [--globals G]");
  prepare_heap();
  const auto data = open_input(input);
  if (!data) return ovpdf::fail("cannot read " + input + ": " + std::strerror(errno));
  std::shared_ptr<FileBytes> globals;
  std::optional<std::span<const uint8_t>> g;
  if (!globals_path.empty()) {
    globals = open_input(globals_path);
    if (!globals) return ovpdf::fail("cannot read " + globals_path + ": " + std::strerror(errno));
    g = globals->view();
  }
  uint64_t budget = uint64_t(1) << 36;
  auto r = folaria::jbig2::jbig2_decode(data->view(), g, budget,
                                        folaria::jbig2::Jbig2OutputMode::Packed);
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
  if (std::string e = write_pbm(output, header, im.bytes); !e.empty()) return ovpdf::fail(e);
  return 0;
}

}  // namespace

OVPDF_SUBCOMMAND("jbig2", "jbig2 FILE -o out.pbm [--globals G]", run);
