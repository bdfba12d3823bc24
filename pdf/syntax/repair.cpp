#include "pdf/syntax/repair.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "pdf/syntax/document.h"
#include "pdf/syntax/filter.h"

namespace folaria::syntax {

std::optional<PdfObjStmOpen> objstm_open(const PdfDict& dict, std::shared_ptr<Bytes> data,
                                         const PdfObjectContext& ctx) {
  auto n = pdf_dict_get_u64(dict, "N");
  if (!n) return std::nullopt;
  auto first = pdf_dict_get_u64(dict, "First");
  if (!first) return std::nullopt;
  auto t = objstm_read_offsets(*n, *first, *data);
  if (!t) return std::nullopt;
  PdfObjStmOpen o;
  o.ctx = ctx;
  if (o.ctx.is_shared()) o.ctx.make_private().in_objstm = true;
  o.data = std::move(data);
  o.table = std::make_shared<const ObjStmOffsets>(std::move(*t));
  return o;
}

namespace {
struct OracleScope {
  StringOracle oracle;
  StringOracle* prev;
  EndstreamMemo memo;
  explicit OracleScope(ByteView file) : oracle(file), prev(current_string_oracle()) {
    set_string_oracle(&oracle);
    set_scan_endstream_memo(&memo, file.data());
  }
  ~OracleScope() {
    set_string_oracle(prev);
    set_scan_endstream_memo(nullptr, nullptr);
  }
};

std::optional<PdfObjStmOpen> open_objstm_stream(const PdfStream& s, const PdfObjectContext& ctx) {
  RawData raw = pdf_stream_raw_data(s);
  StreamDecodeResult d = filter_decode_chain(*s.dict, raw.view, ImageDecodeHint{}, kNoLimit);
  if (!d.ok()) return std::nullopt;
  auto data = std::make_shared<Bytes>(d.take());
  return objstm_open(*s.dict, std::move(data), ctx);
}

bool has_pages(const PdfDict& d) { return d.contains("Pages"); }

bool candidate_qualifies(ByteView file, const PdfDict& trailer, const XrefIndexMap& index,
                         const PdfObjectContext& ctx) {
  auto root = pdf_dict_get_dict_or_ref(trailer, "Root");
  if (!root) return false;
  if (root->index() == 1) return has_pages(*std::get<1>(*root));
  PdfObjRef ref = std::get<0>(*root);
  auto it = index.find(ref);
  if (it == index.end()) return false;
  const PdfXrefEntry e = it->second;
  if (e.kind == PdfXrefEntry::InFile) {
    if (e.offset >= file.size()) return false;
    PdfReader r(file, static_cast<size_t>(e.offset));
    auto d = pdf_parse_indirect_dict(r, ctx);
    return d && has_pages(*d->first);
  }
  auto se = index.find(PdfObjRef{e.stm, 0});
  if (se == index.end() || se->second.kind != PdfXrefEntry::InFile ||
      se->second.offset >= file.size())
    return false;
  PdfReader r(file, static_cast<size_t>(se->second.offset));
  auto st = pdf_parse_indirect_stream(r, ctx);
  if (!st) return false;
  auto o = open_objstm_stream(st->first, ctx);
  if (!o || e.index >= o->table->members.size()) return false;
  uint64_t off = o->table->members[e.index].second;
  if (off > o->data->size()) return false;
  PdfReader m(o->data->data(), o->data->size(), static_cast<size_t>(off));
  pdf_skip_ws_and_comments(m);
  auto d = pdf_parse_dict(m, o->ctx);
  return d && has_pages(**d);
}
// What one pass over the file finds.
struct ScanPass {
  XrefIndexMap index;
  std::unordered_set<uint32_t> alias;  // generation-0 entries that stand for a later generation
  std::vector<DictRef> trailers;
  std::optional<PdfObjRef> last_header;
  std::optional<PdfObjRef> catalog;
  bool catalog_seen = false;
  DictRef encrypt_holder;
  std::optional<PdfObjRef> encrypt_dict;
  size_t walk_blocked_until = 0;
};

// "N G obj" at p with a value after it: indexed, and p moves past the header. False when p does
// not start one.
bool take_object_header(ByteView file, size_t& p, PdfObjectContext& ctx, ScanPass& s) {
  PdfReader r(file, p);
  auto h = pdf_read_obj_header_lenient(r);
  if (!h) return false;
  PdfReader v = r;
  pdf_skip_ws_and_comments(v);
  size_t vs = v.pos;
  if (!skip_value(v, false) || v.pos == vs) {
    p = r.pos;
    return true;
  }
  xref_index_insert(s.index, *h, PdfXrefEntry::at(p));
  if (h->gen == 0) {
    s.alias.erase(h->num);
  } else {
    auto z = s.index.find(PdfObjRef{h->num, 0});
    if (z == s.index.end() || s.alias.count(h->num)) {
      xref_index_insert(s.index, PdfObjRef{h->num, 0}, PdfXrefEntry::at(p));
      s.alias.insert(h->num);
    }
  }
  if (ctx.is_shared()) ctx.make_private().current = *h;
  s.last_header = *h;
  p = r.pos;
  return true;
}

// The keys of a dictionary that the scan looks for.
struct DictKeys {
  bool root = false, type = false, encrypt = false;
  int crypt_keys = 0;  // /Filter, /O and /U
};

// Walks the dictionary that opens at p ("<<") key by key; none when it does not close, r then
// holding how far the walk read.
std::optional<DictKeys> walk_dict_keys(PdfReader& r) {
  DictKeys k;
  while (true) {
    pdf_skip_ws_and_comments(r);
    if (r.at_end()) return std::nullopt;
    if (r.starts_with(">>")) {
      r.pos += 2;
      return k;
    }
    if (r.data[r.pos] == '/') {
      size_t s = ++r.pos;
      bool hash = false;
      while (r.pos < r.len && is_regular(r.data[r.pos])) {
        hash |= r.data[r.pos] == '#';
        ++r.pos;
      }
      std::string key;
      if (hash) {
        if (auto dn = pdf_decode_name(r.slice(s, r.pos))) key = std::string(dn->text());
      } else {
        key = std::string(as_text(r.slice(s, r.pos)));
      }
      if (key == "Root") k.root = true;
      if (key == "Type") k.type = true;
      if (key == "Encrypt") k.encrypt = true;
      if (key == "Filter" || key == "O" || key == "U") ++k.crypt_keys;
      pdf_skip_ws_and_comments(r);
      if (!skip_value(r, false)) return std::nullopt;
    } else {
      size_t s = r.pos;
      auto o = pdf_parse_object(r, PdfObjectContext::detached(false));
      if (!o || r.pos == s) return std::nullopt;
    }
  }
}

// The members of the object stream at p, indexed where no object in the file stands for them;
// a catalogue among them is found too, so that a file whose cross-reference stream is lost still
// opens.
void take_object_stream(ByteView file, size_t p, const PdfObjectContext& ctx, ScanPass& s) {
  PdfReader sr(file, p);
  auto st = pdf_parse_stream(sr, ctx);
  if (!st) return;
  auto o = open_objstm_stream(*st, ctx);
  if (!o) return;
  uint32_t s_num = s.last_header->num;
  const auto& mem = o->table->members;
  s.index.reserve(s.index.size() + mem.size());
  for (size_t i = 0; i < mem.size(); ++i) {
    PdfObjRef id{mem[i].first, 0};
    auto it = s.index.find(id);
    if (it == s.index.end() || it->second.kind == PdfXrefEntry::InObjStm)
      xref_index_insert(s.index, id, PdfXrefEntry::member(s_num, i));
    const size_t ms = static_cast<size_t>(std::min<uint64_t>(mem[i].second, o->data->size()));
    const size_t me = i + 1 < mem.size()
                          ? static_cast<size_t>(std::min<uint64_t>(
                                std::max(mem[i + 1].second, mem[i].second), o->data->size()))
                          : o->data->size();
    ByteView span(o->data->data() + ms, me - ms);
    PdfReader mr(o->data->data(), o->data->size(), ms);
    pdf_skip_ws_and_comments(mr);
    if (find_bytes(span, "Catalog") != std::string_view::npos && mr.starts_with("<<")) {
      if (auto md = pdf_parse_dict(mr, o->ctx); md && pdf_dict_name_is(**md, "Type", "Catalog")) {
        s.catalog = id;
        s.catalog_seen = true;
      }
    }
  }
}

// The dictionary that opens at p: a trailer, the catalogue, an encryption dictionary or an
// object stream is noted. p moves past it, or one byte where it does not close.
void take_dictionary(ByteView file, size_t& p, const PdfObjectContext& ctx, ScanPass& s) {
  PdfReader r(file, p + 2);
  std::optional<DictKeys> k = walk_dict_keys(r);
  if (!k) {
    s.walk_blocked_until = std::max<size_t>({s.walk_blocked_until, r.hw, r.pos});
    ++p;
    return;
  }
  const size_t end = r.pos;
  if (k->crypt_keys == 3 && s.last_header) {
    // An encryption dictionary: kept so that a rebuild without trailer still decrypts.
    PdfReader er(file, p);
    if (auto d = pdf_parse_dict(er, PdfObjectContext::detached(false));
        d && pdf_dict_name_is(**d, "Filter", "Standard"))
      s.encrypt_dict = s.last_header;
  }
  if (k->root || k->type || k->encrypt) {
    PdfReader dr(file, p);
    if (auto d = pdf_parse_dict(dr, ctx)) {
      const PdfDict& dict = **d;
      if (k->root && dict.contains("Root")) s.trailers.push_back(*d);
      if (k->encrypt && dict.contains("Encrypt")) s.encrypt_holder = *d;
      if (k->type && pdf_dict_name_is(dict, "Type", "Catalog")) {
        s.catalog = s.last_header;
        s.catalog_seen = true;
      }
      if (k->type && s.last_header && pdf_dict_name_is(dict, "Type", "ObjStm"))
        take_object_stream(file, p, ctx, s);
    }
  }
  p = end;
}

// One pass over the whole file; ctx follows the object headers met, as a parse inside them would.
ScanPass scan_pass(ByteView file, PdfObjectContext& ctx) {
  ScanPass s;
  const size_t n = file.size();
  size_t p = 0;
  while (p < n) {
    uint8_t c = file[p];
    if (is_digit(c) && take_object_header(file, p, ctx, s)) continue;
    if (c == '<' && p + 1 < n && file[p + 1] == '<' && p >= s.walk_blocked_until) {
      take_dictionary(file, p, ctx, s);
      continue;
    }
    // Past one whitespace byte, or the run of other bytes that starts here.
    if (p < n && is_ws(file[p])) {
      ++p;
      continue;
    }
    while (p < n && !is_ws(file[p])) ++p;
  }
  return s;
}

// The last trailer whose /Root names a dictionary with /Pages; none when no trailer does.
DictRef chosen_trailer(ByteView file, const ScanPass& s, const PdfObjectContext& ctx) {
  DictRef chosen;
  for (const auto& t : s.trailers)
    if (candidate_qualifies(file, *t, s.index, ctx)) chosen = t;
  return chosen;
}

// The dictionary that holds /Encrypt for a file rebuilt without a trailer, as bytes.
Bytes encrypt_holder_bytes(const ScanPass& s) {
  Bytes holder;
  if (s.encrypt_holder) {
    holder.assign(s.encrypt_holder->bytes, s.encrypt_holder->bytes + s.encrypt_holder->len);
  } else if (s.encrypt_dict) {
    std::string h = "<< /Encrypt " + std::to_string(s.encrypt_dict->num) + " " +
                    std::to_string(s.encrypt_dict->gen) + " R >>";
    holder.assign(h.begin(), h.end());
  }
  return holder;
}

// The handle an encrypted file's second pass reads with: set up from the chosen trailer, or from
// the dictionary that holds /Encrypt (`holder`) when no trailer was chosen; none for a file that
// is not encrypted or whose handler does not set up.
PdfXrefHandle second_pass_handle(ByteView file, const XrefScanResult& res, const DictRef& chosen,
                                 ByteView holder, ByteView password) {
  if (chosen ? !chosen->contains("Encrypt") : holder.empty()) return nullptr;
  std::shared_ptr<FileBytes> borrowed = FileBytes::borrow(file);
  if (chosen) return pdf_document_setup(borrowed, res.index, res.trailer, true, password).xref;
  auto x = std::make_shared<PdfXref>();
  x->file = std::move(borrowed);
  x->index = res.index;
  x->repaired = true;
  x->password = SecretBytes(password);
  PdfReader hr(holder);
  auto hd = pdf_parse_dict(hr, pdf_parse_context_new(x));
  if (!hd) return nullptr;
  PdfSecuritySetup sec = pdf_security_setup(**hd, password);
  if (sec.error || !sec.handler) return nullptr;
  x->crypt = sec.handler;
  return x;
}

// The second pass, with the handler of an encrypted file: its object streams can only be read
// so, and a catalogue stored in them is found then (`chosen` gets the trailer it would choose).
ScanPass decrypting_pass(ByteView file, const PdfXrefHandle& x, DictRef* chosen) {
  OracleScope scope(file);
  PdfObjectContext ctx = pdf_parse_context_new(x);
  ScanPass s = scan_pass(file, ctx);
  if (chosen) *chosen = chosen_trailer(file, s, ctx);
  return s;
}
}  // namespace

XrefScanResult xref_rebuild_by_scan(ByteView file, ByteView password) {
  XrefScanResult res;
  OracleScope scope(file);
  PdfObjectContext ctx = PdfObjectContext::detached(false);
  ScanPass first = scan_pass(file, ctx);
  DictRef chosen = chosen_trailer(file, first, ctx);
  res.index = std::move(first.index);
  Bytes holder;
  if (chosen) {
    res.trailer.kind = XrefTrailerSource::Dictionary;
    res.trailer.dict_bytes.assign(chosen->bytes, chosen->bytes + chosen->len);
  } else {
    holder = encrypt_holder_bytes(first);
  }
  if (PdfXrefHandle x = second_pass_handle(file, res, chosen, holder, password)) {
    DictRef second_chosen;
    ScanPass second = decrypting_pass(file, x, chosen ? nullptr : &second_chosen);
    res.index = std::move(second.index);
    if (!chosen && !second_chosen && second.catalog_seen && second.catalog) {
      first.catalog = second.catalog;
      first.catalog_seen = true;
    }
  }
  // No trailer: the catalogue the scan met stands for one.
  if (!chosen && first.catalog_seen && first.catalog) {
    res.trailer.kind = XrefTrailerSource::Catalog;
    res.trailer.catalog = *first.catalog;
    res.trailer.encrypt_holder = std::move(holder);
  }
  return res;
}

// ---- cross-reference sections ----

std::optional<size_t> xref_find_startxref(ByteView file) {
  size_t p = rfind_bytes(file, "startxref");
  if (p == std::string_view::npos) return std::nullopt;
  return p;
}

namespace {
std::optional<std::pair<uint32_t, uint32_t>> read_subsection_header(PdfReader& r) {
  size_t s = r.pos;
  skip_ws_only(r);
  auto a = pdf_read_number_u32(r);
  if (a) {
    skip_ws_only(r);
    auto b = pdf_read_number_u32(r);
    if (b) {
      skip_ws_only(r);
      return std::make_pair(*a, *b);
    }
  }
  r.pos = s;
  return std::nullopt;
}

// /Prev of a section: none when absent, unreadable or negative.
std::optional<uint64_t> trailer_prev(ByteView file, const PdfDict& d, const XrefIndexMap& own) {
  auto m = dict_get_or_ref<ReadI32>(d, "Prev");
  if (!m) return std::nullopt;
  if (m->index() == 1) {
    int32_t v = std::get<1>(*m);
    if (v < 0) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  PdfObjRef ref = std::get<0>(*m);
  if (auto v = resolve_chain<ReadI32>(ref, d.ctx)) {
    if (*v < 0) return std::nullopt;
    return static_cast<uint64_t>(*v);
  }
  auto it = own.find(ref);
  if (it == own.end() || it->second.kind != PdfXrefEntry::InFile ||
      it->second.offset >= file.size())
    return std::nullopt;
  PdfReader r(file, static_cast<size_t>(it->second.offset));
  auto h = pdf_parse_obj_header(r);
  if (!h || !(*h == ref)) return std::nullopt;
  pdf_skip_ws_and_comments(r);
  auto v = pdf_read_number_i32(r);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

void merge_entries(XrefIndexMap& index, XrefIndexMap& own) {
  // The newest section is usually the only one: take its map whole instead of re-hashing it.
  if (index.empty()) {
    index.swap(own);
    return;
  }
  index.reserve(index.size() + (index.empty() ? own.size() : (own.size() + 1) / 2));
  for (const auto& [k, v] : own) index.assign(k, v);
}

// A big-endian field of w bytes into v; false for a width no field has or a value beyond 32 bits
// in an 8-byte field.
[[gnu::always_inline]] inline bool read_be(const uint8_t* p, uint32_t w, uint64_t& v) {
  v = 0;
  if (w == 0) return true;
  if (w == 5 || w == 6 || w == 7 || w > 8) return false;
  for (uint32_t i = 0; i < w; ++i) v = (v << 8) | p[i];
  return !(w == 8 && (v >> 32));
}

// The rows of a subsection of fields w0, w1 and w2 bytes wide (0 each: the widths are w's, read
// as the rows are), from pos on.
template <uint32_t W0, uint32_t W1, uint32_t W2>
bool subsection_rows(ByteView data, size_t& pos, uint32_t first, uint32_t count, const uint8_t w[3],
                     XrefIndexMap& own) {
  const uint32_t w0 = W0 ? W0 : w[0], w1 = W1 ? W1 : w[1], w2 = W2 ? W2 : w[2];
  const uint64_t width = uint64_t{w0} + w1 + w2;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* row = data.data() + pos;
    uint64_t type = 1;
    if (w0) {
      type = 0;
      for (uint32_t k = 0; k < w0; ++k) type = (type << 8) | row[k];
    }
    uint64_t num = uint64_t{first} + i;
    if (num >= (1ull << 31)) return false;
    if (type == 0) {
      pos += width;
      continue;
    }
    if (type != 1 && type != 2) return false;
    uint64_t f2, f3;
    if (!read_be(row + w0, w1, f2) || !read_be(row + w0 + w1, w2, f3)) return false;
    if (type == 1) {
      own.assign(PdfObjRef{static_cast<uint32_t>(num), static_cast<uint32_t>(f3)},
                 PdfXrefEntry::at(f2));
    } else {
      if (w1 == 0) return false;
      own.assign(PdfObjRef{static_cast<uint32_t>(num), 0},
                 PdfXrefEntry::member(static_cast<uint32_t>(f2), f3));
    }
    pos += width;
  }
  return true;
}

bool stream_subsection(ByteView data, size_t& pos, uint32_t first, uint32_t count,
                       const uint8_t w[3], XrefIndexMap& own) {
  uint64_t width = uint64_t{w[0]} + w[1] + w[2];
  if (width == 0) return false;
  if (width * count > data.size() - std::min(pos, data.size())) return false;
  own.reserve(own.size() + count);
  // The widths writers use, unrolled: the index of a large file is tens of thousands of rows.
  if (w[0] == 1 && w[2] >= 1 && w[2] <= 2) {
    const bool two = w[2] == 2;
    switch (w[1]) {
      case 2:
        return two ? subsection_rows<1, 2, 2>(data, pos, first, count, w, own)
                   : subsection_rows<1, 2, 1>(data, pos, first, count, w, own);
      case 3:
        return two ? subsection_rows<1, 3, 2>(data, pos, first, count, w, own)
                   : subsection_rows<1, 3, 1>(data, pos, first, count, w, own);
      case 4:
        return two ? subsection_rows<1, 4, 2>(data, pos, first, count, w, own)
                   : subsection_rows<1, 4, 1>(data, pos, first, count, w, own);
      default:
        break;
    }
  }
  return subsection_rows<0, 0, 0>(data, pos, first, count, w, own);
}

std::optional<std::array<uint8_t, 3>> read_u8_array3(const PdfDict& d, std::string_view key) {
  auto r = d.value_reader(key);
  if (!r || r->peek() != '[') return std::nullopt;
  auto a = pdf_parse_array(*r, d.ctx);
  if (!a) return std::nullopt;
  PdfReader e(a->bytes, a->len);
  std::array<uint8_t, 3> out{};
  for (int i = 0; i < 3; ++i) {
    pdf_skip_ws_and_comments(e);
    auto v = pdf_read_number_u8(e);
    if (!v) return std::nullopt;
    out[static_cast<size_t>(i)] = *v;
  }
  pdf_skip_ws_and_comments(e);
  if (!e.at_end()) return std::nullopt;
  return out;
}
}  // namespace

std::optional<XrefChainRead> xref_read_chain_at(ByteView file, size_t startxref) {
  PdfReader r(file, startxref + 9);
  pdf_skip_ws_and_comments(r);
  auto off = pdf_read_number_i32(r);
  if (!off || *off < 0) return std::nullopt;
  XrefChainRead out;
  std::set<uint64_t> visited;
  auto trailer = xref_read_section_chain(file, static_cast<uint64_t>(*off), out.index, visited);
  if (!trailer) return std::nullopt;
  out.trailer = std::move(*trailer);
  return out;
}

std::optional<Bytes> xref_read_section_chain(ByteView file, uint64_t offset, XrefIndexMap& index,
                                             std::set<uint64_t>& visited) {
  if (!visited.insert(offset).second) return std::nullopt;
  if (visited.size() > 256) return std::nullopt;
  if (offset >= file.size()) return std::nullopt;
  const PdfObjectContext detached = PdfObjectContext::detached(false);
  PdfReader r(file, static_cast<size_t>(offset));
  pdf_skip_ws_and_comments(r);
  XrefIndexMap own;
  PdfReader probe = r;
  if (pdf_parse_obj_header(probe)) {
    auto st = pdf_parse_indirect_stream(r, detached);
    if (!st) return std::nullopt;
    const PdfDict& d = *st->first.dict;
    auto size = pdf_dict_get_u32(d, "Size");
    if (!size) return std::nullopt;
    auto w = read_u8_array3(d, "W");
    if (!w || (*w)[0] > 8 || (*w)[1] > 8) return std::nullopt;
    RawData raw = pdf_stream_raw_data(st->first);
    StreamDecodeResult dec = filter_decode_chain(d, raw.view, ImageDecodeHint{}, kNoLimit);
    if (!dec.ok()) return std::nullopt;
    ByteView data = dec.bytes();
    size_t pos = 0;
    if (auto idx = pdf_dict_get_array(d, "Index")) {
      PdfReader ir(idx->bytes, idx->len);
      while (true) {
        pdf_skip_ws_and_comments(ir);
        auto a = pdf_read_number_u32(ir);
        if (!a) break;
        pdf_skip_ws_and_comments(ir);
        auto b = pdf_read_number_u32(ir);
        if (!b) break;
        if (!stream_subsection(data, pos, *a, *b, w->data(), own)) return std::nullopt;
      }
    } else if (!stream_subsection(data, pos, 0, *size, w->data(), own)) {
      return std::nullopt;
    }
    if (auto prev = trailer_prev(file, d, own)) {
      if (!xref_read_section_chain(file, *prev, index, visited)) return std::nullopt;
    }
    merge_entries(index, own);
    return Bytes(d.bytes, d.bytes + d.len);
  }
  // Classic table.
  if (!r.eat("xref")) return std::nullopt;
  skip_ws_only(r);
  const size_t rows_start = r.pos;
  while (auto h = read_subsection_header(r)) {
    uint64_t adv = uint64_t{h->second} * 20;
    if (adv > file.size() - r.pos) {
      r.pos = file.size();
      break;
    }
    r.pos += static_cast<size_t>(adv);
  }
  skip_ws_only(r);
  if (!r.eat("trailer")) return std::nullopt;
  skip_ws_only(r);
  auto trailer = pdf_parse_dict(r, detached);
  if (!trailer) return std::nullopt;
  PdfReader rows(file, rows_start);
  while (auto h = read_subsection_header(rows)) {
    if (uint64_t{h->first} + h->second > 0xFFFFFFFFull + 1) return std::nullopt;
    if (uint64_t{h->second} * 20 <= file.size() - std::min(rows.pos, file.size()))
      own.reserve(own.size() + h->second);
    for (uint32_t i = 0; i < h->second; ++i) {
      if (rows.pos + 20 > file.size()) return std::nullopt;
      const uint8_t* row = file.data() + rows.pos;
      uint64_t off = 0;
      for (int k = 0; k < 10; ++k) {
        if (!is_digit(row[k])) return std::nullopt;
        off = off * 10 + (row[k] - '0');
      }
      uint32_t gen = 0;
      for (int k = 11; k < 16; ++k) {
        if (!is_digit(row[k])) return std::nullopt;
        gen = gen * 10 + (row[k] - '0');
      }
      if (off >= (1ull << 32)) return std::nullopt;
      if (row[17] == 'n') own.assign(PdfObjRef{h->first + i, gen}, PdfXrefEntry::at(off));
      rows.pos += 20;
    }
  }
  const PdfDict& t = **trailer;
  if (auto prev = trailer_prev(file, t, own)) {
    if (!xref_read_section_chain(file, *prev, index, visited)) return std::nullopt;
  }
  if (auto xs = dict_get_or_ref<ReadI32>(t, "XRefStm"); xs && xs->index() == 1) {
    int32_t v = std::get<1>(*xs);
    if (v < 0) return std::nullopt;
    if (!xref_read_section_chain(file, static_cast<uint64_t>(v), index, visited))
      return std::nullopt;
  }
  merge_entries(index, own);
  return Bytes(t.bytes, t.bytes + t.len);
}

}  // namespace folaria::syntax
