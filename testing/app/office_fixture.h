/*
 * Builds small Office test files by laying out their XML parts as name and content pairs and
 * packing them into one ZIP archive. The XML helpers paste text in unescaped, so a caller must
 * pass `&` and `<` already escaped.
 */
#pragma once
// Word and PowerPoint files for tests: ZIP archives whose parts the test gives, written with
// libzip in the order given.
#include <zip.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::testutil {

using ZipParts = std::vector<std::pair<std::string, std::string>>;

inline bool write_zip(const std::filesystem::path& path, const ZipParts& parts) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return false;
  for (const auto& [name, data] : parts) {
    // The final 0 leaves the bytes with the caller: libzip reads them only at zip_close, so
    // `parts` must outlive that call.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    if (!s || zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE) < 0) {
      // zip_file_add takes the source over only when it succeeds, so a failed add leaves it to be
      // freed here.
      if (s) zip_source_free(s);
      zip_discard(z);
      return false;
    }
  }
  return zip_close(z) == 0;
}

// One paragraph per text, each text one run.
inline std::string word_xml(const std::vector<std::string>& paragraphs) {
  std::string x = "<?xml version=\"1.0\"?><w:document><w:body>";
  for (const auto& p : paragraphs) x += "<w:p><w:r><w:t>" + p + "</w:t></w:r></w:p>";
  return x + "</w:body></w:document>";
}

inline std::string slide_xml(const std::string& text) {
  return "<p:sld><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>" + text +
         "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

inline bool write_docx(const std::filesystem::path& path, const std::vector<std::string>& paras,
                       const std::string& pages = "") {
  ZipParts parts = {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", word_xml(paras)}};
  // With no page count the properties part is left out altogether.
  if (!pages.empty())
    parts.push_back({"docProps/app.xml", "<Properties><Pages>" + pages + "</Pages></Properties>"});
  return write_zip(path, parts);
}

}  // namespace orvanta::testutil
