#pragma once
// Opening a document from its bytes: header, chain, index check, security, catalog check, and the
// rebuild from object headers when the index leads nowhere. One warning per repair.
#include "pdf/cos/document.h"

namespace folaria::cos {

struct CosObjectHeader {
  uint64_t offset = 0;
  uint32_t number = 0;
  uint16_t generation = 0;
  uint64_t body_start = 0;
};

struct CosTrailerRank {
  int rank = 0;  // 1: /Root leads to a catalog-like dictionary; 0: to another dictionary
  uint64_t position = 0;
};

CosResult<CosDocument> cos_open_document(CosBuffer bytes, std::optional<std::string> password);
std::vector<CosObjectHeader> cos_scan_object_headers(CosByteView bytes);
std::optional<CosTrailerRank> cos_rank_trailer_candidate(const CosDocument& doc, uint64_t position,
                                                         const CosDictionary& candidate);
uint16_t cos_object_generation(const CosDocument& doc, uint32_t number);

}  // namespace folaria::cos
