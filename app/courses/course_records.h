/*
 * Declares the course and file records with their readers.
 */
#pragma once
// Records the UI hands to the course commands.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/record_reader.h"
#include "app/db/db_queries.h"

namespace orvanta::courses {

using LocalCourse = LocalCourseRow;

// One uploaded file; its three texts go into the parse request unchanged.
struct ParseFile {
  std::string data;
  std::string mime;
  std::string filename;
};

// The readers return false when the input is refused, and the output is then not to be used.
bool read_local_course(RecordReader& r, LocalCourse& out);
bool read_local_courses(RecordReader& r, std::vector<LocalCourse>& out);
bool read_parse_file(RecordReader& r, ParseFile& out);
bool read_parse_files(RecordReader& r, std::vector<ParseFile>& out);

}  // namespace orvanta::courses
