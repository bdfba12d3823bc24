#include "app/db/study_queries.h"

#include "app/core/expected.h"
#include "app/db/local_db.h"

namespace orvanta {

Result<std::int64_t> db_count_mastered_cards(const std::string& set_id) {
  OV_DB_ASSIGN(g, db_lock());
  OV_DB_ASSIGN(st, sql::Statement::prepare(
                       g.conn(), "SELECT COUNT(*) FROM card_progress WHERE set_id = ?1 AND mastered = 1"));
  OV_TRY(st.bind_text(1, set_id));
  auto row = st.step();
  if (!row) return Err(row.take_error());
  if (!*row) return std::int64_t{0};
  return st.int64(0);
}

}  // namespace orvanta
