/*
 * Decodes JSON answers into typed records, with one reader function per record type. A record's
 * reader pairs a table of member names with a callback that picks the field by its index in that
 * table, so the two must keep the same order. A delta is read in two stages: scalars and
 * tombstones at once, the other lists from saved text after the object has ended. Lists are read
 * strictly, where one bad element refuses everything, or leniently, where it is set aside in
 * `skipped`. Errors stay in the RecordReader, and the parse functions turn them into results.
 */
#include "app/library/lib_records.h"

#include <array>
#include <utility>

namespace orvanta::library {
namespace {

// On failure `out` keeps its old value and only false is passed up; the cause stays in the reader.
bool read_text(RecordReader& r, std::string& out) {
  auto s = r.read_string();
  if (!s) return false;
  out = std::move(*s);
  return true;
}
bool read_int(RecordReader& r, std::int64_t& out) {
  auto v = r.read_i64();
  if (!v) return false;
  out = *v;
  return true;
}

// Each element is built in a fresh T and moved over only once it has been read whole, so a failure
// leaves no half-filled record in the list. Elements read before it stay in `out`.
template <class T>
bool read_list_of(RecordReader& r, std::vector<T>& out, bool (*read)(RecordReader&, T&)) {
  out.clear();
  return read_list(r, true, [&] {
    T item{};
    if (!read(r, item)) return false;
    out.push_back(std::move(item));
    return true;
  });
}

// The first text member among the record's id keys, read from the element's JSON text.
std::string record_id(std::string_view element) {
  // Broken text gives a discarded value instead of an exception; that is neither array nor object,
  // so the id comes out empty.
  Json j = Json::parse(element, nullptr, /*allow_exceptions=*/false);
  // An array has no member names, so its first element stands for the id if it is text:
  // ["m1","c1"] gives "m1".
  if (j.is_array() && !j.empty() && j[0].is_string()) return j[0].get<std::string>().substr(0, 200);
  if (!j.is_object()) return "";
  // The order counts: a card progress record has both cardId and setId and is reported by its
  // card. A member that is not text is passed over, so {"id":7,"setId":"s1"} gives "s1".
  for (const char* key : {"id", "cardId", "setId", "materialId"}) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) return it->get<std::string>().substr(0, 200);
  }
  return "";
}

// With `skipped`, a refused element is reported there and left out; without, it refuses all.
template <class T>
bool read_list_of(RecordReader& r, std::vector<T>& out, bool (*read)(RecordReader&, T&),
                  std::string_view list, std::vector<SkippedRecord>* skipped) {
  if (!skipped) return read_list_of(r, out, read);
  out.clear();
  return read_list(r, true, [&] {
    // Moving the outer reader past the element first keeps it in step whatever the inner reader
    // does, so a refused element does not disturb the next one.
    auto span = r.skip_value();
    if (!span) return false;  // not even JSON: nothing to skip to
    RecordReader sub(*span);
    T item{};
    // Errors land in `sub`, not in `r`, so a refusal here does not fail the outer read.
    if (read(sub, item) && sub.finish()) {
      out.push_back(std::move(item));
    } else {
      std::string why = sub.error() ? sub.error()->text() : std::string("refused");
      skipped->push_back({std::string(list), record_id(*span), std::move(why)});
    }
    // True even for a refused element, so that the list goes on.
    return true;
  });
}

// The position in this table is the case number in read_snap_course: "examDate" is entry 12 and
// goes to case 12. A new member needs a larger array, a case of its own and a new count in the
// text "with 14 elements"; without the case, default would read it into `color`.
constexpr std::array<FieldSpec, 14> kSnapCourseFields{{
    {"id", true},
    {"code"},
    {"title", true},
    {"description"},
    {"credits"},
    {"term"},
    {"year"},
    {"meetings"},
    {"assessments"},
    {"grade"},
    {"instructors"},
    {"termId"},
    {"examDate"},
    {"color"},
}};
constexpr std::array<FieldSpec, 2> kSnapshotFields{{{"courses"}, {"terms"}}};
constexpr std::array<FieldSpec, 4> kModuleFields{
    {{"id", true}, {"courseId", true}, {"title", true}, {"position"}}};
constexpr std::array<FieldSpec, 17> kDocFields{{
    {"id", true},
    {"moduleId"},
    {"materialId"},
    {"materialTitle"},
    {"materialKind"},
    {"materialPos"},
    {"filename"},
    {"mime"},
    {"sourceUrl"},
    {"status"},
    {"refineStatus"},
    {"createdAt"},
    {"updatedAt"},
    {"errorReason"},
    {"sizeBytes"},
    {"pageCount"},
    {"replacesId"},
}};
// The id is not first here: moduleId is case 0 and id is case 2 in read_lib_artifact.
constexpr std::array<FieldSpec, 6> kArtifactFields{
    {{"moduleId"}, {"kind"}, {"id"}, {"name"}, {"cardCount"}, {"questionCount"}}};
constexpr std::array<FieldSpec, 2> kNoteFields{{{"materialId", true}, {"mode", true}}};
constexpr std::array<FieldSpec, 8> kCardFields{{
    {"cardId", true},
    {"setId", true},
    {"mastered", true},
    {"easeFactor"},
    {"intervalDays"},
    {"repetitions"},
    {"dueAt"},
    {"fsrs"},
}};
constexpr std::array<FieldSpec, 4> kQuizFields{
    {{"setId", true}, {"moduleId"}, {"bestPct", true}, {"attemptedAt"}}};
constexpr std::array<FieldSpec, 2> kTombstoneFields{{{"kind", true}, {"id", true}}};

}  // namespace

bool read_snap_course(RecordReader& r, SnapCourse& c) {
  RecordShape shape{"struct SnapCourse", "struct SnapCourse with 14 elements", kSnapCourseFields};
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
                           return read_opt_string(r, c.description);
                         case 4:
                           return read_opt_f64(r, c.credits);
                         case 5:
                           return read_opt_string(r, c.term);
                         case 6:
                           return read_opt_i64(r, c.year);
                         case 7:
                           // No reader here checks what is inside meetings, assessments or
                           // instructors, so an unexpected shape in them does not refuse the
                           // course.
                           return read_opt_value(r, c.meetings);
                         case 8:
                           return read_opt_value(r, c.assessments);
                         case 9:
                           return read_opt_string(r, c.grade);
                         case 10:
                           return read_opt_value(r, c.instructors);
                         case 11:
                           // A term id may arrive as text or as a number; both end up in the same
                           // member.
                           return read_opt_string_or_number(r, c.term_id);
                         case 12:
                           return read_opt_string(r, c.exam_date);
                         default:
                           return read_opt_string(r, c.color);
                       }
                     })
      .has_value();
}

// Courses are read strictly: one refused course refuses the snapshot, and there is no lenient
// variant as there is for deltas.
bool read_snapshot(RecordReader& r, Snapshot& s) {
  RecordShape shape{"struct Snapshot", "", kSnapshotFields};
  return read_record(r, shape,
                     [&](std::size_t i) {
                       if (i == 0) return read_list_of(r, s.courses, &read_snap_course);
                       // Collected aside and assigned only when the whole list has been read, so a
                       // failure leaves s.terms as it was.
                       std::vector<Json> terms;
                       bool ok = read_list(r, true, [&] {
                         auto v = r.read_value();
                         if (!v) return false;
                         terms.push_back(std::move(*v));
                         return true;
                       });
                       if (ok) s.terms = std::move(terms);
                       return ok;
                     })
      .has_value();
}

bool read_lib_module(RecordReader& r, LibModule& m) {
  RecordShape shape{"struct LibModule", "struct LibModule with 4 elements", kModuleFields};
  return read_record(r, shape,
                     [&](std::size_t i) {
                       switch (i) {
                         case 0:
                           return read_text(r, m.id);
                         case 1:
                           return read_text(r, m.course_id);
                         case 2:
                           return read_text(r, m.title);
                         default:
                           return read_int(r, m.position);
                       }
                     })
      .has_value();
}

// Only id and material_pos go through plain readers; the other 15 members use the optional ones.
bool read_lib_doc(RecordReader& r, LibDoc& d) {
  RecordShape shape{"struct LibDoc", "struct LibDoc with 17 elements", kDocFields};
  return read_record(r, shape,
                     [&](std::size_t i) {
                       switch (i) {
                         case 0:
                           return read_text(r, d.id);
                         case 1:
                           return read_opt_string(r, d.module_id);
                         case 2:
                           return read_opt_string(r, d.material_id);
                         case 3:
                           return read_opt_string(r, d.material_title);
                         case 4:
                           return read_opt_string(r, d.material_kind);
                         case 5:
                           return read_int(r, d.material_pos);
                         case 6:
                           return read_opt_string(r, d.filename);
                         case 7:
                           return read_opt_string(r, d.mime);
                         case 8:
                           return read_opt_string(r, d.source_url);
                         case 9:
                           return read_opt_string(r, d.status);
                         case 10:
                           return read_opt_string(r, d.refine_status);
                         case 11:
                           return read_opt_string(r, d.created_at);
                         case 12:
                           return read_opt_string(r, d.updated_at);
                         case 13:
                           return read_opt_string(r, d.error_reason);
                         case 14:
                           return read_opt_i64(r, d.size_bytes);
                         case 15:
                           return read_opt_i64(r, d.page_count);
                         default:
                           return read_opt_string_or_number(r, d.replaces_id);
                       }
                     })
      .has_value();
}

// Serves six lists of a delta, from flashcards to references, so a change to this record affects
// all six.
bool read_lib_artifact(RecordReader& r, LibArtifact& a) {
  RecordShape shape{"struct LibArtifact", "", kArtifactFields};
  return read_record(r, shape,
                     [&](std::size_t i) {
                       switch (i) {
                         case 0:
                           return read_opt_string(r, a.module_id);
                         case 1:
                           return read_opt_string(r, a.kind);
                         case 2:
                           return read_opt_string(r, a.id);
                         case 3:
                           return read_opt_string(r, a.name);
                         case 4:
                           return read_opt_i64(r, a.card_count);
                         default:
                           return read_opt_i64(r, a.question_count);
                       }
                     })
      .has_value();
}

bool read_lib_material_note(RecordReader& r, LibMaterialNote& n) {
  RecordShape shape{"struct LibMaterialNote", "struct LibMaterialNote with 2 elements",
                    kNoteFields};
  return read_record(r, shape,
                     [&](std::size_t i) {
                       return i == 0 ? read_text(r, n.material_id) : read_text(r, n.mode);
                     })
      .has_value();
}

// Numbers are checked for type but not for range here, so code that computes with the interval or
// the ease factor cannot rely on limits.
bool read_lib_card_progress(RecordReader& r, LibCardProgress& c) {
  RecordShape shape{"struct LibCardProgress", "struct LibCardProgress with 8 elements",
                    kCardFields};
  return read_record(r, shape,
                     [&](std::size_t i) {
                       switch (i) {
                         case 0:
                           return read_text(r, c.card_id);
                         case 1:
                           return read_text(r, c.set_id);
                         case 2: {
                           auto b = r.read_bool();
                           if (!b) return false;
                           c.mastered = *b;
                           return true;
                         }
                         case 3: {
                           auto f = r.read_f64();
                           if (!f) return false;
                           c.ease_factor = *f;
                           return true;
                         }
                         case 4:
                           return read_int(r, c.interval_days);
                         case 5:
                           return read_int(r, c.repetitions);
                         case 6:
                           return read_int(r, c.due_at);
                         default:
                           return read_opt_value(r, c.fsrs);
                       }
                     })
      .has_value();
}

bool read_lib_quiz_score(RecordReader& r, LibQuizScore& q) {
  RecordShape shape{"struct LibQuizScore", "struct LibQuizScore with 4 elements", kQuizFields};
  return read_record(r, shape,
                     [&](std::size_t i) {
                       switch (i) {
                         case 0:
                           return read_text(r, q.set_id);
                         case 1:
                           return read_text(r, q.module_id);
                         case 2:
                           return read_int(r, q.best_pct);
                         default:
                           return read_int(r, q.attempted_at);
                       }
                     })
      .has_value();
}

// `kind` is not compared with known names here, so an unfamiliar one reaches the caller.
bool read_tombstone(RecordReader& r, Tombstone& t) {
  RecordShape shape{"struct Tombstone", "struct Tombstone with 2 elements", kTombstoneFields};
  return read_record(
             r, shape,
             [&](std::size_t i) { return i == 0 ? read_text(r, t.kind) : read_text(r, t.id); })
      .has_value();
}

namespace {
// Declared ahead because read_lib_delta, which has to sit outside the unnamed namespace, calls it.
// The definition follows in a reopened unnamed namespace, which is the same one within this source
// file.
bool read_lib_delta_impl(RecordReader& r, LibDelta& d, std::vector<SkippedRecord>* skipped);
}  // namespace

// A null `skipped` selects strict reading: the first refused element refuses the whole delta.
bool read_lib_delta(RecordReader& r, LibDelta& d) { return read_lib_delta_impl(r, d, nullptr); }

namespace {
// Fills `d` as it goes, so after a false return it can hold part of an answer and must be
// discarded. Lists the answer leaves out keep what `d` came with, so it should be fresh.
bool read_lib_delta_impl(RecordReader& r, LibDelta& d, std::vector<SkippedRecord>* skipped) {
  if (r.peek() != RecordReader::Kind::Object) return r.fail_invalid_type("struct LibDelta");
  if (!r.begin_object()) return false;
  bool seen_cursor = false, seen_full = false, seen_deleted = false;
  // Pairs stay in the order of the body, repeats included; a map would hide the second of two
  // equal keys, which stage two must see to refuse it.
  std::vector<std::pair<std::string, std::string_view>> kept;
  std::string key;
  // Stage one: the scalar members and the tombstones on the spot, the rest kept as text.
  while (r.next_key(key)) {
    if (key == "cursor" || key == "full" || key == "deleted") {
      bool& seen = key == "cursor" ? seen_cursor : key == "full" ? seen_full : seen_deleted;
      if (seen) return r.fail("duplicate field `" + key + "`");
      seen = true;
      // Tombstones take the strict path even when `skipped` is given: one bad entry in `deleted`
      // refuses the whole delta instead of being set aside.
      if (key == "cursor") {
        auto s = r.read_string();
        if (!s) return false;
        d.cursor = std::move(*s);
      } else if (key == "full") {
        auto b = r.read_bool();
        if (!b) return false;
        d.full = *b;
      } else if (!read_list_of(r, d.deleted, &read_tombstone)) {
        return false;
      }
      continue;
    }
    // The span is a view into the text being read, so that text must outlive stage two. The key is
    // copied because the loop reuses its string.
    auto span = r.skip_value();
    if (!span) return false;
    kept.emplace_back(key, *span);
  }
  // next_key returns false both at the end of the object and on an error; ok() tells them apart.
  if (!r.ok()) return false;
  // A missing cursor is not refused here; the flag lets the caller tell it from an empty one.
  d.has_cursor = seen_cursor;
  // Stage two: the lists, reported at the end of the object.
  const std::size_t end_line = r.line(), end_column = r.column();
  struct ListSlot {
    std::string_view key;
    bool seen = false;
  };
  // The slot number is the case number in the switch below: cardProgress is slot 9 and case 9, and
  // quizScores, slot 10, falls to default. A list added at the end therefore needs quizScores to
  // get a case of its own.
  std::array<ListSlot, 11> slots{{{"modules"},
                                  {"documents"},
                                  {"flashcards"},
                                  {"quizzes"},
                                  {"podcasts"},
                                  {"videos"},
                                  {"animVideos"},
                                  {"references"},
                                  {"materialNotes"},
                                  {"cardProgress"},
                                  {"quizScores"}}};
  // Lists are decoded in body order, so the first bad one is reported. Errors from stage one still
  // win over it: in {"modules":5,"full":"x"} the bad `full` is reported although `modules` stands
  // before it.
  for (const auto& [k, text] : kept) {
    std::size_t idx = slots.size();
    for (std::size_t i = 0; i < slots.size(); ++i)
      if (slots[i].key == k) idx = i;
    // A member with no slot is ignored, even when repeated; its text only had to get through
    // skip_value.
    if (idx == slots.size()) continue;
    if (slots[idx].seen) return r.fail_at("duplicate field `" + k + "`", end_line, end_column);
    slots[idx].seen = true;
    RecordReader sub(text);
    bool ok = false;
    auto* sk = skipped;
    const std::string_view name = slots[idx].key;
    switch (idx) {
      case 0:
        ok = read_list_of(sub, d.modules, &read_lib_module, name, sk);
        break;
      case 1:
        ok = read_list_of(sub, d.documents, &read_lib_doc, name, sk);
        break;
      case 2:
        ok = read_list_of(sub, d.flashcards, &read_lib_artifact, name, sk);
        break;
      case 3:
        ok = read_list_of(sub, d.quizzes, &read_lib_artifact, name, sk);
        break;
      case 4:
        ok = read_list_of(sub, d.podcasts, &read_lib_artifact, name, sk);
        break;
      case 5:
        ok = read_list_of(sub, d.videos, &read_lib_artifact, name, sk);
        break;
      case 6:
        ok = read_list_of(sub, d.anim_videos, &read_lib_artifact, name, sk);
        break;
      case 7:
        ok = read_list_of(sub, d.references, &read_lib_artifact, name, sk);
        break;
      case 8:
        ok = read_list_of(sub, d.material_notes, &read_lib_material_note, name, sk);
        break;
      case 9:
        ok = read_list_of(sub, d.card_progress, &read_lib_card_progress, name, sk);
        break;
      default:
        ok = read_list_of(sub, d.quiz_scores, &read_lib_quiz_score, name, sk);
        break;
    }
    // Only the message is taken from `sub`: its positions count from the start of the saved text,
    // not of the body, so the end of the object stands in for them.
    if (!ok) return r.fail_at(sub.error()->message, end_line, end_column);
  }
  return true;
}
}  // namespace

Result<Snapshot> parse_snapshot(std::string_view body) { return decode_text(body, &read_snapshot); }

Result<LibDelta> parse_lib_delta(std::string_view body) {
  return decode_text(body, &read_lib_delta);
}

// If the second of three modules has a number as its title, the result holds two modules and
// `skipped` one entry with the list "modules", that module's id and the reason. Broken JSON, a bad
// scalar or a bad tombstone still fails the call, and after a failure `skipped` may hold entries
// from lists already read.
Result<LibDelta> parse_lib_delta_skipping_bad_records(std::string_view body,
                                                      std::vector<SkippedRecord>& skipped) {
  skipped.clear();
  RecordReader r(body);
  LibDelta out;
  // finish() also refuses text left over after the object.
  if (!read_lib_delta_impl(r, out, &skipped) || !r.finish()) return Err(r.error()->text());
  return out;
}

}  // namespace orvanta::library
