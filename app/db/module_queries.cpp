/*
 * Builds the JSON views of study modules: the list for one course, and the detail of a single
 * module or of a document that belongs to no module. Both take the database lock once, hold it
 * until they return, and feed the same progress formula through a Figures value. The list fetches
 * each figure for the whole course in one grouped statement and matches the results by module id
 * in memory, so its statement count does not grow with the modules. The detail asks for its
 * figures one at a time, and some of those may fail and count as 0, while the list returns the
 * error.
 */
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/db/db_queries.h"
#include "app/db/local_db.h"

namespace orvanta {
namespace {

// Completes a condition that ends in a module_id column. It carries the ?1 that prepare_with
// binds, so the text around it must not use ?1 for anything but the course id.
constexpr const char* kCourseFilter = "IN (SELECT id FROM modules WHERE course_id = ?1)";

// Input of progress_pct for one module. Assessment sets are left out of quiz_items and of weighted
// alike, so that one can be divided by the other.
struct Figures {
  bool has_materials = false;
  std::int64_t flash_items = 0;
  std::int64_t quiz_items = 0;
  std::int64_t mastered = 0;  // capped already
  // Sum of best percent times item count over the scored quiz sets: 10 items at 50 and 30 items at
  // 90 give 500 + 2700 = 3200.
  std::int64_t weighted = 0;
};

// The parts add up to 100: 10 for materials, 10 each for at least 30 flashcard items and 30 quiz
// items, 35 for the mastered share and 35 for the quiz score. A module with no materials, 40 quiz
// items and weighted 3200 gets 10 + 3200 / 100 / 40 * 35 = 38.
std::int64_t progress_pct(const Figures& f) {
  double total = f.has_materials ? 10.0 : 0.0;
  if (f.flash_items >= 30) total += 10.0;
  if (f.quiz_items >= 30) total += 10.0;
  // Without items the share is left out, which also avoids a division by zero.
  if (f.flash_items > 0)
    total += static_cast<double>(f.mastered) / static_cast<double>(f.flash_items) * 35.0;
  if (f.quiz_items > 0)
    total += static_cast<double>(f.weighted) / 100.0 / static_cast<double>(f.quiz_items) * 35.0;
  // Scores are stored without a limit of 100, so the sum can pass 100 before this cap.
  return round_half_away(std::min(total, 100.0));
}

Result<sql::Statement> prepare_with(const sql::Connection& c, const std::string& text,
                                    const std::string& param) {
  OV_DB_ASSIGN(st, sql::Statement::prepare(c, text));
  OV_TRY(st.bind_text(1, param));
  return st;
}

// Rows of (module id, integer) into a map.
Result<std::map<std::string, std::int64_t>> grouped(const sql::Connection& c,
                                                    const std::string& head,
                                                    const std::string& tail,
                                                    const std::string& course) {
  std::string text;
  text.reserve(head.size() + tail.size() + 64);
  // The filter lands between the two parts, so head must end with a module_id column and a space,
  // and tail must begin with a space.
  text.append(head).append(kCourseFilter).append(tail);
  OV_DB_ASSIGN(st, prepare_with(c, text, course));
  std::map<std::string, std::int64_t> out;
  for (;;) {
    OV_DB_ASSIGN(row, st.step());
    // A module without matching rows gets no entry, and the caller decides whether that means 0 or
    // null.
    if (!row) break;
    OV_DB_ASSIGN(id, st.text(0));
    OV_DB_ASSIGN(v, st.int64(1));
    out[id] = v;
  }
  return out;
}

std::int64_t lookup(const std::map<std::string, std::int64_t>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

// A one-row integer figure; 0 when the statement fails.
std::int64_t scalar_or_zero(const sql::Connection& c, const char* text, const std::string& id) {
  auto st = prepare_with(c, text, id);
  if (!st) return 0;
  auto row = st->step();
  if (!row || !*row) return 0;
  auto v = st->int64(0);
  return v ? *v : 0;
}

// The length test keeps a bare "file-" out: with nothing after the prefix it is looked up as an
// ordinary module id.
bool is_loose_document_id(const std::string& id) {
  return id.size() > 5 && id.rfind("file-", 0) == 0;
}

}  // namespace

// An unknown course gives an empty array, not an error.
Result<Json> db_list_course_modules(const std::string& course_id) {
  OV_DB_ASSIGN(g, db_lock());
  const sql::Connection& c = g.conn();
  struct Row {
    std::string id, title;
    std::int64_t position;
  };
  std::vector<Row> modules;
  {
    OV_DB_ASSIGN(st, prepare_with(c,
                                  "SELECT id, title, position FROM modules WHERE course_id = ?1 "
                                  "ORDER BY position",
                                  course_id));
    for (;;) {
      OV_DB_ASSIGN(row, st.step());
      if (!row) break;
      OV_DB_ASSIGN(id, st.text(0));
      OV_DB_ASSIGN(title, st.text(1));
      OV_DB_ASSIGN(pos, st.int64(2));
      modules.push_back({std::move(id), std::move(title), pos});
    }
  }
  // Documents that share a material_id count once, and one without it counts by its own id. Two
  // documents of one material plus a single one make 2; a document that replaces another is
  // skipped.
  OV_DB_ASSIGN(materials,
               grouped(c,
                       "SELECT module_id, COUNT(DISTINCT COALESCE(material_id, id))\n"
                       "             FROM documents WHERE module_id ",
                       " AND replaces_id IS NULL\n             GROUP BY module_id", course_id));
  // One module can have several artifacts, so the kinds are collected per module here instead of
  // through grouped, which keeps one integer per id.
  std::map<std::string, std::vector<std::string>> kinds;
  {
    std::string text = "SELECT module_id, kind FROM artifacts\n             WHERE module_id ";
    text.append(kCourseFilter);
    OV_DB_ASSIGN(st, prepare_with(c, text, course_id));
    for (;;) {
      OV_DB_ASSIGN(row, st.step());
      if (!row) break;
      OV_DB_ASSIGN(id, st.text(0));
      OV_DB_ASSIGN(kind, st.text(1));
      kinds[id].push_back(std::move(kind));
    }
  }
  const std::string group = " GROUP BY module_id";
  const std::string sm_group = " GROUP BY sm.module_id";
  OV_DB_ASSIGN(flash, grouped(c,
                              "SELECT module_id, SUM(item_count) FROM set_meta WHERE "
                              "kind='flashcards' AND module_id ",
                              group, course_id));
  OV_DB_ASSIGN(quiz, grouped(c,
                             "SELECT module_id, SUM(item_count) FROM set_meta WHERE kind='quiz' "
                             "AND set_id NOT LIKE 'qz_as_%' AND module_id ",
                             group, course_id));
  OV_DB_ASSIGN(mastered, grouped(c,
                                 "SELECT sm.module_id, COUNT(*) FROM card_progress cp JOIN "
                                 "set_meta sm ON sm.set_id = cp.set_id WHERE cp.mastered = 1 AND "
                                 "sm.module_id ",
                                 sm_group, course_id));
  // Unscored sets add nothing here, yet their items are in the quiz total, so an untried quiz
  // pulls the score share down. The join also drops scores whose set is not in set_meta.
  OV_DB_ASSIGN(weighted, grouped(c,
                                 "SELECT sm.module_id, SUM(qs.best_pct * sm.item_count) FROM "
                                 "quiz_scores qs JOIN set_meta sm ON sm.set_id = qs.set_id WHERE "
                                 "sm.kind='quiz' AND sm.set_id NOT LIKE 'qz_as_%' AND "
                                 "sm.module_id ",
                                 sm_group, course_id));
  OV_DB_ASSIGN(best, grouped(c,
                             "SELECT sm.module_id, CAST(MAX(qs.best_pct) AS INTEGER) FROM "
                             "quiz_scores qs JOIN set_meta sm ON sm.set_id = qs.set_id WHERE "
                             "sm.kind='quiz' AND sm.set_id NOT LIKE 'qz_as_%' AND sm.module_id ",
                             sm_group, course_id));
  Json out = Json::array();
  for (const auto& m : modules) {
    Figures f;
    f.has_materials = lookup(materials, m.id) > 0;
    f.flash_items = lookup(flash, m.id);
    f.quiz_items = lookup(quiz, m.id);
    // Progress rows can outnumber the items of the sets: 50 mastered cards against 40 items count
    // as 40, which keeps this share within its 35 points.
    f.mastered = std::min(lookup(mastered, m.id), f.flash_items);
    f.weighted = lookup(weighted, m.id);
    // Searched directly and not through lookup, because a missing score must become null while a
    // best score of 0 stays 0.
    auto b = best.find(m.id);
    Json arts = Json::array();
    if (auto k = kinds.find(m.id); k != kinds.end())
      for (const auto& s : k->second) arts.push_back(s);
    out.push_back(Json{{"id", m.id},
                       {"title", m.title},
                       {"position", m.position},
                       {"materials", lookup(materials, m.id)},
                       {"artifacts", std::move(arts)},
                       {"pct", progress_pct(f)},
                       {"quizBest", b == best.end() ? Json(nullptr) : Json(b->second)},
                       {"passed", b != best.end() && b->second >= 80}});
  }
  return out;
}

// An id that matches nothing gives JSON null as a success; an error means that a statement failed.
Result<Json> db_get_module(const std::string& arg) {
  OV_DB_ASSIGN(g, db_lock());
  const sql::Connection& c = g.conn();
  Json obj = Json::object();
  const bool loose = is_loose_document_id(arg);
  if (loose) {
    // The part after "file-" is the document's id. A document that already belongs to a module is
    // not found this way, and an empty material title falls back to the file name.
    OV_DB_ASSIGN(st, prepare_with(c,
                                  "SELECT COALESCE(NULLIF(material_title, ''), filename, '') FROM "
                                  "documents WHERE id = ?1 AND module_id IS NULL",
                                  arg.substr(5)));
    OV_DB_ASSIGN(row, st.step());
    if (!row) return Json(nullptr);
    OV_DB_ASSIGN(title, st.text(0));
    obj = Json{{"id", arg},     {"courseId", ""},         {"title", title},
               {"position", 0}, {"courseTitle", nullptr}, {"courseCode", nullptr}};
  } else {
    // The left join keeps a module whose course row does not exist; its course title and code then
    // come out as null.
    OV_DB_ASSIGN(st, prepare_with(c,
                                  "SELECT m.id, m.course_id, m.title, m.position, c.title, c.code\n"
                                  "         FROM modules m LEFT JOIN courses c ON c.id = "
                                  "m.course_id WHERE m.id = ?1",
                                  arg));
    OV_DB_ASSIGN(row, st.step());
    if (!row) return Json(nullptr);
    OV_DB_ASSIGN(id, st.text(0));
    OV_DB_ASSIGN(course_id, st.text(1));
    OV_DB_ASSIGN(title, st.text(2));
    OV_DB_ASSIGN(position, st.int64(3));
    OV_DB_ASSIGN(course_title, st.opt_text(4));
    OV_DB_ASSIGN(course_code, st.opt_text(5));
    obj = Json{{"id", id},
               {"courseId", course_id},
               {"title", title},
               {"position", position},
               {"courseTitle", course_title ? Json(*course_title) : Json(nullptr)},
               {"courseCode", course_code ? Json(*course_code) : Json(nullptr)}};
  }
  // For a loose document this is still the whole argument with its prefix, and the queries below
  // use it as the module id.
  const std::string id = obj["id"].get<std::string>();

  Figures f;
  // A loose document is its own single material, so it starts with the 10 points for materials.
  std::int64_t materials = 1;
  if (!loose)
    materials = scalar_or_zero(c,
                               "SELECT COUNT(DISTINCT COALESCE(material_id, id)) FROM documents "
                               "WHERE module_id = ?1 AND replaces_id IS NULL",
                               id);
  f.has_materials = materials > 0;

  Json arts = Json::array();
  {
    OV_DB_ASSIGN(st, prepare_with(c, "SELECT kind FROM artifacts WHERE module_id = ?1", id));
    for (;;) {
      OV_DB_ASSIGN(row, st.step());
      if (!row) break;
      OV_DB_ASSIGN(kind, st.text(0));
      arts.push_back(std::move(kind));
    }
  }

  // Unlike the list, this takes the scores by their own module_id, with assessments and scores
  // without a set included. A failure leaves null. MAX over no rows still returns a row, holding
  // NULL, hence the optional read.
  Json quiz_best = nullptr;
  if (auto st = prepare_with(c, "SELECT MAX(best_pct) FROM quiz_scores WHERE module_id = ?1", id)) {
    auto row = st->step();
    if (row && *row) {
      if (auto v = st->opt_int64(0); v && *v) quiz_best = **v;
    }
  }

  // These are totals per kind with assessment sets included, so they can exceed the quiz items
  // used for the progress. A failure here ends the call with an error.
  Json counts = Json::object();
  {
    OV_DB_ASSIGN(st, prepare_with(c,
                                  "SELECT kind, COUNT(*), COALESCE(SUM(item_count), 0) FROM "
                                  "set_meta WHERE module_id = ?1 GROUP BY kind",
                                  id));
    for (;;) {
      OV_DB_ASSIGN(row, st.step());
      if (!row) break;
      OV_DB_ASSIGN(kind, st.text(0));
      OV_DB_ASSIGN(sets, st.int64(1));
      OV_DB_ASSIGN(items, st.int64(2));
      counts[kind] = Json{{"items", items}, {"sets", sets}};
    }
  }

  f.flash_items = scalar_or_zero(
      c,
      "SELECT COALESCE(SUM(item_count),0) FROM set_meta WHERE kind='flashcards' AND module_id = ?1",
      id);
  f.mastered = std::min(scalar_or_zero(c,
                                       "SELECT COUNT(*) FROM card_progress cp JOIN set_meta sm ON "
                                       "sm.set_id = cp.set_id\n             WHERE cp.mastered = 1 "
                                       "AND sm.module_id = ?1",
                                       id),
                        f.flash_items);
  // The check matters because indexing a missing key would create a "flashcards" entry for a
  // module that has no such set.
  if (counts.contains("flashcards")) counts["flashcards"]["mastered"] = f.mastered;
  // Counted again without assessments: where counts shows 140 quiz items, 100 of them in an
  // assessment, the progress uses 40.
  f.quiz_items = scalar_or_zero(c,
                                "SELECT COALESCE(SUM(item_count),0) FROM set_meta WHERE "
                                "kind='quiz' AND set_id NOT LIKE 'qz_as_%' AND module_id = ?1",
                                id);
  f.weighted = scalar_or_zero(c,
                              "SELECT COALESCE(SUM(qs.best_pct * sm.item_count),0) FROM "
                              "quiz_scores qs JOIN set_meta sm ON sm.set_id = qs.set_id\n"
                              "             WHERE sm.kind='quiz' AND sm.set_id NOT LIKE "
                              "'qz_as_%' AND sm.module_id = ?1",
                              id);
  obj["materials"] = materials;
  obj["artifacts"] = std::move(arts);
  obj["quizBest"] = std::move(quiz_best);
  obj["counts"] = std::move(counts);
  obj["pct"] = progress_pct(f);
  return obj;
}

}  // namespace orvanta
