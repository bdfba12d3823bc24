#pragma once
// The cross-reference chain from startxref through /Prev and /XRefStm: a lazy walk that keeps row
// positions, and an eager walk into one map when the lazy form cannot be trusted.
#include "pdf/cos/document.h"

namespace folaria::cos {

struct CosXrefChain {
  CosDictionary trailer;
  std::vector<CosXrefVisit> visited;  // oldest first
  CosXref xref;
  std::vector<CosXrefSuspect> suspects;
};

CosResult<CosXrefChain> cos_read_xref_chain(const CosDocument& doc,
                                            std::vector<std::string>& warnings);

// The keys a trailer handed out never holds.
void cos_clean_trailer(CosDictionary& d);

}  // namespace folaria::cos
