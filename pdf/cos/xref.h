#pragma once
// The cross-reference index: sections kept as row positions (lazy) or an ordered map (eager), the
// readers of one classic table or cross-reference stream, lookups, and the queries over the index.
#include <map>
#include <set>

#include "pdf/cos/parser.h"

namespace folaria::cos {

struct CosDocument;

enum class CosXrefEntryKind : uint8_t { Free = 0, InUse = 1, Compressed = 2 };

struct CosXrefEntry {
  CosXrefEntryKind kind = CosXrefEntryKind::Free;
  uint16_t generation = 0;
  uint32_t object_stream = 0;
  uint64_t value = 0;
};
bool cos_xref_entries_agree(const CosXrefEntry& a, const CosXrefEntry& b);

struct CosXrefSubsection {
  uint64_t row_base = 0;
  uint64_t row_width = 0;
  uint32_t first = 0;
  uint32_t count = 0;
};

struct CosXrefSection {
  std::vector<CosXrefSubsection> subsections;
  CosBuffer row_data;  // absent for a classic table
  uint64_t w0 = 0, w1 = 0, w2 = 0;
  uint64_t entry_count = 0;
  uint32_t max_number = 0;
  bool has_entries = false;
  bool renumbered_from_zero = false;
};

struct CosXrefRevision {
  CosXrefSection main;
  std::optional<CosXrefSection> hybrid;
};

using CosXrefMap = std::map<uint32_t, CosXrefEntry>;

struct CosXref {
  bool is_map = true;
  // Sections form, newest first.
  std::vector<CosXrefRevision> revisions;
  uint32_t max_number = 0;
  bool has_entries = false;
  // Map form.
  std::shared_ptr<const CosXrefMap> map = std::make_shared<const CosXrefMap>();
  std::shared_ptr<const std::vector<std::string>> notes =
      std::make_shared<const std::vector<std::string>>();
};

struct CosXrefSectionRead {
  CosXrefSection section;
  CosDictionary trailer;
  bool is_stream = false;
};
struct CosXrefTrailerRead {
  CosDictionary trailer;
  bool is_stream = false;
};

// None inside a successful result is a refusal: the section must be read eagerly.
CosResult<std::optional<CosXrefSectionRead>> cos_read_xref_section(const CosDocument& doc,
                                                                   uint64_t offset);
CosResult<CosXrefTrailerRead> cos_read_xref_section_into_map(const CosDocument& doc,
                                                             uint64_t offset, CosXrefMap& map,
                                                             std::vector<uint32_t>& suspects,
                                                             uint64_t& row_counter,
                                                             std::vector<std::string>& warnings);

std::optional<CosXrefEntry> cos_xref_section_entry(const CosXrefSection& s, uint32_t number,
                                                   CosByteView bytes);
std::optional<CosXrefEntry> cos_xref_lookup(const CosXref& x, uint32_t number, CosByteView bytes);
std::optional<uint16_t> cos_read_object_header(CosByteView bytes, uint32_t expected,
                                               uint64_t offset);

void cos_xref_section_numbers(const CosXrefSection& s, std::vector<uint32_t>& out);
std::vector<uint32_t> cos_in_use_object_numbers(const CosXref& x, CosByteView bytes);

// The numbers reported in one run of generation checks.
using CosReportedSet = std::set<uint32_t>;
bool cos_check_entry_generation(CosByteView bytes, uint64_t header_offset, uint32_t number,
                                const CosXrefEntry& entry, CosReportedSet& reported,
                                std::vector<std::string>& warnings);

}  // namespace folaria::cos
