/*
 * Assembles PDF files in one growing string and notes where each object starts, so that the
 * cross-reference data can be derived from real offsets. Plain objects land in one map and members
 * of object streams in another; a classic table reads only the first, a cross-reference stream
 * reads both. Objects must therefore be written before the table that is to list them.
 */
#include "testing/cos_pdf/cos_pdf_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include "testing/pdf/xref_rows.h"

namespace folaria::cos::testing {

std::string zlib_compress(const std::string& s) {
  // compress2 takes `n` as the room available and returns the size used, hence the worst-case
  // bound first and the resize after.
  uLongf n = compressBound(static_cast<uLong>(s.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()),
            static_cast<uLong>(s.size()), 6);
  out.resize(n);
  return out;
}

std::string deflate_raw(const std::string& s) {
  z_stream z{};
  // Negative window bits ask zlib for a bare Deflate stream, with neither header nor checksum.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(s.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

CosPdfWriter::CosPdfWriter(std::string header) : out_(std::move(header)) {}

void CosPdfWriter::object(uint32_t num, const std::string& body, uint16_t gen) {
  // The offset is taken before anything is appended, so it points at the object number. Writing a
  // number again replaces its entry, as an incremental update needs.
  offsets_[num] = {out_.size(), gen};
  out_ += std::to_string(num) + " " + std::to_string(gen) + " obj\n" + body + "\nendobj\n";
}

void CosPdfWriter::stream(uint32_t num, const std::string& dict_extra, const std::string& data,
                          uint16_t gen) {
  // /Length counts the data alone, not the line break put before endstream.
  object(num,
         "<< /Length " + std::to_string(data.size()) + dict_extra + " >>\nstream\n" + data +
             "\nendstream",
         gen);
}

void CosPdfWriter::object_stream(uint32_t num,
                                 const std::vector<std::pair<uint32_t, std::string>>& members) {
  std::string head, body;
  for (size_t i = 0; i < members.size(); ++i) {
    // Each pair is an object number and its offset counted from /First. Members 5 `<<>>` and 6
    // `null` give the head `5 0 6 5 ` and /First 8, since the first body takes five bytes with its
    // line break.
    head += std::to_string(members[i].first) + " " + std::to_string(body.size()) + " ";
    body += members[i].second + "\n";
    members_[members[i].first] = {num, i};
  }
  stream(num,
         " /Type /ObjStm /N " + std::to_string(members.size()) + " /First " +
             std::to_string(head.size()) + " /Filter /FlateDecode",
         zlib_compress(head + body));
}

size_t CosPdfWriter::xref_table(const std::string& trailer_extra, int64_t shift,
                                const std::map<uint32_t, uint16_t>& gen_override) {
  // startxref must name the byte where the xref keyword begins, so the position is taken before
  // the rows are added.
  const size_t at = out_.size();
  const uint32_t max = folaria::syntax::testing::xref_max_number(offsets_);
  out_ +=
      "xref\n" + folaria::syntax::testing::classic_xref_rows(offsets_, max, shift, gen_override);
  out_ += "trailer\n<< /Size " + std::to_string(max + 1) + trailer_extra + " >>\n";
  startxref(at);
  return at;
}

size_t CosPdfWriter::xref_stream(uint32_t num, const std::string& dict_extra, bool with_startxref) {
  const size_t at = out_.size();
  // The stream enters itself before the rows are built, so that it is listed in its own table.
  offsets_[num] = {at, 0};
  const uint32_t max = folaria::syntax::testing::xref_max_number(offsets_, &members_);
  const std::string rows =
      folaria::syntax::testing::xref_stream_rows(offsets_, members_, max, 65535);
  const std::string z = zlib_compress(rows);
  out_ += std::to_string(num) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(max + 1) +
          " /W [1 4 2] /Filter /FlateDecode /Length " + std::to_string(z.size()) + dict_extra +
          " >>\nstream\n" + z + "\nendstream\nendobj\n";
  if (with_startxref) startxref(at);
  return at;
}

void CosPdfWriter::startxref(size_t at) {
  out_ += "startxref\n" + std::to_string(at) + "\n%%EOF\n";
}

std::string cos_link_annotations_document(uint32_t objects) {
  CosPdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  uint32_t n = 3;
  // Every round spends one number on the container and up to 200 on members. With `objects` 300,
  // stream 3 holds 4 to 203, stream 204 holds 205 to 299, and the cross-reference stream becomes
  // object 300.
  while (n < objects) {
    const uint32_t stream = n++;
    std::vector<std::pair<uint32_t, std::string>> members;
    for (int k = 0; k < 200 && n < objects; ++k, ++n)
      members.emplace_back(n, "<< /Type /Annot /Subtype /Link /Rect [0 0 " +
                                  std::to_string(n % 600) + " 20] /Border [0 0 0] /Dest [" +
                                  std::to_string(n) + " 0 R /XYZ 0 792 0] /NM (link " +
                                  std::to_string(n) + ") >>");
    w.object_stream(stream, members);
  }
  w.xref_stream(n, " /Root 1 0 R");
  return w.bytes();
}

std::string cos_simple_document(int pages) {
  CosPdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // Page i is object 3 + 2i and its content 4 + 2i: two pages are objects 3 and 5, with contents 4
  // and 6.
  for (int i = 0; i < pages; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  w.object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) +
                  " /MediaBox [0 0 612 792] >>");
  for (int i = 0; i < pages; ++i) {
    w.object(3 + 2 * i,
             "<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(4 + 2 * i) + " 0 R >>");
    w.stream(4 + 2 * i, "", "BT /F1 12 Tf (page " + std::to_string(i + 1) + ") Tj ET");
  }
  w.xref_table(" /Root 1 0 R");
  return w.bytes();
}

}  // namespace folaria::cos::testing
