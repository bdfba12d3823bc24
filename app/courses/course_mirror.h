#pragma once
// The local course mirror: courses the UI appends to the local courses table.
#include <vector>

#include "app/core/expected.h"
#include "app/courses/course_records.h"

namespace orvanta::courses {

// Appends (or updates) each course after every course already in the table, in list order.
// Columns the course does not name (credits, grade, colour, ...) keep their values.
Status upsert_courses_local(const std::vector<LocalCourse>& courses);

}  // namespace orvanta::courses
