#pragma once
// Rebuilding the object index by scanning the whole file, and reading the cross-reference
// sections (classic tables, streams, /Prev and /XRefStm chains).
#include <set>

#include "pdf/syntax/xref.h"

namespace folaria::syntax {

struct XrefTrailerSource {
  enum Kind : uint8_t { None, Dictionary, Catalog };
  Kind kind = None;
  Bytes dict_bytes;         // Dictionary
  PdfObjRef catalog{0, 0};  // Catalog
  // With Catalog: the last dictionary with /Encrypt the scan met, so that an encrypted file
  // rebuilt without a trailer is still decrypted.
  Bytes encrypt_holder;
};

struct XrefScanResult {
  XrefIndexMap index;
  XrefTrailerSource trailer;
};

// The index found by scanning the whole file for objects, and what stands for its trailer. An
// encrypted file is scanned a second time with its handler, which alone reads its object streams.
XrefScanResult xref_rebuild_by_scan(ByteView file, ByteView password);

struct PdfObjStmOpen {
  PdfObjectContext ctx;  // in-object-stream flag set
  std::shared_ptr<Bytes> data;
  std::shared_ptr<const ObjStmOffsets> table;
};
std::optional<PdfObjStmOpen> objstm_open(const PdfDict& dict, std::shared_ptr<Bytes> data,
                                         const PdfObjectContext& ctx);

// Cross-reference reading.
std::optional<size_t> xref_find_startxref(ByteView file);
// Gives the newest section's dictionary bytes.
std::optional<Bytes> xref_read_section_chain(ByteView file, uint64_t offset, XrefIndexMap& index,
                                             std::set<uint64_t>& visited);
// The chain that the "startxref" keyword at `startxref` points to: its index and the newest
// section's dictionary bytes; none when the offset or a section of the chain does not read.
struct XrefChainRead {
  XrefIndexMap index;
  Bytes trailer;
};
std::optional<XrefChainRead> xref_read_chain_at(ByteView file, size_t startxref);

void set_scan_endstream_memo(EndstreamMemo* memo, const uint8_t* base);

}  // namespace folaria::syntax
