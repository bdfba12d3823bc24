#pragma once
// An open document of the object layer, its lock-protected caches and the per-thread state of the
// object store.
#include <exception>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "pdf/cos/xref.h"

namespace folaria::cos {

struct CosSecurityHandler;

// A value behind its own lock. The lock is poisoned when a holder leaves by an exception.
template <class T>
struct CosLocked {
  std::mutex mutex;
  bool poisoned = false;
  T value;
};

template <class T>
class CosLockHold {
 public:
  explicit CosLockHold(CosLocked<T>& l)
      : l_(l), lock_(l.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~CosLockHold() {
    if (std::uncaught_exceptions() > exceptions_) l_.poisoned = true;
  }
  CosLockHold(const CosLockHold&) = delete;
  CosLockHold& operator=(const CosLockHold&) = delete;
  bool poisoned() const { return l_.poisoned; }
  T& value() { return l_.value; }

 private:
  CosLocked<T>& l_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

struct CosObjectCacheEntry {
  CosResult<CosObjectRef> result = CosObjectRef();
  uint64_t cost = 0;
};
struct CosObjectCache {
  std::unordered_map<uint32_t, CosObjectCacheEntry> entries;
  uint64_t total_cost = 0;
};

struct CosObjectStreamEntry {
  bool valid = false;
  uint32_t number = 0;
  uint64_t offset = 0;
};
struct CosObjectStream {
  std::vector<CosObjectStreamEntry> table;
  uint64_t reserved_rows = 0;
  CosBuffer data;
};
using CosObjectStreamRef = std::shared_ptr<const CosObjectStream>;
struct CosObjectStreamCache {
  std::unordered_map<uint32_t, CosObjectStreamRef> entries;
};
using CosScanMissSet = std::unordered_set<uint32_t>;
// Objects found away from the offset their cross-reference entry gives: the entries were wrong.
using CosMisplacedSet = std::set<uint32_t>;

// Numbers of objects that are never decrypted (the /Encrypt and /ID objects); at most 64.
struct CosUnencryptedObjects {
  std::unordered_set<uint32_t> numbers;
};

struct CosXrefVisit {
  uint64_t offset = 0;
  bool is_stream = false;
  bool retried_relative_to_header = false;
};
struct CosXrefSuspect {
  uint64_t section_offset = 0;
  uint32_t number = 0;
};

using CosHeaderMap = std::map<uint32_t, std::pair<uint64_t, uint16_t>>;

inline constexpr uint64_t kCosDefaultDecodeLimit = 268435456;

// An object that a writer holds in memory in place of (or beside) the file's: its generation, and
// whether its number has been freed. Readers of the document take these over the cross-reference.
struct CosMemoryObject {
  uint16_t generation = 0;
  bool free = false;
};
using CosMemoryObjectTable = std::map<uint32_t, CosMemoryObject>;

struct CosDocument {
  CosDictionary trailer;
  std::string version;
  std::optional<uint32_t> encrypt_object;
  CosBuffer bytes;
  std::shared_ptr<CosEndstreamIndex> endstream_index = std::make_shared<CosEndstreamIndex>();
  std::shared_ptr<const CosXref> xref = std::make_shared<const CosXref>();
  std::shared_ptr<const std::vector<CosXrefVisit>> visited =
      std::make_shared<const std::vector<CosXrefVisit>>();
  std::shared_ptr<const std::vector<CosXrefSuspect>> suspects =
      std::make_shared<const std::vector<CosXrefSuspect>>();
  std::shared_ptr<const CosHeaderMap> header_map = std::make_shared<const CosHeaderMap>();
  std::shared_ptr<std::vector<std::string>> warnings = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<CosLocked<CosObjectCache>> object_cache =
      std::make_shared<CosLocked<CosObjectCache>>();
  std::shared_ptr<CosLocked<CosObjectStreamCache>> object_stream_cache =
      std::make_shared<CosLocked<CosObjectStreamCache>>();
  std::shared_ptr<const CosUnencryptedObjects> unencrypted_objects =
      std::make_shared<const CosUnencryptedObjects>();
  std::shared_ptr<CosLocked<CosScanMissSet>> scan_misses =
      std::make_shared<CosLocked<CosScanMissSet>>();
  std::shared_ptr<CosLocked<CosMisplacedSet>> misplaced =
      std::make_shared<CosLocked<CosMisplacedSet>>();
  uint64_t decode_limit = kCosDefaultDecodeLimit;
  uint64_t header_offset = 0;
  std::shared_ptr<const CosSecurityHandler> security;
  bool prev_link_missing = false;
  // Empty in a document just opened.
  CosMemoryObjectTable memory_objects;

  CosByteView file() const { return bytes ? cos_view(*bytes) : CosByteView(); }
};

struct CosLengthKey {
  uint32_t number;
  uint16_t generation;
  bool operator==(const CosLengthKey&) const = default;
};
struct CosLengthKeyHash {
  size_t operator()(const CosLengthKey& k) const {
    return std::hash<uint64_t>()((static_cast<uint64_t>(k.number) << 16) | k.generation);
  }
};

// The state of one call into the object store from outside it: the loads in progress (the cycle
// guard), the reference budget, the scans and the lengths resolved while loading. Each outside
// call makes its own and hands it to the calls it makes inside the store, so nothing of one call
// reaches another.
struct CosCall {
  std::vector<uint32_t> loading_stack;
  uint32_t budget_depth = 0;
  uint32_t budget_used = 0;
  uint32_t budget_skipped = 0;
  uint32_t scan_depth = 0;
  uint32_t scan_length_resolutions = 0;
  std::unordered_map<CosLengthKey, std::pair<bool, int64_t>, CosLengthKeyHash> length_memo;
};

}  // namespace folaria::cos
