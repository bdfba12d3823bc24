/*
 * Reads and writes the local course tables and shapes the results as JSON, with helpers for
 * rounding and for running a query as a command. Most reads take db_lock, step through one
 * statement and fail as a whole on the first error. The term summary instead merges a cached list
 * with counts from the courses table, and lets a failed count pass. Writes go through
 * db_write_waiting. Module totals and progress leave out the same syllabus title, so their numbers
 * agree.
 */
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "app/core/record_reader.h"
#include "app/core/runtime.h"
#include "app/db/busy_write.h"
#include "app/db/db_queries.h"
#include "app/db/kv.h"
#include "app/db/local_db.h"

namespace orvanta {
namespace {

// A JSON text column: NULL and text that is not JSON read as [].
Result<Json> json_column(const sql::Statement& st, int col) {
  OV_DB_ASSIGN(text, st.opt_text(col));
  if (!text) return Json::array();
  // The last argument turns exceptions off, so bad text, the empty string included, comes back as
  // a discarded value. Valid JSON of any kind is passed on as it is: the text null gives JSON null
  // and {} gives an object, not [].
  Json v = Json::parse(*text, nullptr, false);
  if (v.is_discarded()) return Json::array();
  return v;
}

Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
Json opt_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The id text of a term: a non-empty string, or the JSON text of a number.
std::optional<std::string> term_id_text(const Json& id) {
  // The result is compared with courses.term_id as text, so a numeric id 7 must become "7" to
  // match. A boolean, null, array or object has no id text.
  if (id.is_string()) {
    const auto& s = id.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return s;
  }
  if (id.is_number()) return id.dump();
  return std::nullopt;
}

}  // namespace

// Halves go away from zero: 12.5 gives 13 and -2.5 gives -3. The value must be finite and fit 64
// bits, as the cast is undefined otherwise.
std::int64_t round_half_away(double v) { return static_cast<std::int64_t>(std::round(v)); }

// Brings both ways of failing, an error result and a thrown exception, into one CommandResult. The
// exception is passed on from inside the handler because std::current_exception yields it only
// there.
CommandResult run_db_blocking(const TaskContext& task, const std::function<Result<Json>()>& body) {
  try {
    auto r = body();
    if (!r) return CommandResult::error(r.take_error());
    return CommandResult::value(std::move(*r));
  } catch (...) {
    return CommandResult::error(task_failure_text(task, std::current_exception()));
  }
}

// Rows with equal positions are ordered by title. Any column that does not read fails the whole
// list, unlike bad JSON text, which json_column turns into [].
Result<Json> db_list_courses() {
  OV_DB_ASSIGN(g, db_lock());
  OV_DB_ASSIGN(st, sql::Statement::prepare(
                       g.conn(),
                       "SELECT id, code, title, description, credits, term, year, meetings, "
                       "assessments, grade, instructors, term_id, exam_date, color FROM courses "
                       "ORDER BY position, title"));
  Json out = Json::array();
  for (;;) {
    OV_DB_ASSIGN(row, st.step());
    if (!row) break;
    Json c = Json::object();
    OV_DB_ASSIGN(id, st.text(0));
    OV_DB_ASSIGN(code, st.opt_text(1));
    OV_DB_ASSIGN(title, st.text(2));
    OV_DB_ASSIGN(description, st.opt_text(3));
    OV_DB_ASSIGN(credits, st.opt_double(4));
    OV_DB_ASSIGN(term, st.opt_text(5));
    OV_DB_ASSIGN(year, st.opt_int64(6));
    OV_DB_ASSIGN(meetings, json_column(st, 7));
    OV_DB_ASSIGN(assessments, json_column(st, 8));
    OV_DB_ASSIGN(grade, st.opt_text(9));
    OV_DB_ASSIGN(instructors, json_column(st, 10));
    OV_DB_ASSIGN(term_id, st.opt_text(11));
    OV_DB_ASSIGN(exam_date, st.opt_text(12));
    OV_DB_ASSIGN(color, st.opt_text(13));
    c["id"] = id;
    c["code"] = opt_json(code);
    c["title"] = title;
    c["description"] = opt_json(description);
    // JSON has no infinity or NaN, so a credit value that is not finite is given as null, the same
    // as none.
    c["credits"] = credits && std::isfinite(*credits) ? Json(*credits) : Json(nullptr);
    c["term"] = opt_json(term);
    c["year"] = opt_json(year);
    c["meetings"] = std::move(meetings);
    c["assessments"] = std::move(assessments);
    c["grade"] = opt_json(grade);
    c["instructors"] = std::move(instructors);
    c["termId"] = opt_json(term_id);
    c["examDate"] = opt_json(exam_date);
    c["color"] = opt_json(color);
    out.push_back(std::move(c));
  }
  return out;
}

Status upsert_courses_local(const std::vector<LocalCourseRow>& courses) {
  return db_write_waiting([&](const sql::Connection& c) -> Status {
    // The next free position. MAX over an empty table is NULL, which COALESCE turns into -1,
    // giving 0; with positions 0 to 4 stored, three courses get 5, 6 and 7. It is read once,
    // before the inserts raise the maximum. Known courses are moved to these positions too.
    std::int64_t first = 0;
    if (auto q =
            sql::Statement::prepare(c, "SELECT COALESCE(MAX(position), -1) + 1 FROM courses")) {
      auto row = q->step();
      if (row && *row) {
        if (auto v = q->int64(0)) first = *v;
      }
    }
    // An upsert rather than a replace: a replace would wipe the columns this call does not name.
    auto st = sql::Statement::prepare(
        c,
        "INSERT INTO courses (id, code, title, term, year, position)\n"
        "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
        "ON CONFLICT(id) DO UPDATE SET code = excluded.code, title = excluded.title, "
        "term = excluded.term, year = excluded.year, position = excluded.position");
    if (!st) return Err(st.take_error());
    for (std::size_t i = 0; i < courses.size(); ++i) {
      // This c hides the connection of the same name, so the statement has to be prepared before
      // the loop.
      const LocalCourseRow& c = courses[i];
      st->reset();
      OV_TRY(st->bind_text(1, c.id));
      OV_TRY(st->bind_opt_text(2, c.code));
      OV_TRY(st->bind_text(3, c.title));
      OV_TRY(st->bind_opt_text(4, c.term));
      OV_TRY(c.year ? st->bind_int64(5, *c.year) : st->bind_null(5));
      OV_TRY(st->bind_int64(6, first + static_cast<std::int64_t>(i)));
      OV_TRY(st->run());
    }
    return {};
  });
}

// The column name is joined into the SQL because a parameter can stand for a value but not for a
// name. It must therefore be a fixed column name chosen in code, never input text.
Status db_set_course_column(const char* column, const std::string& course_id, const Json& value,
                            bool as_json_text) {
  return db_write_waiting([&](const sql::Connection& c) -> Status {
    OV_DB_ASSIGN(st, sql::Statement::prepare(
                         c, std::string("UPDATE courses SET ") + column + " = ?2 WHERE id = ?1"));
    OV_TRY(st.bind_text(1, course_id));
    // Tested first, so that a null or a string meant for a JSON column is also written as JSON
    // text, the form json_column parses. Otherwise null becomes SQL NULL, numbers are bound as
    // doubles, strings go in unquoted, and booleans, arrays and objects fall through to JSON text.
    if (as_json_text) {
      OV_TRY(st.bind_text(2, json_compact_text(value)));
    } else if (value.is_null()) {
      OV_TRY(st.bind_null(2));
    } else if (value.is_number()) {
      OV_TRY(st.bind_double(2, value.get<double>()));
    } else if (value.is_string()) {
      OV_TRY(st.bind_text(2, value.get<std::string>()));
    } else {
      OV_TRY(st.bind_text(2, json_compact_text(value)));
    }
    return st.run();
  });
}

Result<Json> db_terms_summary() {
  // Read before db_lock: kv_get takes the lock itself.
  OV_DB_ASSIGN(terms, cached_terms_list());
  // Stays false when the count fails, and the terms then keep the counts they came with. Courses
  // without a term count here too: if they are the only ones, each term with a usable id shows 0.
  bool courses_exist = false;
  std::map<std::string, std::int64_t> per_term;
  {
    OV_DB_ASSIGN(g, db_lock());
    if (auto st = sql::Statement::prepare(g.conn(), "SELECT COUNT(*) FROM courses")) {
      auto row = st->step();
      if (row && *row) {
        auto n = st->int64(0);
        courses_exist = n && *n > 0;
      }
    }
    OV_DB_ASSIGN(st, sql::Statement::prepare(g.conn(),
                                             "SELECT term_id, COUNT(*) FROM courses WHERE term_id "
                                             "IS NOT NULL GROUP BY term_id"));
    for (;;) {
      auto row = st.step();
      if (!row || !*row) break;
      auto id = st.text(0);
      auto n = st.int64(1);
      if (id && n) per_term[*id] = *n;
    }
  }
  Json out = Json::array();
  for (auto& t : terms) {
    // An entry that is no object, or has no usable id, passes through unchanged, so the output has
    // as many entries as the input, in the same order.
    if (t.is_object() && !t.empty()) {
      auto it = t.find("id");
      if (it != t.end()) {
        if (auto id = term_id_text(*it)) {
          t["id"] = *id;
          if (courses_exist) {
            auto c = per_term.find(*id);
            t["courses"] = c == per_term.end() ? 0 : c->second;
          }
        }
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

// The join repeats a module once per score, hence the DISTINCT counts. A module scored 79, 80 and
// 95 beside one with no score gives total 2, completed 1 and 50 percent. The CASE yields NULL
// below 80, which COUNT ignores.
Result<Json> db_course_progress_map() {
  OV_DB_ASSIGN(g, db_lock());
  OV_DB_ASSIGN(st, sql::Statement::prepare(
                       g.conn(),
                       "SELECT m.course_id,\n                    COUNT(DISTINCT m.id) AS total,\n"
                       "                    COUNT(DISTINCT CASE WHEN qs.best_pct >= 80 THEN m.id "
                       "END) AS completed\n             FROM modules m\n             LEFT JOIN "
                       "quiz_scores qs ON qs.module_id = m.id\n             WHERE m.title <> "
                       "'Course Syllabus'\n             GROUP BY m.course_id"));
  Json out = Json::object();
  for (;;) {
    OV_DB_ASSIGN(row, st.step());
    if (!row) break;
    OV_DB_ASSIGN(course, st.text(0));
    OV_DB_ASSIGN(total, st.int64(1));
    OV_DB_ASSIGN(completed, st.int64(2));
    // The guard avoids dividing by zero. Dividing before multiplying matters at the halves: 23 of
    // 40 comes out just under 57.5 in binary and gives 57, where 2300 / 40 would give 58.
    std::int64_t pct =
        total <= 0
            ? 0
            : round_half_away(static_cast<double>(completed) / static_cast<double>(total) * 100.0);
    out[course] = Json{{"completed", completed}, {"pct", pct}, {"total", total}};
  }
  return out;
}

// A course whose only module is the syllabus has no group, and so no key rather than a 0.
Result<Json> db_module_counts_map() {
  OV_DB_ASSIGN(g, db_lock());
  OV_DB_ASSIGN(st, sql::Statement::prepare(g.conn(),
                                           "SELECT course_id, COUNT(*) FROM modules WHERE title "
                                           "<> 'Course Syllabus' GROUP BY course_id"));
  Json out = Json::object();
  for (;;) {
    OV_DB_ASSIGN(row, st.step());
    if (!row) break;
    OV_DB_ASSIGN(course, st.text(0));
    OV_DB_ASSIGN(n, st.int64(1));
    out[course] = n;
  }
  return out;
}

}  // namespace orvanta
