#pragma once
// The object store: lazy loading through the index, object streams, the whole-file scan for
// objects whose offset is wrong, the cycle guard and reference budget of each call, and the caches.
// The functions without a CosCall are calls from outside: each makes a call state of its own.
#include "pdf/cos/document.h"

namespace folaria::cos {

inline constexpr size_t kCosMaxNestedLoads = 32;
inline constexpr uint32_t kCosReferenceBudget = 32;

CosResult<CosObjectRef> cos_load_object(const CosDocument& doc, uint32_t number);
CosResult<CosObjectRef> cos_load_object(const CosDocument& doc, uint32_t number, CosCall& call);
CosResult<CosObjectRef> cos_resolve_reference(const CosDocument& doc, uint32_t number,
                                              uint16_t generation);
// Follows references (at most 33 loads); failures read as Null. Never fails.
CosObjectRef cos_resolve_shared(const CosDocument& doc, const CosObject& object);
// cos_resolve_shared within the call's reference budget: a spent budget reads as Null.
CosObjectRef cos_resolve_budgeted(const CosDocument& doc, const CosObject& object, CosCall& call);
CosResult<CosObjectStreamRef> cos_load_object_stream(const CosDocument& doc, uint32_t number);
std::optional<CosIndirectObject> cos_scan_for_object(const CosDocument& doc, uint32_t number);
std::pair<bool, int64_t> cos_resolve_length(const CosDocument& doc, uint32_t number,
                                            uint16_t generation);
CosLengthResolver cos_length_resolver(const CosDocument& doc);
uint64_t cos_object_cost(const CosObject& object, const CosBuffer& bytes);
std::optional<uint64_t> cos_find_bytes(CosByteView data, CosByteView pattern, uint64_t from,
                                       uint64_t end);
CosObject cos_normalize_decode_parms(const CosDocument& doc, const CosObject& value,
                                     bool& depends_on_references);

// Enters a budgeted operation of the call for its lifetime.
class CosBudgetScope {
 public:
  explicit CosBudgetScope(CosCall& call);
  ~CosBudgetScope();
  CosBudgetScope(const CosBudgetScope&) = delete;
  CosBudgetScope& operator=(const CosBudgetScope&) = delete;

 private:
  CosCall& call_;
};

}  // namespace folaria::cos
