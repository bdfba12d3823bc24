#pragma once
// Course profiles: the text of every course and module that the matcher compares files with,
// from the local database and the service's concepts (kept under "auto_import.profiles" and
// fetched again after 12 hours).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::auto_import {

inline constexpr const char* kProfilesKey = "auto_import.profiles";
inline constexpr std::int64_t kProfilesFreshMs = 43200000;

struct ModuleIn {
  std::string title;
  std::optional<std::int64_t> week;
  std::optional<std::string> text;
};

struct CourseIn {
  std::string key;
  std::optional<std::string> code, title;
  std::vector<std::string> instructors, objectives;
  std::vector<ModuleIn> modules;
  std::optional<std::string> syllabusId;
};

struct CourseProfile {
  CourseIn course;
  std::string label;
  std::vector<std::pair<std::string, std::string>> module_ids;  // (id, title)
};

// One course's stored service part: objective texts, and concept text by module id.
struct ProfileEntry {
  std::vector<std::string> objectives;
  std::map<std::string, std::string> modules;
  bool operator==(const ProfileEntry&) const = default;
};
struct Profiles {
  std::int64_t fetched_ms = 0;
  std::map<std::string, ProfileEntry> courses;
};
// Anything unreadable is an empty record with fetched_ms 0.
Profiles decode_profiles(std::string_view text);
std::string encode_profiles(const Profiles& p);

std::vector<CourseProfile> auto_import_build_profiles();

struct DocCounts {
  std::map<std::string, std::uint32_t> term_counts;
  std::uint32_t document_count = 0;
};
struct IdfWeights {
  std::map<std::string, float> weights;
  float unseen_weight = 0;
};
IdfWeights auto_import_idf_weights(const DocCounts& counts);

}  // namespace orvanta::auto_import
