#pragma once
// A small PDF writer for tests: numbered objects, a classic cross-reference table or stream,
// object streams, incremental updates and deliberate damage.
#include <zlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "testing/pdf/xref_rows.h"

namespace folaria::syntax::testing {

inline std::string zlib_compress(const std::string& s, int level = 6) {
  uLongf n = compressBound(static_cast<uLong>(s.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()),
            static_cast<uLong>(s.size()), level);
  out.resize(n);
  return out;
}

// A zlib stream's header and deflate bits written by hand: values low bit first, Huffman codes
// first bit first, as deflate sends them.
class DeflateBits {
 public:
  void put(uint32_t v, int bits) {
    acc_ |= static_cast<uint64_t>(v) << n_;
    for (n_ += bits; n_ >= 8; n_ -= 8, acc_ >>= 8) out_.push_back(static_cast<char>(acc_ & 0xFF));
  }
  void code(uint32_t c, int len) {
    for (int i = len - 1; i >= 0; --i) put((c >> i) & 1, 1);
  }
  // The bytes so far, the last one padded with zero bits.
  std::string finish() {
    if (n_) put(0, 8 - n_);
    return out_;
  }

 private:
  std::string out_ = "\x78\x01";
  uint64_t acc_ = 0;
  int n_ = 0;
};

// Where fixed_deflate damages its stream.
enum class DeflateDamage { None, BadCode, TooFarBack };

// A zlib stream of s as literals in one block of the fixed codes (a deflate stream written by hand
// can be damaged at a known place): before the byte at `at`, the damage asked for, a literal/length
// code that stands for nothing or a reference further back than the output so far.
inline std::string fixed_deflate(const std::string& s, DeflateDamage damage = DeflateDamage::None,
                                 size_t at = 0) {
  DeflateBits w;
  auto put = [&](uint32_t v, int bits) { w.put(v, bits); };
  auto code = [&](uint32_t c, int len) { w.code(c, len); };
  put(1, 1);  // the final block
  put(1, 2);  // of the fixed codes
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == at && damage == DeflateDamage::BadCode) code(0xC0 + 286 - 280, 8);
    if (i == at && damage == DeflateDamage::TooFarBack) {
      code(257 - 256, 7);  // length 3
      code(29, 5);         // distance 24577 + 8191
      put(0x1FFF, 13);
    }
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 144) {
      code(0x30 + b, 8);
    } else {
      code(0x190 + b - 144, 9);
    }
  }
  code(0, 7);  // end of block
  std::string out = w.finish();
  const uLong a = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(s.data()),
                          static_cast<uInt>(s.size()));
  for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>((a >> (8 * k)) & 0xFF));
  return out;
}

class PdfWriter {
 public:
  explicit PdfWriter(std::string header = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n")
      : out_(std::move(header)) {}

  // Writes "N G obj BODY endobj" and remembers its offset.
  void object(uint32_t num, const std::string& body, uint32_t gen = 0) {
    offsets_[num] = {out_.size(), gen};
    out_ += std::to_string(num) + " " + std::to_string(gen) + " obj\n" + body + "\nendobj\n";
  }
  void stream(uint32_t num, const std::string& dict_extra, const std::string& data) {
    object(num, "<< /Length " + std::to_string(data.size()) + dict_extra + " >>\nstream\n" + data +
                    "\nendstream");
  }
  // An object stream holding members (number -> body); records them as members.
  void object_stream(uint32_t num, const std::vector<std::pair<uint32_t, std::string>>& members) {
    std::string head, body;
    for (size_t i = 0; i < members.size(); ++i) {
      head += std::to_string(members[i].first) + " " + std::to_string(body.size()) + " ";
      body += members[i].second + "\n";
      members_[members[i].first] = {num, i};
    }
    std::string data = head + body;
    std::string z = zlib_compress(data);
    stream(num,
           " /Type /ObjStm /N " + std::to_string(members.size()) + " /First " +
               std::to_string(head.size()) + " /Filter /FlateDecode",
           z);
  }
  void raw(const std::string& s) { out_ += s; }
  size_t size() const { return out_.size(); }

  // A classic table of every object written so far (members are not listed) and the trailer.
  size_t xref_table(const std::string& trailer_extra, uint32_t size = 0) {
    size_t at = out_.size();
    const uint32_t max = folaria::syntax::testing::xref_max_number(offsets_);
    if (!size) size = max + 1;
    out_ += "xref\n" + folaria::syntax::testing::classic_xref_rows(offsets_, max);
    out_ += "trailer\n<< /Size " + std::to_string(size) + trailer_extra + " >>\nstartxref\n" +
            std::to_string(at) + "\n%%EOF\n";
    return at;
  }
  // A cross-reference stream (W 1 4 2) over every object and member written so far.
  size_t xref_stream(uint32_t num, const std::string& dict_extra) {
    size_t at = out_.size();
    offsets_[num] = {at, 0};
    const uint32_t max = folaria::syntax::testing::xref_max_number(offsets_, &members_);
    const std::string rows = folaria::syntax::testing::xref_stream_rows(offsets_, members_, max, 0);
    std::string z = zlib_compress(rows);
    out_ += std::to_string(num) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(max + 1) +
            " /W [1 4 2] /Filter /FlateDecode /Length " + std::to_string(z.size()) + dict_extra +
            " >>\nstream\n" + z + "\nendstream\nendobj\nstartxref\n" + std::to_string(at) +
            "\n%%EOF\n";
    return at;
  }
  void forget_offsets() {
    offsets_.clear();
    members_.clear();
  }
  const std::string& bytes() const { return out_; }
  std::string& mutable_bytes() { return out_; }
  size_t offset_of(uint32_t num) const { return offsets_.at(num).first; }

 private:
  std::string out_;
  std::map<uint32_t, std::pair<size_t, uint32_t>> offsets_;
  std::map<uint32_t, std::pair<uint32_t, size_t>> members_;
};

// A document of n pages with one content stream each.
inline std::string simple_document(int pages, const std::string& content = "0 0 m 10 10 l S") {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  w.object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) +
                  " /MediaBox [0 0 612 792] >>");
  for (int i = 0; i < pages; ++i) {
    w.object(3 + 2 * i,
             "<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(4 + 2 * i) + " 0 R >>");
    w.stream(4 + 2 * i, "", content);
  }
  w.xref_table(" /Root 1 0 R");
  return w.bytes();
}

}  // namespace folaria::syntax::testing
