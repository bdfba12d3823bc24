/*
 * Builds the course profiles in three stages: it collects usable courses and modules from the
 * database, gets each course's objectives and concepts from a stored record or the service, then
 * joins these with the documents' text. The stored record is JSON in the key-value store, written
 * by the encoder and read back by a strict reader that rejects the whole record on any deviation.
 * A rejected record has time 0, so it counts as stale and the next build fetches again. Term
 * weights are computed separately, from document counts alone.
 */
#include "app/auto_import/profiles.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "app/api/request_helpers.h"
#include "app/auto_import/records.h"
#include "app/core/paths.h"
#include "app/core/record_reader.h"
#include "app/db/db_queries.h"
#include "app/db/kv.h"

namespace orvanta::auto_import {
namespace {

// An entry is a positional pair, [objectives, {module id: text}], so it is read by hand instead of
// through a field table. Every failure returns false and so discards the whole record: [["o"]]
// stops at the missing second element.
bool read_entry(RecordReader& r, ProfileEntry& e) {
  if (r.peek() != RecordReader::Kind::Array) return r.fail_invalid_type("a tuple of size 2");
  if (!r.begin_array()) return false;
  if (!r.next_element()) return r.fail("invalid length 0, expected a tuple of size 2");
  if (!read_list(r, false, [&] {
        auto s = r.read_string();
        if (!s) return false;
        e.objectives.push_back(std::move(*s));
        return true;
      }))
    return false;
  if (!r.next_element()) return r.fail("invalid length 1, expected a tuple of size 2");
  if (r.peek() != RecordReader::Kind::Object) return r.fail_invalid_type("a map");
  if (!r.begin_object()) return false;
  std::string key;
  while (r.next_key(key)) {
    // A repeated key is an error; the later value does not silently win.
    if (e.modules.count(key)) return r.fail("duplicate key");
    auto s = r.read_string();
    if (!s) return false;
    e.modules[key] = std::move(*s);
  }
  // The loop ends on the closing brace and also on a read error, and only this check tells the two
  // apart.
  if (!r.ok()) return false;
  // This call also consumes the end of the array, so it is needed even when there is no third
  // element.
  if (r.next_element()) return r.fail("invalid length 3, expected a tuple of size 2");
  return r.ok();
}

// The callback in read_profiles gets the index into this table: 0 is fetched_ms and anything else
// is read as courses. Reordering or adding fields means changing those branches too.
constexpr FieldSpec kFields[] = {{"fetched_ms", true}, {"courses", true}};
constexpr RecordShape kShape{"struct Profiles", "", kFields, false};

bool read_profiles(RecordReader& r, Profiles& p) {
  return read_record(r, kShape,
                     [&](size_t i) {
                       if (i == 0) {
                         auto v = r.read_i64();
                         if (!v) return false;
                         p.fetched_ms = *v;
                         return true;
                       }
                       if (r.peek() != RecordReader::Kind::Object)
                         return r.fail_invalid_type("a map");
                       if (!r.begin_object()) return false;
                       std::string key;
                       while (r.next_key(key)) {
                         if (p.courses.count(key)) return r.fail("duplicate key");
                         ProfileEntry e;
                         if (!read_entry(r, e)) return false;
                         p.courses[key] = std::move(e);
                       }
                       return r.ok();
                     })
      .has_value();
}

bool is_blank(const std::string& s) { return trim_unicode_whitespace(s).empty(); }

// Compares the whole trimmed title, ignoring ASCII case: "  COURSE SYLLABUS " matches, "Course
// Syllabus 2" does not. The cast to unsigned char is needed because tolower is undefined for
// negative values, which UTF-8 bytes can give.
bool is_syllabus_title(const std::string& title) {
  std::string t = trim_unicode_whitespace(title);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "course syllabus";
}

// Unlike the record reader, this skips parts of the wrong shape and keeps the rest. Even a useless
// answer gives an empty entry, which is stored and counts as present, so the course isn't fetched
// again before the record expires.
ProfileEntry entry_from_answer(const Json& a) {
  ProfileEntry e;
  if (!a.is_object()) return e;
  if (auto o = a.find("objectives"); o != a.end() && o->is_array())
    for (const auto& x : *o)
      if (x.is_object())
        if (auto t = x.find("text"); t != x.end() && t->is_string())
          e.objectives.push_back(t->get<std::string>());
  if (auto m = a.find("modules"); m != a.end() && m->is_array()) {
    for (const auto& x : *m) {
      if (!x.is_object()) continue;
      auto id_it = x.find("moduleId");
      if (id_it == x.end()) continue;
      std::string id;
      // Database module ids are strings, so a numeric id such as 42 becomes "42" to be found
      // later. Any other type, null included, skips the module.
      if (id_it->is_string())
        id = id_it->get<std::string>();
      else if (id_it->is_number())
        id = id_it->dump();
      else
        continue;
      auto c = x.find("concepts");
      if (c == x.end() || !c->is_array()) continue;
      std::vector<std::string> parts;
      for (const auto& item : *c) {
        if (!item.is_object()) continue;
        for (const char* k : {"name", "description", "objective"})
          if (auto v = item.find(k); v != item.end() && v->is_string())
            parts.push_back(v->get<std::string>());
      }
      // With no text there is no entry, so the module's text can stay absent instead of empty.
      if (parts.empty()) continue;
      std::string joined;
      // Parts run in the order name, description, objective for each concept: {Limits, Approach}
      // and {Derivatives, Differentiate} become "Limits. Approach. Derivatives. Differentiate".
      for (size_t i = 0; i < parts.size(); ++i) joined += (i ? ". " : "") + parts[i];
      e.modules[id] = joined;
    }
  }
  return e;
}

}  // namespace

Profiles decode_profiles(std::string_view text) {
  auto p = decode_text<Profiles>(text, &read_profiles);
  return p ? std::move(*p) : Profiles{};
}

// The output must keep the shape that read_profiles and read_entry accept. The maps iterate in key
// order, so equal profiles give equal text.
std::string encode_profiles(const Profiles& p) {
  OrderedJson courses = OrderedJson::object();
  for (const auto& [id, e] : p.courses) {
    OrderedJson mods = OrderedJson::object();
    for (const auto& [m, t] : e.modules) mods[m] = t;
    courses[id] = OrderedJson::array({OrderedJson(e.objectives), std::move(mods)});
  }
  OrderedJson o;
  o["fetched_ms"] = p.fetched_ms;
  o["courses"] = std::move(courses);
  return o.dump();
}

std::vector<CourseProfile> auto_import_build_profiles() {
  // A. The local courses with at least one usable module.
  auto courses = db_list_courses();
  // A failed listing returns before the stored record is read or replaced.
  if (!courses || !courses->is_array()) return {};
  std::vector<CourseProfile> out;
  // Runs parallel to out: both are appended only after the last check that can skip a course, so
  // one index serves both.
  std::vector<std::string> descriptions;
  for (const auto& c : *courses) {
    if (!c.is_object()) continue;
    auto id = c.find("id");
    if (id == c.end() || !id->is_string()) continue;
    CourseProfile p;
    p.course.key = id->get<std::string>();
    auto mods = db_list_course_modules(p.course.key);
    if (mods && mods->is_array()) {
      for (const auto& m : *mods) {
        if (!m.is_object()) continue;
        auto mid = m.find("id");
        auto mt = m.find("title");
        if (mid == m.end() || mt == m.end() || !mid->is_string() || !mt->is_string()) continue;
        // Syllabus modules are left out, and a course with nothing else is dropped below and never
        // fetched.
        if (is_syllabus_title(mt->get<std::string>())) continue;
        p.module_ids.emplace_back(mid->get<std::string>(), mt->get<std::string>());
      }
    }
    if (p.module_ids.empty()) continue;
    // An empty code counts as no code, which keeps the separator out of the label.
    if (auto code = c.find("code");
        code != c.end() && code->is_string() && !code->get<std::string>().empty())
      p.course.code = code->get<std::string>();
    if (auto title = c.find("title"); title != c.end() && title->is_string())
      p.course.title = title->get<std::string>();
    const std::string title_text = p.course.title.value_or("");
    if (p.course.code && !title_text.empty())
      p.label = *p.course.code + " \xC2\xB7 " + title_text;
    else if (p.course.code)
      p.label = *p.course.code;
    else
      p.label = title_text;
    if (auto ins = c.find("instructors"); ins != c.end() && ins->is_array())
      for (const auto& x : *ins)
        if (x.is_string()) p.course.instructors.push_back(x.get<std::string>());
    std::string description;
    if (auto d = c.find("description"); d != c.end() && d->is_string())
      description = d->get<std::string>();
    descriptions.push_back(std::move(description));
    // One module for each id, in the same order; the assembly below relies on the shared index.
    for (const auto& [mid, mt] : p.module_ids)
      p.course.modules.push_back({mt, std::nullopt, std::nullopt});
    out.push_back(std::move(p));
  }

  // B. The service part, reused while fresh and complete.
  Profiles stored;
  // A read failure or a missing value leaves the record empty with time 0, which leads to a fetch.
  if (auto v = kv_get(kProfilesKey); v && *v) stored = decode_profiles(**v);
  std::int64_t now = now_ms();
  bool complete = true;
  // A single kept course without an entry makes the record incomplete, so a new course doesn't
  // wait for the record to expire.
  for (const auto& p : out) complete = complete && stored.courses.count(p.course.key) > 0;
  const Profiles* use = &stored;
  // Declared outside the block because the pointer above may refer to it until the function
  // returns.
  Profiles fresh;
  // The comparison is strict, so a record exactly 12 hours old is fetched again.
  if (!(now - stored.fetched_ms < kProfilesFreshMs && complete)) {
    // Starts from an empty record, so entries of courses no longer kept disappear. The time is set
    // even if calls fail: a course with an old entry keeps it for another 12 hours, while one
    // without stays missing and triggers a fetch at the next build.
    fresh.fetched_ms = now_ms();
    for (const auto& p : out) {
      auto a = api_call_json(HttpMethod::Get,
                             "/courses/" + percent_encode_component(p.course.key) + "/concepts",
                             std::nullopt, true);
      if (!a) {
        if (auto old = stored.courses.find(p.course.key); old != stored.courses.end())
          fresh.courses[p.course.key] = old->second;
        continue;
      }
      fresh.courses[p.course.key] = entry_from_answer(*a);
    }
    (void)kv_put(kProfilesKey, encode_profiles(fresh));
    // The new data is used even if storing it failed.
    use = &fresh;
  }

  // C and D. Assembly with the document text of each module.
  for (size_t ci = 0; ci < out.size(); ++ci) {
    auto& p = out[ci];
    ProfileEntry entry;
    if (auto it = use->courses.find(p.course.key); it != use->courses.end()) entry = it->second;
    p.course.objectives = entry.objectives;
    // The local description follows the service's objectives; a blank one is left out.
    if (!is_blank(descriptions[ci])) p.course.objectives.push_back(descriptions[ci]);
    for (size_t i = 0; i < p.module_ids.size(); ++i) {
      std::string text;
      if (auto it = entry.modules.find(p.module_ids[i].first); it != entry.modules.end())
        text = it->second;
      // Document text is read on every build and isn't part of the stored record, so new documents
      // show up while the record is still fresh. It follows the concepts after a newline, and that
      // newline is there even without concepts.
      std::string docs = db_auto_import_module_text(p.module_ids[i].first);
      if (!docs.empty()) text += "\n" + docs;
      if (!is_blank(text)) p.course.modules[i].text = std::move(text);
    }
  }
  return out;
}

// A term's weight is ln(n / count): in 2 of 8 documents it is ln 4, about 1.386, and in all 8 it
// is 0. An unseen term gets ln(n + 1), here ln 9, more than a term seen once. Zero documents count
// as one, which makes the unseen weight ln 2; with n at 0 it would be ln 1 = 0 and unseen terms
// would count for nothing.
IdfWeights auto_import_idf_weights(const DocCounts& counts) {
  IdfWeights w;
  float n = static_cast<float>(counts.document_count == 0 ? 1u : counts.document_count);
  for (const auto& [term, count] : counts.term_counts)
    w.weights[term] = std::log(n / static_cast<float>(count));
  w.unseen_weight = std::log(n + 1.0f);
  return w;
}

}  // namespace orvanta::auto_import
