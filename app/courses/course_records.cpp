/*
 * Decodes the course and file records of the UI from a RecordReader into structs. For each record
 * a field table gives the names and which are required, and read_record calls back with the index
 * of the field to read. The list readers apply the matching record reader to each element, and a
 * false return from an inner reader stops the whole list.
 */
#include "app/courses/course_records.h"

#include <array>

namespace orvanta::courses {
namespace {

// The order is part of the format: the index of an entry here is the case number in
// read_local_course and the place of the value in the array form. The flag true marks a field that
// must be present.
constexpr std::array<FieldSpec, 5> kLocalCourseFields{
    {{"id", true}, {"code"}, {"title", true}, {"term"}, {"year"}}};
constexpr std::array<FieldSpec, 3> kParseFileFields{
    {{"data", true}, {"mime", true}, {"filename", true}}};

bool read_text(RecordReader& r, std::string& out) {
  auto s = r.read_string();
  if (!s) return false;
  out = std::move(*s);
  return true;
}

template <class T>
bool read_vec(RecordReader& r, std::vector<T>& out, bool (*read)(RecordReader&, T&)) {
  // Old content is dropped first. After a failure, out may hold the items read before the bad one,
  // so it is of use only when the result is true.
  out.clear();
  return read_list(r, false, [&] {
    // A fresh item for each element, so an optional field left out of one record cannot keep the
    // value of the record before.
    T item{};
    if (!read(r, item)) return false;
    out.push_back(std::move(item));
    return true;
  });
}

}  // namespace

bool read_local_course(RecordReader& r, LocalCourse& c) {
  RecordShape shape{"struct LocalCourse", "struct LocalCourse with 5 elements", kLocalCourseFields};
  // The array form must have all five values, nulls included: ["a",null,"A"] is refused for its
  // length of 3.
  shape.exact_array = true;
  return read_record(r, shape,
                     [&](std::size_t i) {
                       switch (i) {
                         case 0:
                           return read_text(r, c.id);
                         case 1:
                           return read_opt_string(r, c.code);
                         case 2:
                           return read_text(r, c.title);
                         case 3:
                           return read_opt_string(r, c.term);
                         // Index 4, the year, which is read as an integer, so 2025.0 is refused.
                         default:
                           return read_opt_i64(r, c.year);
                       }
                     })
      .has_value();
}

bool read_local_courses(RecordReader& r, std::vector<LocalCourse>& out) {
  return read_vec(r, out, &read_local_course);
}

bool read_parse_file(RecordReader& r, ParseFile& f) {
  RecordShape shape{"struct ParseFile", "struct ParseFile with 3 elements", kParseFileFields};
  return read_record(r, shape,
                     [&](std::size_t i) {
                       // The index follows kParseFileFields: 0 is data, 1 is mime and 2 is
                       // filename.
                       return read_text(r, i == 0 ? f.data : i == 1 ? f.mime : f.filename);
                     })
      .has_value();
}

bool read_parse_files(RecordReader& r, std::vector<ParseFile>& out) {
  return read_vec(r, out, &read_parse_file);
}

}  // namespace orvanta::courses
