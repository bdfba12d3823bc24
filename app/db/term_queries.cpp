#include <nlohmann/json.hpp>

#include "app/db/busy_write.h"
#include "app/db/db_queries.h"
#include "app/db/kv.h"
#include "app/db/local_db.h"

namespace orvanta {
namespace {

constexpr const char* kTermsKey = "terms.list";

std::vector<Json> parse_term_list(const std::optional<std::string>& text) {
  if (!text) return {};
  Json v = Json::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return {};
  return std::vector<Json>(v.begin(), v.end());
}

std::string terms_text(const std::vector<Json>& terms) {
  Json arr = Json::array();
  for (const auto& t : terms) arr.push_back(t);
  return arr.dump();
}

// The text by which term ids are compared: a string's own text, a number's JSON text.
std::optional<std::string> json_id_text(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number()) return id.dump();
  return std::nullopt;
}

}  // namespace

Result<std::vector<Json>> cached_terms_list() {
  OV_DB_ASSIGN(text, kv_get(kTermsKey));
  return parse_term_list(text);
}

Status db_store_terms_list(const std::vector<Json>& terms) {
  return kv_put(kTermsKey, terms_text(terms));
}

// Puts one term the service returned into the cached list (replacing the first with its id, or
// appended); failures are ignored.
void db_upsert_cached_term(const Json& answer) {
  if (!answer.is_object()) return;
  auto it = answer.find("id");
  if (it == answer.end()) return;
  auto id = json_id_text(*it);
  if (!id) return;
  // Read, change and write under one hold of the lock, so concurrent changes are not lost.
  (void)db_write_waiting([&](const sql::Connection& c) -> Status {
    auto stored = kv_get_held(c, kTermsKey);
    if (!stored) return Status{};
    auto terms = parse_term_list(*stored);
    bool replaced = false;
    for (auto& t : terms) {
      if (!t.is_object()) continue;
      auto tid = t.find("id");
      if (tid != t.end() && json_id_text(*tid) == id) {
        t = answer;
        replaced = true;
        break;
      }
    }
    if (!replaced) terms.push_back(answer);
    return kv_put_held(c, kTermsKey, terms_text(terms));
  });
}

// The local step of a term deletion, all in one transaction: the cached list loses the term,
// and the term's courses are detached or deleted. Any failure leaves all of it as it was.
Result<Json> db_delete_term_locally(const std::string& id, bool everything) {
  return db_write_waiting([&](const sql::Connection& c) -> Result<Json> {
    OV_DB_ASSIGN(tx, sql::Transaction::begin(c, "BEGIN"));
    OV_DB_ASSIGN(stored, kv_get_held(c, kTermsKey));
    std::vector<Json> kept;
    for (auto& t : parse_term_list(stored)) {
      if (t.is_object()) {
        auto it = t.find("id");
        if (it != t.end() && json_id_text(*it) == id) continue;
      }
      kept.push_back(std::move(t));
    }
    OV_TRY(kv_put_held(c, kTermsKey, terms_text(kept)));
    Json removed = Json::array();
    {
      OV_DB_ASSIGN(st, sql::Statement::prepare(c, "SELECT id FROM courses WHERE term_id = ?1"));
      OV_TRY(st.bind_text(1, id));
      for (;;) {
        OV_DB_ASSIGN(row, st.step());  // a failed step must not leave courses half handled
        if (!row) break;
        auto course = st.text(0);
        if (course) removed.push_back(std::move(*course));
      }
    }
    if (!everything) {
      OV_DB_ASSIGN(
          st, sql::Statement::prepare(c, "UPDATE courses SET term_id = NULL WHERE term_id = ?1"));
      OV_TRY(st.bind_text(1, id));
      OV_TRY(st.run());
      removed = Json::array();
    } else {
      static const char* const kDeletes[] = {
          "DELETE FROM documents WHERE module_id IN (SELECT id FROM modules WHERE course_id = ?1)",
          "DELETE FROM artifacts WHERE module_id IN (SELECT id FROM modules WHERE course_id = ?1)",
          "DELETE FROM modules WHERE course_id = ?1",
          "DELETE FROM courses WHERE id = ?1",
      };
      for (const auto& course : removed) {
        for (const char* text : kDeletes) {
          OV_DB_ASSIGN(st, sql::Statement::prepare(c, text));
          OV_TRY(st.bind_text(1, course.get<std::string>()));
          OV_TRY(st.run());
        }
      }
    }
    OV_TRY(tx.commit());
    return removed;
  });
}

}  // namespace orvanta
