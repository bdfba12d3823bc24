#pragma once
// A PDF writer for the object layer's tests: it writes exactly the bytes asked for, so fixtures
// can hold precise damage (shifted offsets, loops, disagreeing generations, missing tables).
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace folaria::cos::testing {

std::string zlib_compress(const std::string& data);
// Raw Deflate without the zlib wrapper.
std::string deflate_raw(const std::string& data);

class CosPdfWriter {
 public:
  explicit CosPdfWriter(std::string header = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");

  // "N G obj\nBODY\nendobj\n"; remembers the offset for the next table.
  void object(uint32_t num, const std::string& body, uint16_t gen = 0);
  // A stream object with a direct /Length and the extra dictionary entries given.
  void stream(uint32_t num, const std::string& dict_extra, const std::string& data,
              uint16_t gen = 0);
  // An object stream (Flate) holding the members; they are listed as compressed entries.
  void object_stream(uint32_t num, const std::vector<std::pair<uint32_t, std::string>>& members);
  void raw(const std::string& s) { out_ += s; }

  // A classic table over 0..max of everything written since the last table; offsets shifted by
  // `shift`, generations taken from `gen_override` when set. Returns the table's offset.
  size_t xref_table(const std::string& trailer_extra, int64_t shift = 0,
                    const std::map<uint32_t, uint16_t>& gen_override = {});
  // A cross-reference stream (W 1 4 2) as object `num`, over everything written so far.
  size_t xref_stream(uint32_t num, const std::string& dict_extra, bool with_startxref = true);
  void startxref(size_t at);

  void forget() {
    offsets_.clear();
    members_.clear();
  }
  size_t offset_of(uint32_t num) const { return offsets_.at(num).first; }
  size_t size() const { return out_.size(); }
  const std::string& bytes() const { return out_; }
  std::string& mutable_bytes() { return out_; }

 private:
  std::string out_;
  std::map<uint32_t, std::pair<size_t, uint16_t>> offsets_;
  std::map<uint32_t, std::pair<uint32_t, size_t>> members_;
};

// Catalog 1, pages 2, then `pages` page objects each with a content stream.
std::string cos_simple_document(int pages);

// Catalog 1, an empty page tree 2, and link annotations up to object number `objects`, 200 to
// an object stream, indexed by a cross-reference stream: a file whose every object must come out
// of a stream.
std::string cos_link_annotations_document(uint32_t objects);

}  // namespace folaria::cos::testing
