#include "pdf/cos/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "pdf/cos/filters.h"
#include "pdf/cos/security.h"

namespace folaria::cos {

namespace {

constexpr size_t kObjectCacheEntries = 1024;
constexpr uint64_t kCacheCost = 33554432;
constexpr size_t kStreamCacheEntries = 256;
constexpr uint32_t kMaxObjStmRows = 1000000;
constexpr uint32_t kScanLengthResolutions = 32;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint32_t sat_inc(uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

CosObjectRef shared_null() { return std::make_shared<const CosObject>(); }

bool skips_decryption(const CosDocument& doc, uint32_t number) {
  return !doc.security || (doc.encrypt_object && *doc.encrypt_object == number) ||
         doc.unencrypted_objects->numbers.count(number);
}

CosObject decrypt_found(const CosDocument& doc, CosIndirectObject&& found, CosCall& call) {
  if (skips_decryption(doc, found.number)) return std::move(found.object);
  return cos_decrypt_object(doc, *doc.security, found.object, found.number, found.generation, call);
}

struct LoadingScope {
  LoadingScope(CosCall& c, uint32_t n) : call(c) { call.loading_stack.push_back(n); }
  ~LoadingScope() {
    call.loading_stack.pop_back();
    if (call.loading_stack.empty()) call.length_memo.clear();
  }
  CosCall& call;
};

CosResult<CosObjectRef> resolve_reference(const CosDocument& doc, uint32_t n, uint16_t g,
                                          CosCall& call);
CosObjectRef resolve_shared(const CosDocument& doc, const CosObject& object, CosCall& call);
CosResult<CosObjectStreamRef> load_object_stream(const CosDocument& doc, uint32_t s, CosCall& call);
std::optional<CosIndirectObject> scan_for_object(const CosDocument& doc, uint32_t n, CosCall& call);
std::pair<bool, int64_t> resolve_length(const CosDocument& doc, uint32_t n, uint16_t g,
                                        CosCall& call);
CosObject normalize_decode_parms(const CosDocument& doc, const CosObject& value, bool& flag,
                                 CosCall& call);

CosLengthResolver length_resolver(const CosDocument& doc, CosCall& call) {
  return [&doc, &call](uint32_t n, uint16_t g) -> std::optional<int64_t> {
    auto [ok, v] = resolve_length(doc, n, g, call);
    if (!ok) return std::nullopt;
    return v;
  };
}

CosResult<CosObject> read_in_use(const CosDocument& doc, uint32_t n, uint64_t offset,
                                 CosCall& call) {
  CosByteView bytes = doc.file();
  const CosLengthResolver resolver = length_resolver(doc, call);
  // An object too deeply nested to read is not missing: that is said, whatever the search finds.
  std::optional<CosError> too_deep;
  auto attempt = [&](uint64_t at) -> std::optional<CosIndirectObject> {
    auto r = cos_read_indirect_object(bytes, &doc.bytes, at, resolver, doc.endstream_index.get());
    if (!r && !too_deep && r.error().kind == CosErrorKind::Syntax &&
        r.error().message == kCosNestingLimitText)
      too_deep = r.error();
    if (!r || r->number != n) return std::nullopt;
    return std::move(*r);
  };
  std::optional<CosIndirectObject> found = attempt(offset);
  if (!found && doc.header_offset != 0) found = attempt(sat_add(offset, doc.header_offset));
  const bool at_entry = found.has_value();
  if (!found) {
    auto it = doc.header_map->find(n);
    if (it != doc.header_map->end()) found = attempt(it->second.first);
  }
  if (!found && !too_deep) found = scan_for_object(doc, n, call);
  if (!found) return too_deep ? *too_deep : CosError::missing(n);
  if (!at_entry) {
    CosLockHold hold(*doc.misplaced);
    if (!hold.poisoned()) hold.value().insert(n);
  }
  return decrypt_found(doc, std::move(*found), call);
}

CosResult<CosObject> read_compressed(const CosDocument& doc, uint32_t n, uint32_t s, uint64_t i,
                                     CosCall& call) {
  auto os = load_object_stream(doc, s, call);
  if (!os) return os.error();
  const auto& table = (*os)->table;
  const CosObjectStreamEntry* row = nullptr;
  if (i < table.size() && table[i].valid && table[i].number == n) {
    row = &table[i];
  } else {
    for (const auto& e : table)
      if (e.valid && e.number == n) {
        row = &e;
        break;
      }
  }
  if (!row) return CosError::missing(n);
  const CosBytes& data = *(*os)->data;
  CosParser p{cos_view(data), std::min<uint64_t>(row->offset, data.size()), 0};
  return cos_parse_object(p, 0);
}

void evict_objects(CosObjectCache& c, uint32_t keep) {
  if (c.entries.size() <= kObjectCacheEntries && c.total_cost <= kCacheCost) return;
  auto it = c.entries.find(keep);
  if (it == c.entries.end()) {
    c.entries.clear();
    c.total_cost = 0;
    return;
  }
  CosObjectCacheEntry kept = std::move(it->second);
  c.entries.clear();
  c.total_cost = kept.cost;
  c.entries.emplace(keep, std::move(kept));
}

uint64_t cost_at(const CosObject& o, const CosBuffer& bytes, uint32_t depth);

uint64_t dict_cost(const CosDictionary& d, const CosBuffer& bytes, uint32_t depth) {
  uint64_t c = 56;
  for (const auto& e : d.entries)
    c = sat_add(c, sat_add(e.key.size() + 96, cost_at(e.value, bytes, depth + 1)));
  return c;
}

uint64_t cost_at(const CosObject& o, const CosBuffer& bytes, uint32_t depth) {
  if (depth > 256) return UINT64_MAX;
  switch (o.kind()) {
    case CosKind::String:
      return 56 + o.as_string()->bytes.size();
    case CosKind::Name:
      return 56 + o.as_name()->bytes.size();
    case CosKind::Array: {
      uint64_t c = 56;
      for (const auto& e : *o.as_array()) c = sat_add(c, cost_at(e, bytes, depth + 1));
      return c;
    }
    case CosKind::Dictionary:
      return dict_cost(*o.as_dict(), bytes, depth);
    case CosKind::Stream: {
      const CosStream& s = *o.as_stream();
      uint64_t c = 56;
      if (s.buffer && s.buffer != bytes && s.start <= s.end && s.end <= s.buffer->size())
        c = sat_add(c, s.end - s.start);
      return sat_add(c, dict_cost(s.dictionary, bytes, depth) - 56);
    }
    default:
      return 56;
  }
}

// English letter frequency: the rarer a byte in text, the better an anchor for a search.
int byte_rank(uint8_t c) {
  static constexpr std::string_view kOrder = "etaoinsrhldcumfpgwybvkxjqz";
  if (c == ' ') return 0;
  auto p = kOrder.find(static_cast<char>(c));
  return p == std::string_view::npos ? 27 : static_cast<int>(p) + 1;
}

}  // namespace

CosBudgetScope::CosBudgetScope(CosCall& call) : call_(call) {
  if (call_.budget_depth == 0) {
    call_.budget_used = 0;
    call_.budget_skipped = 0;
  }
  call_.budget_depth = sat_inc(call_.budget_depth);
}
CosBudgetScope::~CosBudgetScope() {
  if (call_.budget_depth > 0) --call_.budget_depth;
}

CosResult<CosObjectRef> cos_load_object(const CosDocument& doc, uint32_t n) {
  CosCall call;
  return cos_load_object(doc, n, call);
}

CosResult<CosObjectRef> cos_load_object(const CosDocument& doc, uint32_t n, CosCall& call) {
  {
    CosLockHold hold(*doc.object_cache);
    if (hold.poisoned()) return CosError::simple(CosErrorKind::LockPoisoned);
    auto it = hold.value().entries.find(n);
    if (it != hold.value().entries.end()) return it->second.result;
  }
  if (call.loading_stack.size() >= kCosMaxNestedLoads ||
      std::find(call.loading_stack.begin(), call.loading_stack.end(), n) !=
          call.loading_stack.end())
    return CosError::syntax(fmt::format("reference cycle while loading object {}", n), 0);
  LoadingScope loading(call, n);
  CosBudgetScope budget(call);
  CosResult<CosObjectRef> result = shared_null();
  auto entry = cos_xref_lookup(*doc.xref, n, doc.file());
  if (entry && entry->kind == CosXrefEntryKind::InUse) {
    auto v = read_in_use(doc, n, entry->value, call);
    if (v) {
      result = CosObjectRef(std::make_shared<const CosObject>(std::move(*v)));
    } else {
      result = v.error();
    }
  } else if (entry && entry->kind == CosXrefEntryKind::Compressed) {
    auto v = read_compressed(doc, n, entry->object_stream, entry->value, call);
    if (v) {
      result = CosObjectRef(std::make_shared<const CosObject>(std::move(*v)));
    } else {
      result = v.error();
    }
  }
  if (!result.ok() && result.error().kind == CosErrorKind::LockPoisoned) return result;
  {
    CosLockHold hold(*doc.object_cache);
    if (hold.poisoned()) return CosError::simple(CosErrorKind::LockPoisoned);
    auto& c = hold.value();
    const uint64_t cost = result.ok() ? cos_object_cost(**result, doc.bytes) : 0;
    auto it = c.entries.find(n);
    if (it != c.entries.end()) {
      c.total_cost -= std::min(c.total_cost, it->second.cost);
      it->second = CosObjectCacheEntry{result, cost};
    } else {
      c.entries.emplace(n, CosObjectCacheEntry{result, cost});
    }
    c.total_cost = sat_add(c.total_cost, cost);
  }
  {
    CosLockHold hold(*doc.object_cache);
    if (hold.poisoned()) return CosError::simple(CosErrorKind::LockPoisoned);
    evict_objects(hold.value(), n);
  }
  return result;
}

CosResult<CosObjectRef> cos_resolve_reference(const CosDocument& doc, uint32_t n, uint16_t g) {
  CosCall call;
  return resolve_reference(doc, n, g, call);
}

namespace {

CosResult<CosObjectRef> resolve_reference(const CosDocument& doc, uint32_t n, uint16_t g,
                                          CosCall& call) {
  CosByteView bytes = doc.file();
  auto entry = cos_xref_lookup(*doc.xref, n, bytes);
  if (!entry) return shared_null();
  switch (entry->kind) {
    case CosXrefEntryKind::InUse: {
      if (entry->generation == g) return cos_load_object(doc, n, call);
      const uint64_t o = entry->value;
      if (auto h = cos_read_object_header(bytes, n, o)) {
        if (*h == g) return cos_load_object(doc, n, call);
        return shared_null();
      }
      if (doc.header_offset != 0 && o <= UINT64_MAX - doc.header_offset) {
        if (auto h = cos_read_object_header(bytes, n, o + doc.header_offset); h && *h == g)
          return cos_load_object(doc, n, call);
      }
      return shared_null();
    }
    case CosXrefEntryKind::Compressed:
      if (g == 0) return cos_load_object(doc, n, call);
      return shared_null();
    case CosXrefEntryKind::Free:
      break;
  }
  return shared_null();
}

CosObjectRef resolve_shared(const CosDocument& doc, const CosObject& object, CosCall& call) {
  const CosReference* r = object.as_ref();
  if (!r) return std::make_shared<const CosObject>(cos_object_clone(object));
  auto loaded = resolve_reference(doc, r->number, r->generation, call);
  if (!loaded) return shared_null();
  CosObjectRef cur = *loaded;
  for (int k = 0; k < 32 && cur->as_ref(); ++k) {
    auto next = resolve_reference(doc, cur->as_ref()->number, cur->as_ref()->generation, call);
    if (!next) return shared_null();
    cur = *next;
  }
  return cur;
}

}  // namespace

CosObjectRef cos_resolve_shared(const CosDocument& doc, const CosObject& object) {
  CosCall call;
  return resolve_shared(doc, object, call);
}

CosObjectRef cos_resolve_budgeted(const CosDocument& doc, const CosObject& object, CosCall& call) {
  if (!object.as_ref()) return std::make_shared<const CosObject>(cos_object_clone(object));
  if (call.budget_used >= kCosReferenceBudget) {
    call.budget_skipped = sat_inc(call.budget_skipped);
    return shared_null();
  }
  ++call.budget_used;
  return resolve_shared(doc, object, call);
}

CosObject cos_normalize_decode_parms(const CosDocument& doc, const CosObject& value, bool& flag) {
  CosCall call;
  return normalize_decode_parms(doc, value, flag, call);
}

namespace {

CosObject normalize_decode_parms(const CosDocument& doc, const CosObject& value, bool& flag,
                                 CosCall& call) {
  CosObjectRef v;
  if (value.as_ref()) {
    v = resolve_shared(doc, value, call);
    flag = true;
  }
  const CosObject& src = v ? *v : value;
  const CosDictionary* d = src.as_dict();
  if (!d) return CosObject();
  CosDictionary out;
  static constexpr std::string_view kKeys[] = {
      "Predictor",     "Colors",      "BitsPerComponent",
      "Columns",       "EarlyChange", "K",
      "Rows",          "EndOfLine",   "EncodedByteAlign",
      "EndOfBlock",    "BlackIs1",    "DamagedRowsBeforeError",
      "ColorTransform"};
  for (std::string_view key : kKeys) {
    const CosObject* e = cos_dict_get(*d, key);
    if (!e) continue;
    CosObjectRef r;
    if (e->as_ref()) {
      r = resolve_shared(doc, *e, call);
      flag = true;
    }
    const CosObject& val = r ? *r : *e;
    const CosKind k = val.kind();
    if (k == CosKind::Boolean || k == CosKind::Integer || k == CosKind::Real)
      cos_dict_insert(out, std::string(key), val);
  }
  if (const CosObject* g = cos_dict_get(*d, "JBIG2Globals"); g && g->as_ref())
    cos_dict_insert(out, "JBIG2Globals", *g);
  return CosObject(std::move(out));
}

}  // namespace

CosResult<CosObjectStreamRef> cos_load_object_stream(const CosDocument& doc, uint32_t s) {
  CosCall call;
  return load_object_stream(doc, s, call);
}

namespace {

CosResult<CosObjectStreamRef> load_object_stream(const CosDocument& doc, uint32_t s,
                                                 CosCall& call) {
  {
    CosLockHold hold(*doc.object_stream_cache);
    if (hold.poisoned()) return CosError::simple(CosErrorKind::LockPoisoned);
    auto it = hold.value().entries.find(s);
    if (it != hold.value().entries.end()) return it->second;
  }
  CosObjectRef stream_obj;
  auto loaded = cos_load_object(doc, s, call);
  if (loaded && (*loaded)->as_stream()) {
    stream_obj = *loaded;
  } else {
    auto entry = cos_xref_lookup(*doc.xref, s, doc.file());
    if (entry && entry->kind == CosXrefEntryKind::Free) return CosError::missing(s);
    auto found = scan_for_object(doc, s, call);
    if (!found) return CosError::missing(s);
    CosObject o = decrypt_found(doc, std::move(*found), call);
    if (!o.as_stream()) return CosError::missing(s);
    stream_obj = std::make_shared<const CosObject>(std::move(o));
  }
  const CosStream& st = *stream_obj->as_stream();
  auto num = [&](std::string_view key) -> int64_t {
    const CosObject* v = cos_dict_get(st.dictionary, key);
    if (!v) return 0;
    return cos_integral_value(*v).value_or(0);
  };
  const int64_t n_raw = num("N");
  const uint32_t capacity = static_cast<uint32_t>(std::clamp<int64_t>(n_raw, 0, kMaxObjStmRows));
  const int64_t first = std::max<int64_t>(num("First"), 0);

  CosBudgetScope budget(call);
  std::optional<CosStream> normalized;
  if (call.budget_used < kCosReferenceBudget) {
    ++call.budget_used;
    std::vector<bool> crypt_flags;
    if (const CosObject* f = cos_dict_get(st.dictionary, "Filter")) {
      if (auto a = f->as_array()) {
        for (const auto& e : *a) crypt_flags.push_back(e.is_name("Crypt"));
      } else {
        crypt_flags.push_back(f->is_name("Crypt"));
      }
    }
    const size_t non_crypt =
        static_cast<size_t>(std::count(crypt_flags.begin(), crypt_flags.end(), false));
    const CosObject* dp = cos_dict_get(st.dictionary, "DecodeParms");
    if (non_crypt <= 8 && dp) {
      bool flag = false;
      CosObjectRef resolved;
      if (dp->as_ref()) {
        resolved = resolve_shared(doc, *dp, call);
        flag = true;
      }
      const CosObject& dv = resolved ? *resolved : *dp;
      CosObject result;
      if (auto a = dv.as_array()) {
        CosArray out;
        const size_t count = std::min(crypt_flags.size(), a->size());
        for (size_t i = 0; i < count; ++i)
          out.push_back(crypt_flags[i] ? CosObject()
                                       : normalize_decode_parms(doc, (*a)[i], flag, call));
        result = CosObject(std::move(out));
      } else {
        result = normalize_decode_parms(doc, dv, flag, call);
      }
      if (flag) {
        normalized = st;
        cos_dict_insert(normalized->dictionary, "DecodeParms", std::move(result));
      }
    }
  } else {
    call.budget_skipped = sat_inc(call.budget_skipped);
  }
  auto data = cos_decode_stream(normalized ? *normalized : st, doc.decode_limit);
  if (!data) return data.error();
  auto os = std::make_shared<CosObjectStream>();
  os->reserved_rows = capacity;
  os->table.reserve(capacity);
  os->data = std::make_shared<const CosBytes>(std::move(*data));
  const CosBytes& d = *os->data;
  CosParser p{cos_view(d), 0, 0};
  for (uint32_t k = 0; k < capacity; ++k) {
    auto a = cos_parse_object(p, 0);
    if (!a || !a->as_int()) break;
    auto b = cos_parse_object(p, 0);
    if (!b || !b->as_int()) break;
    const int64_t number = *a->as_int(), off = *b->as_int();
    CosObjectStreamEntry e;
    int64_t pos = 0;
    e.valid = number >= 0 && number <= 0xFFFFFFFFll && off >= 0 &&
              !__builtin_add_overflow(off, first, &pos) && static_cast<uint64_t>(pos) < d.size();
    e.number = e.valid ? static_cast<uint32_t>(number) : 0;
    e.offset = e.valid ? static_cast<uint64_t>(pos) : 0;
    os->table.push_back(e);
  }
  CosObjectStreamRef ref = os;
  {
    CosLockHold hold(*doc.object_stream_cache);
    if (hold.poisoned()) return CosError::simple(CosErrorKind::LockPoisoned);
    hold.value().entries.insert_or_assign(s, ref);
  }
  {
    CosLockHold hold(*doc.object_stream_cache);
    if (hold.poisoned()) return CosError::simple(CosErrorKind::LockPoisoned);
    auto& entries = hold.value().entries;
    uint64_t cost = 0;
    for (const auto& [k, v] : entries)
      cost = sat_add(cost, sat_add(24 * v->reserved_rows, v->data->size()));
    if (cost > kCacheCost || entries.size() > kStreamCacheEntries) {
      auto keep = entries.find(s);
      CosObjectStreamRef kept = keep != entries.end() ? keep->second : ref;
      entries.clear();
      entries.emplace(s, std::move(kept));
    }
  }
  return ref;
}

}  // namespace

std::optional<uint64_t> cos_find_bytes(CosByteView data, CosByteView pattern, uint64_t from,
                                       uint64_t end) {
  end = std::min<uint64_t>(end, data.size());
  if (pattern.empty() || from >= end || end - from < pattern.size()) return std::nullopt;
  size_t anchor = 0;
  int best = -1;
  for (size_t i = 0; i < pattern.size(); ++i) {
    int r = byte_rank(pattern[i]);
    if (r >= best) {
      best = r;
      anchor = i;
    }
  }
  const uint8_t a = pattern[anchor];
  const uint8_t* base = data.data();
  // Anchor positions run from from + anchor up to end - len + anchor.
  uint64_t pos = from + anchor;
  const uint64_t last = end - pattern.size() + anchor;
  while (pos <= last) {
    const void* hit = std::memchr(base + pos, a, static_cast<size_t>(last - pos + 1));
    if (!hit) return std::nullopt;
    pos = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - base);
    const uint64_t start = pos - anchor;
    if (std::memcmp(base + start, pattern.data(), pattern.size()) == 0) return start;
    ++pos;
  }
  return std::nullopt;
}

std::optional<CosIndirectObject> cos_scan_for_object(const CosDocument& doc, uint32_t n) {
  CosCall call;
  return scan_for_object(doc, n, call);
}

namespace {

CosLengthResolver scan_length_resolver(const CosDocument& doc, CosCall& call) {
  return [&doc, &call](uint32_t n, uint16_t g) -> std::optional<int64_t> {
    if (call.scan_length_resolutions >= kScanLengthResolutions) return std::nullopt;
    ++call.scan_length_resolutions;
    auto [ok, v] = resolve_length(doc, n, g, call);
    if (!ok) return std::nullopt;
    return v;
  };
}

std::optional<CosIndirectObject> scan_for_object(const CosDocument& doc, uint32_t n,
                                                 CosCall& call) {
  bool use_set = true;
  {
    CosLockHold hold(*doc.scan_misses);
    if (hold.poisoned()) {
      use_set = false;
    } else if (hold.value().count(n)) {
      return std::nullopt;
    }
  }
  if (call.scan_depth == 0) call.scan_length_resolutions = 0;
  call.scan_depth = sat_inc(call.scan_depth);
  struct Leave {
    CosCall& call;
    ~Leave() {
      if (call.scan_depth > 0) --call.scan_depth;
    }
  } leave{call};
  CosByteView bytes = doc.file();
  const std::string digits = std::to_string(n);
  const CosByteView pattern(reinterpret_cast<const uint8_t*>(digits.data()), digits.size());
  const CosLengthResolver resolver = scan_length_resolver(doc, call);
  std::optional<CosIndirectObject> candidate;
  std::optional<uint64_t> at = cos_find_bytes(bytes, pattern, 0, bytes.size());
  while (at) {
    const uint64_t p = *at;
    // Any white-space byte may follow the number ("12\n0 obj" is a header too).
    const uint64_t after = p + digits.size();
    const bool before_ok = p == 0 || cos_is_white(bytes[p - 1]);
    const bool after_ok = after < bytes.size() && cos_is_white(bytes[after]);
    if (before_ok && after_ok) {
      auto r = cos_read_indirect_object(bytes, &doc.bytes, p, resolver, doc.endstream_index.get());
      if (r && r->number == n) candidate = std::move(*r);
    }
    at = cos_find_bytes(bytes, pattern, p + 1, bytes.size());
  }
  if (!candidate) {
    if (use_set) {
      CosLockHold hold(*doc.scan_misses);
      if (!hold.poisoned()) hold.value().insert(n);
    }
    return std::nullopt;
  }
  return candidate;
}

std::pair<bool, int64_t> resolve_length(const CosDocument& doc, uint32_t n, uint16_t g,
                                        CosCall& call) {
  const bool memo = !call.loading_stack.empty();
  if (memo) {
    auto it = call.length_memo.find(CosLengthKey{n, g});
    if (it != call.length_memo.end()) return it->second;
  }
  std::pair<bool, int64_t> out{false, 0};
  auto r = resolve_reference(doc, n, g, call);
  if (r) {
    if (auto i = (*r)->as_int()) {
      out = {true, *i};
    } else if (auto v = cos_integral_value(**r)) {
      out = {true, *v};
    }
  }
  if (memo) call.length_memo[CosLengthKey{n, g}] = out;
  return out;
}

}  // namespace

std::pair<bool, int64_t> cos_resolve_length(const CosDocument& doc, uint32_t n, uint16_t g) {
  CosCall call;
  return resolve_length(doc, n, g, call);
}

CosLengthResolver cos_length_resolver(const CosDocument& doc) {
  return [&doc](uint32_t n, uint16_t g) -> std::optional<int64_t> {
    auto [ok, v] = cos_resolve_length(doc, n, g);
    if (!ok) return std::nullopt;
    return v;
  };
}

uint64_t cos_object_cost(const CosObject& object, const CosBuffer& bytes) {
  return cost_at(object, bytes, 0);
}

}  // namespace folaria::cos
