#include <nlohmann/json.hpp>

#include "app/db/busy_write.h"
#include "app/db/db_queries.h"
#include "app/db/local_db.h"

namespace orvanta {
namespace {

Result<Json> opt_text_json(const sql::Statement& st, int col) {
  OV_DB_ASSIGN(v, st.opt_text(col));
  return v ? Json(*v) : Json(nullptr);
}
Result<Json> opt_int_json(const sql::Statement& st, int col) {
  OV_DB_ASSIGN(v, st.opt_int64(col));
  return v ? Json(*v) : Json(nullptr);
}

// Members in column order; "id" is required text, "#name" an optional integer, the rest
// optional text.
Result<Json> read_object(const sql::Statement& st, std::initializer_list<const char*> keys) {
  Json o = Json::object();
  int col = 0;
  for (const char* key : keys) {
    std::string k = key;
    if (k == "id") {
      OV_DB_ASSIGN(id, st.text(col));
      o["id"] = std::move(id);
    } else if (k[0] == '#') {
      OV_DB_ASSIGN(v, opt_int_json(st, col));
      o[k.substr(1)] = std::move(v);
    } else {
      OV_DB_ASSIGN(v, opt_text_json(st, col));
      o[k] = std::move(v);
    }
    ++col;
  }
  return o;
}

}  // namespace

Result<Json> db_module_documents_list(const std::string& module_id) {
  OV_DB_ASSIGN(g, db_lock());
  const bool loose = module_id.size() > 5 && module_id.rfind("file-", 0) == 0;
  std::string text =
      "SELECT id, material_id, material_title, material_kind, filename, mime, source_url, status, "
      "created_at, refine_status, updated_at, error_reason, size_bytes, page_count FROM documents "
      "WHERE ";
  text += loose ? "id = ?1 AND module_id IS NULL" : "module_id = ?1";
  text += " AND replaces_id IS NULL ORDER BY material_pos, created_at";
  OV_DB_ASSIGN(st, sql::Statement::prepare(g.conn(), text));
  OV_TRY(st.bind_text(1, loose ? module_id.substr(5) : module_id));
  Json out = Json::array();
  for (;;) {
    OV_DB_ASSIGN(row, st.step());
    if (!row) break;
    OV_DB_ASSIGN(
        o, read_object(st, {"id", "materialId", "materialTitle", "materialKind", "filename", "mime",
                            "sourceUrl", "status", "createdAt", "refineStatus", "updatedAt",
                            "errorReason", "#sizeBytes", "#pageCount"}));
    out.push_back(std::move(o));
  }
  return out;
}

Result<Json> db_module_replacements_list(const std::string& module_id) {
  OV_DB_ASSIGN(g, db_lock());
  OV_DB_ASSIGN(st, sql::Statement::prepare(
                       g.conn(),
                       "SELECT id, replaces_id, filename, material_title, status, error_reason, "
                       "updated_at, created_at\n             FROM documents WHERE module_id = ?1 "
                       "AND replaces_id IS NOT NULL ORDER BY created_at"));
  OV_TRY(st.bind_text(1, module_id));
  Json out = Json::array();
  for (;;) {
    OV_DB_ASSIGN(row, st.step());
    if (!row) break;
    OV_DB_ASSIGN(o, read_object(st, {"id", "replacesId", "filename", "materialTitle", "status",
                                     "errorReason", "updatedAt", "createdAt"}));
    out.push_back(std::move(o));
  }
  return out;
}

Result<Json> db_material_notes_list() {
  OV_DB_ASSIGN(g, db_lock());
  OV_DB_ASSIGN(st,
               sql::Statement::prepare(g.conn(), "SELECT material_id, mode FROM material_notes"));
  Json out = Json::array();
  for (;;) {
    OV_DB_ASSIGN(row, st.step());
    if (!row) break;
    OV_DB_ASSIGN(material, st.text(0));
    OV_DB_ASSIGN(mode, st.text(1));
    out.push_back(Json{{"materialId", material}, {"mode", mode}});
  }
  return out;
}

Result<std::optional<DocumentFileKind>> db_document_file_kind(const std::string& doc_id) {
  OV_DB_ASSIGN(g, db_lock());
  OV_DB_ASSIGN(
      st, sql::Statement::prepare(g.conn(), "SELECT mime, filename FROM documents WHERE id = ?1"));
  OV_TRY(st.bind_text(1, doc_id));
  OV_DB_ASSIGN(row, st.step());
  if (!row) return std::optional<DocumentFileKind>{};
  OV_DB_ASSIGN(mime, st.opt_text(0));
  OV_DB_ASSIGN(filename, st.opt_text(1));
  return std::optional<DocumentFileKind>{DocumentFileKind{std::move(mime), std::move(filename)}};
}

Result<Json> db_upsert_modules_body(const Json& modules) {
  if (!modules.is_array() || modules.empty()) return Json(nullptr);
  return db_write_waiting([&](const sql::Connection& c) -> Result<Json> {
    OV_DB_ASSIGN(tx, sql::Transaction::begin(c, "BEGIN DEFERRED"));
    // Updates the named columns in place, so a module's other columns (created_at) survive.
    OV_DB_ASSIGN(st,
                 sql::Statement::prepare(
                     c,
                     "INSERT INTO modules (id, course_id, title, position) VALUES (?1, ?2, ?3, "
                     "?4) ON CONFLICT(id) DO UPDATE SET course_id = excluded.course_id, title = "
                     "excluded.title, position = excluded.position"));
    for (const auto& m : modules) {
      if (!m.is_object()) continue;
      std::string id, course, title;
      std::int64_t position = 0;
      if (auto it = m.find("id"); it != m.end() && it->is_string()) id = it->get<std::string>();
      if (auto it = m.find("courseId"); it != m.end()) {
        if (it->is_string())
          course = it->get<std::string>();
        else if (it->is_number())
          course = it->dump();
      }
      if (auto it = m.find("title"); it != m.end() && it->is_string())
        title = it->get<std::string>();
      if (auto it = m.find("position"); it != m.end()) {
        if (it->is_number_integer() && !it->is_number_unsigned())
          position = it->get<std::int64_t>();
        else if (it->is_number_unsigned() &&
                 it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
          position = static_cast<std::int64_t>(it->get<std::uint64_t>());
      }
      if (id.empty() || course.empty()) continue;
      st.reset();
      OV_TRY(st.bind_text(1, id));
      OV_TRY(st.bind_text(2, course));
      OV_TRY(st.bind_text(3, title));
      OV_TRY(st.bind_int64(4, position));
      OV_TRY(st.run());  // the transaction rolls back as it goes out of scope
    }
    st = sql::Statement();  // finalized before COMMIT
    OV_TRY(tx.commit());
    return Json(nullptr);
  });
}

}  // namespace orvanta
