/*
 * Writes a list of courses into the local table under one database lock, one upsert per course.
 * The next free position is read once, before the first write, and each course's position is
 * counted from it, so the list order becomes the table order.
 */
#include "app/courses/course_mirror.h"

#include "app/db/local_db.h"
#include "app/db/sqlite.h"

namespace orvanta::courses {

Status upsert_courses_local(const std::vector<LocalCourse>& courses) {
  auto g = db_lock();
  if (!g) return Err(g.take_error());
  // Stays 0 for an empty table, where COALESCE turns the missing maximum into -1. With positions
  // 0, 1 and 2 taken, the list starts at 3.
  std::int64_t first = 0;
  if (auto q = sql::Statement::prepare(g->conn(), "SELECT COALESCE(MAX(position), -1) + 1 FROM courses")) {
    auto row = q->step();
    if (row && *row) {
      if (auto v = q->int64(0)) first = *v;
    }
  }
  // An upsert rather than a replace: a replace would wipe the columns this call does not name.
  auto st = sql::Statement::prepare(
      g->conn(),
      "INSERT INTO courses (id, code, title, term, year, position)\n"
      "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
      "ON CONFLICT(id) DO UPDATE SET code = excluded.code, title = excluded.title, "
      "term = excluded.term, year = excluded.year, position = excluded.position");
  if (!st) return Err(st.take_error());
  // No transaction is opened here, so a course that fails ends the call and the ones before it
  // stay written. An id that occurs twice is updated by its second entry and takes the later
  // position.
  for (std::size_t i = 0; i < courses.size(); ++i) {
    const LocalCourse& c = courses[i];
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    st->reset();
    OV_TRY(st->bind_text(1, c.id));
    OV_TRY(st->bind_opt_text(2, c.code));
    OV_TRY(st->bind_text(3, c.title));
    OV_TRY(st->bind_opt_text(4, c.term));
    // An absent year is bound as NULL explicitly, so it never depends on what the previous course
    // bound, and it overwrites a stored year.
    OV_TRY(c.year ? st->bind_int64(5, *c.year) : st->bind_null(5));
    OV_TRY(st->bind_int64(6, first + static_cast<std::int64_t>(i)));
    OV_TRY(st->run());
  }
  return {};
}

}  // namespace orvanta::courses
