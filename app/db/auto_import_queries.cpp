/*
 * Gathers the titles, file names and cached text openings of a module's documents into one text, a
 * line break after each piece, leaving out syllabuses and rows with replaces_id set. A failure
 * midway ends the text early without reporting an error.
 */
#include <sqlite3.h>

#include "app/db/db_queries.h"
#include "app/db/local_db.h"
#include "app/db/sqlite.h"

namespace orvanta {

std::string db_auto_import_module_text(const std::string& module_id) {
  std::string out;
  auto g = db_lock();
  if (!g) return out;
  auto st = sql::Statement::prepare(
      g->conn(),
      "SELECT d.material_title, d.filename, substr(c.content_text, 1, 3000)\n"
      "         FROM documents d LEFT JOIN doc_cache c ON c.doc_id = d.id\n"
      "         WHERE d.module_id = ?1 AND COALESCE(d.material_kind, '') <> 'syllabus' AND "
      "d.replaces_id IS NULL");
  if (!st || !st->bind_text(1, module_id)) return out;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    std::optional<std::string> cols[3];
    bool usable = true;
    for (int i = 0; i < 3 && usable; ++i) {
      int t = st->column_type(i);
      // A NULL column is just skipped, while any other non-text value drops the whole row.
      if (t == SQLITE_NULL) continue;
      if (t != SQLITE_TEXT) {
        usable = false;
        break;
      }
      auto v = st->text(i);
      if (!v)
        usable = false;
      else
        cols[i] = std::move(*v);
    }
    if (!usable) continue;
    for (const auto& c : cols) {
      if (!c) continue;
      // Tested before appending, so the result can pass 12000 bytes by one more piece.
      if (out.size() > 12000) return out;
      out += *c;
      out += '\n';
    }
  }
  return out;
}

}  // namespace orvanta
