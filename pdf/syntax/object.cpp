/*
 * Turns PDF bytes into objects (strings, dictionaries, streams, arrays, dates), and objects back
 * into text. Parsers take a PdfReader and a context that says which document the bytes belong to,
 * whether they are page content and which object is being read; most failures give nullopt with
 * the reader back at its start. Dictionaries and arrays stay as spans of the source buffer, so
 * that buffer must outlive them: a dictionary keeps an index of key and value offsets, filled
 * while parsing or on first lookup, and an array is read element by element. Streams combine a
 * dictionary with its data, whose end is found by Length or by searching for the keyword.
 * Decryption happens for strings as they are parsed, but for streams only when their raw data is
 * asked for.
 */
#include "pdf/syntax/object.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pdf/base/hex.h"
#include "pdf/codec/lex.h"
#include "pdf/syntax/filter.h"
#include "pdf/syntax/xref.h"

namespace folaria::syntax {

// A context for content bytes that belong to no document. With no doc and content set, strings
// read under it are not decrypted and arrays do not look for indirect references.
constinit const PdfParseContext PdfObjectContext::kContentDetached{
    .doc = nullptr, .visited = {}, .content = true, .in_objstm = false, .current = std::nullopt};
// A parsed dictionary is one allocation of this size with its count: the flags lie in the tail
// of the key index's cell.
static_assert(sizeof(PdfDict) == 104);
static_assert(sizeof(PdfParseContext) == 56);

namespace {
// Which counter counts a thread's handles of a document (the alias and the document are one
// object): a matter of contention, never of what an object resolves to.
thread_local const PdfDocumentAlias* t_document_alias = nullptr;
}  // namespace

// The inner make_shared creates a second control block that owns one handle of the document, while
// alias_ points at the document itself. Copies of alias_ then count on this block alone. prev_
// takes the old head of the thread's list before the body replaces it.
PdfDocumentAlias::PdfDocumentAlias(const std::shared_ptr<PdfXref>& doc)
    : alias_(std::make_shared<std::shared_ptr<PdfXref>>(doc), doc.get()), prev_(t_document_alias) {
  t_document_alias = this;
}
// Restoring prev_ is right only when aliases end in the reverse order of their creation, on the
// thread that made them; they are meant to live as scopes on the stack.
PdfDocumentAlias::~PdfDocumentAlias() { t_document_alias = prev_; }

// Walks from the innermost alias outwards and compares document addresses, so nested aliases of
// different documents are each found. The pointer returned is into the alias object and lasts no
// longer than it does.
const std::shared_ptr<PdfXref>* PdfDocumentAlias::of(const PdfXref* doc) {
  for (const PdfDocumentAlias* a = t_document_alias; a; a = a->prev_)
    if (doc && a->alias_.get() == doc) return &a->alias_;
  return nullptr;
}

// Copies a context, but takes the document handle from the thread's alias when there is one, so
// that the copy does not touch the document's main counter. The values are given by position, so a
// new field in PdfParseContext has to be added here as well.
std::shared_ptr<PdfParseContext> PdfObjectContext::copy(const PdfParseContext& p) {
  const std::shared_ptr<PdfXref>* alias =
      t_document_alias ? PdfDocumentAlias::of(p.doc.get()) : nullptr;
  if (!alias) return std::make_shared<PdfParseContext>(p);
  return std::make_shared<PdfParseContext>(
      PdfParseContext{*alias, p.visited, p.content, p.in_objstm, p.walk, p.current});
}

PdfObjectContext pdf_parse_context_new(std::shared_ptr<PdfXref> doc) {
  auto p = std::make_shared<PdfParseContext>();
  p->doc = std::move(doc);
  return PdfObjectContext::shared(std::move(p));
}

// ---- key index ----

namespace {
// The hash only chooses the slot where probing starts; the keys themselves are compared
// afterwards, so a collision costs a further probe and never gives a wrong entry. finish and find
// must use the same function.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}
// Up to this many entries are scanned in a row; an index gets a hash table from 13 entries on.
constexpr size_t kLinearMax = 12;
}  // namespace

// Adds a key or moves an existing one to its new value, so the last occurrence wins. Each call
// scans all entries, which is why the bulk build removes duplicates itself and calls
// insert_unique.
void KeyIndex::insert(std::string_view key, uint32_t offset, const uint8_t* base, size_t len) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (this->key(i, base) == key) {
      entries_.set_value_off(i, offset);
      return;
    }
  }
  insert_unique(key, offset, base, len);
}

// The caller must know that the key is not in the index yet. A key that lies within the len bytes
// at base is stored as an offset into them; any other key is copied into extra_->names and marked
// as copied. Offsets are kept, not pointers, because names may move as it grows.
void KeyIndex::insert_unique(std::string_view key, uint32_t offset, const uint8_t* base,
                             size_t len) {
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  if (k >= base && k + key.size() <= base + len) {
    entries_.push_back(
        {static_cast<uint32_t>(k - base), offset, static_cast<uint32_t>(key.size()), 0});
    return;
  }
  if (!extra_) extra_ = std::make_unique<Extra>();
  entries_.push_back(
      {static_cast<uint32_t>(extra_->names.size()), offset, static_cast<uint32_t>(key.size()), 1});
  extra_->names.append(key);
}

void KeyIndex::set_shared_cell(std::shared_ptr<KeyIndexCell> cell) {
  if (!extra_) extra_ = std::make_unique<Extra>();
  extra_->shared = std::move(cell);
}

// Builds the hash table once the entries are complete; entries added later would not be in it. The
// capacity is a power of two at least twice the entry count, so the mask works as a modulo and an
// empty slot is always left to end a probe. For 13 entries, 16 is below 26, so the capacity
// becomes 32.
void KeyIndex::finish(const uint8_t* base) {
  if (entries_.size() <= kLinearMax) return;
  size_t cap = 16;
  while (cap < entries_.size() * 2) cap <<= 1;
  if (!extra_) extra_ = std::make_unique<Extra>();
  std::vector<int32_t>& table = extra_->table;
  table.assign(cap, -1);
  for (size_t i = 0; i < entries_.size(); ++i) {
    size_t h = fnv1a(key(i, base)) & (cap - 1);
    while (table[h] >= 0) h = (h + 1) & (cap - 1);
    table[h] = static_cast<int32_t>(i);
  }
}

// Gives the offset of the value, relative to base, which must be the same buffer the index was
// made for. Without a table the entries are scanned; with one, linear probing runs from the hashed
// slot to the first empty slot, marked -1.
std::optional<uint32_t> KeyIndex::find(std::string_view k, const uint8_t* base) const {
  if (entries_.empty()) return std::nullopt;
  if (!extra_ || extra_->table.empty()) {
    // A scan of the entries in their own form (most lookups of a page's keys miss).
    auto scan = [&](const auto* e, size_t n) -> std::optional<uint32_t> {
      for (size_t i = 0; i < n; ++i, ++e) {
        if (e->key_len != k.size()) continue;
        const char* p = e->copied ? extra_->names.data() : reinterpret_cast<const char*>(base);
        // Keys of one length mostly differ in their first byte: compared before the call.
        if (!k.empty() && p[e->key_off] != k[0]) continue;
        if (std::memcmp(p + e->key_off, k.data(), k.size()) == 0) return e->value_off;
      }
      return std::nullopt;
    };
    // Entries are held in one of two layouts, so the layout is chosen once here and the generic
    // scan runs over plain elements of that type.
    return entries_.wide() ? scan(entries_.wide_data(), entries_.size())
                           : scan(entries_.narrow_data(), entries_.size());
  }
  const std::vector<int32_t>& table = extra_->table;
  size_t cap = table.size();
  size_t h = fnv1a(k) & (cap - 1);
  while (table[h] >= 0) {
    size_t i = static_cast<size_t>(table[h]);
    if (key(i, base) == k) return entries_.value_off(i);
    h = (h + 1) & (cap - 1);
  }
  return std::nullopt;
}

namespace {
// The lazy build: walks the dictionary's own bytes.
void build_index(const PdfDict& d, KeyIndex& idx) {
  PdfReader r(d.bytes, d.len);
  bool content = d.ctx.content();
  if (!d.inline_image) {
    // Anything not opened by "<<" leaves the index empty, and lookups then simply miss.
    if (d.len < 2 || d.bytes[0] != '<' || d.bytes[1] != '<') return;
    r.pos = 2;
  }
  // Large index: linear insert would be quadratic, so dedupe by hashing (last occurrence wins).
  struct Found {
    std::string_view key;
    uint32_t off;
  };
  // Maps each key to its place in order, so a repeated key updates the offset but keeps its first
  // position. For /A 1 /B 2 /A 3 the order is A, B, with A pointing at the 3.
  std::unordered_map<std::string_view, uint32_t> seen;
  std::vector<Found> order;
  // The strings are held by pointer because seen and order keep views of their text: a short
  // string stores its characters inside itself, and they would move when the vector grows.
  std::vector<std::unique_ptr<std::string>> decoded;  // escaped keys, until they are copied
  auto add = [&](std::string_view k, uint32_t off) {
    auto [it, fresh] = seen.emplace(k, static_cast<uint32_t>(order.size()));
    if (fresh) {
      order.push_back({k, off});
    } else {
      order[it->second].off = off;
    }
  };
  while (true) {
    pdf_skip_ws_and_comments(r);
    if (r.at_end()) break;
    if (!d.inline_image && r.starts_with(">>")) break;
    if (d.inline_image && r.starts_with("ID")) break;
    if (r.data[r.pos] == '/') {
      size_t s = ++r.pos;
      bool hash = false;
      while (r.pos < r.len && is_regular(r.data[r.pos])) {
        if (r.data[r.pos] == '#') hash = true;
        ++r.pos;
      }
      std::string_view key;
      if (hash) {
        auto n = pdf_decode_name(r.slice(s, r.pos));
        // A name that cannot be decoded ends the walk, as does a value that cannot be skipped
        // below. The entries gathered so far are still indexed.
        if (!n) break;
        decoded.push_back(std::make_unique<std::string>(n->text()));
        key = *decoded.back();
      } else {
        key = as_text(r.slice(s, r.pos));
      }
      pdf_skip_ws_and_comments(r);
      add(key, static_cast<uint32_t>(r.pos));
      if (!skip_value(r, content)) break;
    } else {
      // In an ordinary dictionary a stray object between entries is parsed and dropped. The
      // position check below stops the loop when nothing was consumed, which would otherwise
      // repeat forever.
      if (d.inline_image) break;
      size_t s = r.pos;
      auto o = pdf_parse_object(r, d.ctx);
      if (!o || r.pos == s) break;
    }
  }
  idx.reserve(order.size());
  // Keys are unique by now. Decoded ones lie outside the dictionary's bytes, so insert_unique
  // copies them before decoded is destroyed.
  for (const Found& e : order) idx.insert_unique(e.key, e.off, d.bytes, d.len);
  idx.finish(d.bytes);
}
}  // namespace

namespace {
// The lazy builds of large dictionaries are rare; a few shared locks keep every dictionary small.
std::mutex& index_build_lock(const void* cell) {
  static std::mutex locks[16];
  return locks[(reinterpret_cast<uintptr_t>(cell) >> 6) % 16];
}
}  // namespace

// Double-checked build: the acquire load pairs with the release store, so a thread that sees ready
// also sees the finished index and reads it without a lock. The second check may be relaxed
// because the mutex already orders it after another thread's build.
const KeyIndex& PdfDict::key_index() const {
  KeyIndexCell& c = index_cell();
  if (!c.ready.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lk(index_build_lock(&c));
    if (!c.ready.load(std::memory_order_relaxed)) {
      build_index(*this, c.index);
      c.ready.store(true, std::memory_order_release);
    }
  }
  return c.index;
}

// The reader covers the whole dictionary and starts at the value, so reading cannot run past the
// dictionary's own bytes.
std::optional<PdfReader> PdfDict::value_reader(std::string_view key) const {
  auto off = find(key);
  if (!off) return std::nullopt;
  return PdfReader(bytes, len, *off);
}

// Gives each key once, without its slash, in index order. The names own their text and so do not
// depend on the dictionary's buffer.
std::vector<PdfName> PdfDict::keys() const {
  std::vector<PdfName> out;
  const KeyIndex& idx = key_index();
  for (size_t i = 0; i < idx.size(); ++i)
    out.push_back(PdfName::owned(std::string(idx.key(i, bytes))));
  return out;
}

// ---- strings ----

namespace {
// Strings are encrypted one by one only in objects that stand directly in the file. Those in an
// object stream were decrypted along with that stream, and content bytes come from a stream as
// well. The object's number is needed for the decryption, hence the test of current.
bool should_decrypt_string(const PdfObjectContext& ctx) {
  const PdfParseContext* p = ctx.get();
  return p && p->doc && p->doc->crypt && !p->content && !p->in_objstm && p->current;
}

// When decryption fails the string keeps its raw bytes and parsing goes on, unlike
// pdf_stream_raw_data, which gives empty data.
std::optional<PdfString> finish_string(ByteStr bytes, const PdfObjectContext& ctx) {
  if (should_decrypt_string(ctx)) {
    const PdfParseContext* p = ctx.get();
    auto dec = pdf_decrypt_object_data(*p->doc, p->current->num, p->current->gen, bytes.view(),
                                       CryptTarget::String, "");
    if (dec) return PdfString{ByteStr::owned(std::string(dec->begin(), dec->end()))};
  }
  return PdfString{std::move(bytes)};
}
}  // namespace

std::optional<PdfString> pdf_parse_string(PdfReader& r, const PdfObjectContext& ctx) {
  const size_t start = r.pos;
  int c0 = r.peek();
  if (c0 == '(') {
    StringOracle* o = current_string_oracle();
    // A string already known to have no closing parenthesis fails at once. Without this, a buffer
    // with many open parentheses would be scanned to its end for each of them. eod and hw are set
    // just as the full scan would set them.
    if (o && o->covers(r.data, r.len) && o->built() && o->unterminated(start)) {
      r.eod = true;
      r.hw = r.len;
      return std::nullopt;
    }
    size_t i = r.pos + 1;
    int depth = 1;
    bool special = false;
    while (i < r.len) {
      uint8_t b = r.data[i];
      if (b == '\\') {
        // The byte after a backslash is stepped over unseen, so \) and \( leave the depth alone. A
        // backslash as the last byte takes i one past the length, which is why the test after the
        // loop is >= and not ==.
        special = true;
        i += 2;
        continue;
      }
      if (b == '\r' || b == '\n') special = true;
      if (b == '(') ++depth;
      if (b == ')' && --depth == 0) break;
      ++i;
    }
    if (i >= r.len) {
      r.eod = true;
      r.hw = r.len;
      r.pos = start;
      // The first string that runs off the end pays for building the oracle; later ones are then
      // answered from it.
      if (o && o->covers(r.data, r.len) && !o->built()) o->build();
      return std::nullopt;
    }
    ByteView content = r.slice(start + 1, i);
    r.pos = i + 1;
    // With no backslash and no line end the bytes are already the value, so the string borrows
    // them from the buffer. Balanced inner parentheses need no change: (a(b)c) gives a(b)c.
    if (!special) return finish_string(ByteStr::borrowed(content), ctx);
    std::string out;
    out.reserve(content.size());
    // Each run of line ends reads as one LF; an octal escape over 255 gives nothing.
    codec::codec_unescape_literal(content.data(), content.size(), codec::LiteralPolicy{}, out);
    return finish_string(ByteStr::owned(std::move(out)), ctx);
  }
  if (c0 == '<') {
    std::string out;
    size_t i = r.pos + 1;
    // Holds the first digit of a pair, or -1 between pairs. White space may stand anywhere, even
    // within a pair.
    int hi = -1;
    while (true) {
      if (i >= r.len) {
        r.eod = true;
        r.pos = start;
        return std::nullopt;
      }
      uint8_t b = r.data[i++];
      if (b == '>') break;
      if (is_ws(b)) continue;
      int v = base::hex_digit_value(b);
      if (v < 0) {
        r.pos = start;
        return std::nullopt;
      }
      if (hi < 0) {
        hi = v;
      } else {
        out.push_back(static_cast<char>(hi * 16 + v));
        hi = -1;
      }
    }
    // An odd last digit is read as if followed by 0: <414> gives the bytes 41 40.
    if (hi >= 0) out.push_back(static_cast<char>(hi * 16));
    r.pos = i;
    return finish_string(ByteStr::owned(std::move(out)), ctx);
  }
  return std::nullopt;
}

// ---- dictionaries ----

namespace {
// Bytes of a name that stand for themselves: regular characters (neither white space nor
// delimiters) other than "#".
constexpr auto kPlainNameByte = [] {
  std::array<bool, 256> t{};
  t.fill(true);
  // The list begins with a NUL, so its length is taken from sizeof and not by searching for the
  // terminator; the loop stops one short to leave out the terminator itself.
  constexpr char kOthers[] = "\0\t\n\f\r ()<>[]{}/%#";
  for (size_t i = 0; i + 1 < sizeof(kOthers); ++i) t[static_cast<uint8_t>(kOthers[i])] = false;
  return t;
}();

// skip_value, with the names and arrays that most values of dictionaries are stepped over
// directly.
bool skip_dict_value(PdfReader& r, bool content) {
  if (r.pos < r.len) {
    const uint8_t c = r.data[r.pos];
    if (c == '/') {
      size_t p = r.pos + 1;
      while (p < r.len && is_regular(r.data[p])) ++p;
      r.pos = p;
      return true;
    }
    if (c == '[') {
      const size_t s = r.pos;
      if (pdf_skip_array(r, content)) return true;
      r.pos = s;
      return false;
    }
  }
  return skip_value(r, content);
}
}  // namespace

// Records where keys and values stand and steps over the values without building them. On success
// r is past the closing ">>", or past "ID" for the inline form, and the dictionary's span includes
// that mark. On failure r returns to the start, while hw keeps the furthest point reached.
std::optional<DictRef> pdf_parse_dict(PdfReader& r, const PdfObjectContext& ctx, bool inline_form) {
  const size_t start = r.pos;
  PdfXref* doc = ctx.doc();
  const bool content = ctx.content();
  if (!inline_form && !content && doc) {
    // Identical bytes have identical offsets, as the index counts from the dictionary's start. A
    // repeat can therefore share the index while keeping its own context and its own position in
    // the file.
    if (auto hit = doc->dict_cache.lookup(r.data + r.pos, r.remaining())) {
      auto d = std::make_shared<PdfDict>();
      d->ctx = ctx;
      d->bytes = r.data + r.pos;
      d->len = hit->copy.size();
      d->share_index(hit->index);
      r.pos += hit->copy.size();
      return d;
    }
  }
  // Bounds the recursion of nested dictionaries. Every exit after the increment must lower the
  // depth again, which fail and the success path both do.
  if (r.depth >= kMaxDepth) return std::nullopt;
  ++r.depth;
  auto fail = [&]() -> std::optional<DictRef> {
    r.hw = std::max(r.hw, r.pos);
    r.pos = start;
    --r.depth;
    return std::nullopt;
  };
  if (!inline_form) {
    if (!r.eat("<<")) return fail();
  }
  // Keys are gathered on the stack and the index is built once at its size: one allocation a
  // dictionary. A key written with escapes leaves the index to the lazy build.
  KeyIndex::OwnKey found[32];
  size_t nfound = 0;
  bool collecting = true, cacheable = true;
  while (true) {
    pdf_skip_ws_and_comments(r);
    if (r.at_end()) return fail();
    if (inline_form ? r.eat("ID") : r.eat(">>")) break;
    size_t key_start = r.pos;
    // A key without escapes is read in place; one with escapes is decoded.
    std::string_view k;
    // Lives outside the branch because k may be a view of its text until the end of this turn.
    std::optional<PdfName> name;
    if (r.data[r.pos] == '/') {
      size_t e = r.pos + 1;
      while (e < r.len && kPlainNameByte[r.data[e]]) ++e;
      if (e >= r.len || r.data[e] != '#') {
        k = std::string_view(reinterpret_cast<const char*>(r.data) + r.pos + 1, e - r.pos - 1);
        r.pos = e;
        // The name ran up to the end of the buffer, so more bytes might have lengthened it.
        if (r.pos >= r.len) r.eod = true;
      } else {
        name = pdf_parse_name(r);
        if (name) k = name->text();
      }
    }
    // A null pointer means that no key was read. The empty name "/" has length 0 but a real
    // pointer, so it still counts as a key.
    if (k.data() == nullptr) {
      if (inline_form) return fail();
      r.pos = key_start;
      auto o = pdf_parse_object(r, ctx);
      if (!o || r.pos == key_start) return fail();
      // A dictionary with stray objects between its entries is kept out of the cache.
      cacheable = false;
      continue;
    }
    pdf_skip_ws_and_comments(r);
    if (collecting) {
      const auto* kp = reinterpret_cast<const uint8_t*>(k.data());
      // Offsets count from the dictionary's first byte. In <</A 1/B 2>> the key A is at 3 with its
      // value at 5, and B is at 7 with its value at 9.
      const auto value_off = static_cast<uint32_t>(r.pos - start);
      size_t i = 0;
      const uint8_t* const at = r.data + start;
      while (i < nfound &&
             !(found[i].key_len == k.size() && (k.empty() || at[found[i].key_off] == kp[0]) &&
               std::memcmp(at + found[i].key_off, kp, k.size()) == 0))
        ++i;
      if (i < nfound) {
        found[i].value_off = value_off;  // the last occurrence wins
      } else if (nfound == std::size(found) || kp < r.data + start ||
                 kp + k.size() > r.data + r.pos) {
        // Reached by a 33rd distinct key, or by a key whose decoded text lies outside the
        // dictionary and so has no offset in it. The loop goes on only to find the end, and
        // key_index builds the index when it is first needed.
        collecting = false;
      } else {
        found[nfound++] = {static_cast<uint32_t>(kp - (r.data + start)),
                           static_cast<uint32_t>(k.size()), value_off};
      }
    }
    if (!skip_dict_value(r, content)) return fail();
  }
  --r.depth;
  auto d = std::make_shared<PdfDict>();
  d->ctx = ctx;
  d->bytes = r.data + start;
  d->len = r.pos - start;
  d->inline_image = inline_form;
  const bool cache =
      !inline_form && !content && cacheable && doc && d->len >= PdfDictCache::kMinLength;
  // The shared cell is put in place before the index is filled, so that the dictionary and the
  // cache entry use one and the same index, even when it is built later.
  if (cache) d->share_index(std::make_shared<KeyIndexCell>());
  if (collecting) {
    KeyIndexCell& cell = d->index_cell();
    cell.index.assign_own(found, nfound);
    cell.index.finish(d->bytes);
    cell.ready.store(true, std::memory_order_release);
  }
  if (cache) doc->dict_cache.insert(d->bytes, d->view(), d->shared_index());
  return d;
}

// ---- streams ----

namespace {
// "stream", spaces and tabs, one end-of-line; gives the data start.
std::optional<size_t> stream_keyword(PdfReader r) {
  pdf_skip_ws_and_comments(r);
  if (!r.eat("stream")) return std::nullopt;
  while (r.pos < r.len && (r.data[r.pos] == ' ' || r.data[r.pos] == '\t')) ++r.pos;
  if (r.pos >= r.len) return std::nullopt;
  if (r.data[r.pos] == '\n') return r.pos + 1;
  // CR LF must be taken as one line end, or the LF would become the first byte of the data. A lone
  // CR is accepted too.
  if (r.data[r.pos] == '\r') {
    if (r.pos + 1 < r.len && r.data[r.pos + 1] == '\n') return r.pos + 2;
    return r.pos + 1;
  }
  return std::nullopt;
}

// Matches a whole word only: "endstream" is found before a space or at the end of the buffer, but
// not in "endstreams".
bool word_at(PdfReader& r, std::string_view w) {
  if (!r.starts_with(w)) return false;
  size_t e = r.pos + w.size();
  return e >= r.len || !is_regular(r.data[e]);
}

// Whether what follows stream data is a plausible end.
bool plausible_end(PdfReader r) {
  pdf_skip_ws_and_comments(r);
  if (r.at_end()) return true;
  if (word_at(r, "endstream")) return true;
  // Allows for a buffer cut off one byte before the keyword is complete.
  if (r.remaining() == 8 && r.starts_with("endstrea")) return true;
  bool any = false;
  if (word_at(r, "endstream")) {
    r.pos += 9;
    any = true;
  } else if (word_at(r, "endstrea")) {
    r.pos += 8;
    any = true;
  }
  pdf_skip_ws_and_comments(r);
  if (r.at_end()) return any;
  if (word_at(r, "endobj")) {
    r.pos += 6;
    any = true;
    pdf_skip_ws_and_comments(r);
    if (r.at_end()) return true;
  }
  if (!any) return false;
  if (word_at(r, "xref") || word_at(r, "trailer") || word_at(r, "startxref")) return true;
  size_t s = r.pos;
  while (r.pos < r.len && is_digit(r.data[r.pos])) ++r.pos;
  if (r.pos == s) return false;
  pdf_skip_ws_and_comments(r);
  s = r.pos;
  while (r.pos < r.len && is_digit(r.data[r.pos])) ++r.pos;
  if (r.pos == s) return false;
  pdf_skip_ws_and_comments(r);
  return word_at(r, "obj");
}

// Length may be a reference, so this can read another object through the dictionary's context. A
// missing or unresolvable Length gives nullopt.
std::optional<uint32_t> stream_length(const PdfDict& d) {
  auto m = pdf_dict_get_u32_or_ref(d, "Length");
  if (!m) return std::nullopt;
  return maybe_ref_resolve<ReadU32>(std::move(*m), d.ctx);
}
}  // namespace

// Expects r just after the dictionary and moves it to the end of the data, before any "endstream",
// and only on success. With strict off nothing checks what follows the data, so that form is a
// last resort.
std::optional<ByteView> pdf_stream_data_by_length(const PdfDict& d, PdfReader& r, bool strict) {
  auto len = stream_length(d);
  if (!len) return std::nullopt;
  auto ds = stream_keyword(r);
  if (!ds) return std::nullopt;
  // Compared by subtraction, since the data start is never beyond r.len, whereas adding a huge
  // Length could overflow on a narrow size type.
  if (*len > r.len - *ds) return std::nullopt;
  size_t end = *ds + *len;
  if (strict) {
    PdfReader after(r.data, r.len, end);
    if (!plausible_end(after)) return std::nullopt;
  }
  r.pos = end;
  return r.slice(*ds, end);
}

// Finds the next "endstream" not followed by a regular character. What precedes it does not
// matter, as data may run right up to the keyword.
size_t find_endstream(ByteView hay, size_t from) {
  while (true) {
    size_t p = find_bytes(hay, "endstream", from);
    if (p == std::string_view::npos) return p;
    size_t e = p + 9;
    if (e >= hay.size() || !is_regular(hay[e])) return p;
    from = p + 1;
  }
}

// Remembers the last hit and the lowest start from which nothing was found. If a search from 100
// found 500, any start from 100 to 500 has the same answer, while 501 needs a new search. The memo
// does not record which buffer it describes, so it must be asked about one buffer only. The search
// itself runs without the lock.
size_t EndstreamMemo::find(ByteView hay, size_t from) {
  {
    std::lock_guard<std::mutex> lk(m_);
    if (none_from_ != SIZE_MAX && from >= none_from_) return std::string_view::npos;
    if (last_from_ != SIZE_MAX && from >= last_from_ && from <= last_at_) return last_at_;
  }
  size_t p = find_endstream(hay, from);
  std::lock_guard<std::mutex> lk(m_);
  if (p == std::string_view::npos) {
    if (none_from_ == SIZE_MAX || from < none_from_) none_from_ = from;
  } else {
    last_from_ = from;
    last_at_ = p;
  }
  return p;
}

namespace {
// The repair scan's memo of where "endstream" stands in the file it scans, bound for the scan:
// a pure result of the file's bytes, used only for a reader of those very bytes.
thread_local EndstreamMemo* t_scan_memo = nullptr;
thread_local const uint8_t* t_scan_base = nullptr;
}  // namespace

// Binds the memo to the calling thread without owning it. It has to be unbound with null before
// the memo or the buffer goes away.
void set_scan_endstream_memo(EndstreamMemo* memo, const uint8_t* base) {
  t_scan_memo = memo;
  t_scan_base = base;
}

namespace {
// The stream of dict, which ends at r.pos, when its data is /Length long and "endstream" follows;
// r then stands after that keyword.
std::optional<PdfStream> stream_by_length(PdfReader& r, const DictRef& dict) {
  auto len = stream_length(*dict);
  if (!len) return std::nullopt;
  auto ds = stream_keyword(PdfReader(r.data, r.len, r.pos));
  if (!ds || *len > r.len - *ds) return std::nullopt;
  PdfReader after(r.data, r.len, *ds + *len);
  // Only white space is skipped here, not comments: a "%" at this point means that the data does
  // not end where Length says.
  skip_ws_only(after);
  if (!word_at(after, "endstream")) return std::nullopt;
  r.pos = after.pos + 9;
  return PdfStream{dict, r.slice(*ds, *ds + *len)};
}
}  // namespace

// Accepts a stream only when Length is right and "endstream" follows, with none of the repairs
// that pdf_parse_stream tries.
std::optional<PdfStream> pdf_parse_stream_exact(PdfReader& r, const PdfObjectContext& ctx) {
  const size_t start = r.pos;
  auto dict = pdf_parse_dict(r, ctx);
  if (dict && !(*dict)->contains("F"))
    if (auto s = stream_by_length(r, *dict)) return s;
  r.pos = start;
  return std::nullopt;
}

// Tries the strongest evidence first: Length confirmed by "endstream", then Length with another
// plausible end, then a search for the keyword, and last Length unchecked. Changing the order
// would let a wrong Length cut the data short or take in the bytes of later objects.
std::optional<PdfStream> pdf_parse_stream(PdfReader& r, const PdfObjectContext& ctx) {
  const size_t start = r.pos;
  auto dict = pdf_parse_dict(r, ctx);
  if (!dict) return std::nullopt;
  const size_t p = r.pos;
  const PdfDict& d = **dict;
  // A stream with F keeps its data in an external file, so the bytes here are not its data.
  if (d.contains("F")) {
    r.pos = start;
    return std::nullopt;
  }
  if (auto s = stream_by_length(r, *dict)) return s;
  {
    PdfReader t(r.data, r.len, p);
    if (auto data = pdf_stream_data_by_length(d, t, true)) {
      r.pos = t.pos;
      return PdfStream{*dict, *data};
    }
  }
  if (auto ds = stream_keyword(PdfReader(r.data, r.len, p))) {
    ByteView all(r.data, r.len);
    size_t at;
    PdfXref* doc = ctx.doc();
    // A memo's answers are offsets in one buffer, so it is used only when the reader starts at
    // that buffer's first byte. Otherwise, as for decoded bytes, the search is done afresh.
    if (t_scan_memo && t_scan_base == r.data) {
      at = t_scan_memo->find(all, *ds);
    } else if (doc && doc->bytes().data() == r.data) {
      at = doc->endstream_memo.find(all, *ds);
    } else {
      at = find_endstream(all, *ds);
    }
    if (at != std::string_view::npos) {
      // The line end before the keyword is not data. With data from 100 holding "abc" CR LF and
      // the keyword at 105, the end moves back to 103. White space that really ended the data is
      // lost too, as the two cannot be told apart.
      size_t e = at;
      while (e > *ds && is_ws(r.data[e - 1])) --e;
      r.pos = at + 9;
      return PdfStream{*dict, r.slice(*ds, e)};
    }
  }
  {
    PdfReader t(r.data, r.len, p);
    if (auto data = pdf_stream_data_by_length(d, t, false)) {
      r.pos = t.pos;
      return PdfStream{*dict, *data};
    }
  }
  r.pos = start;
  return std::nullopt;
}

// Gives the data as stored, decrypted but with its filters not yet applied. Unencrypted data is a
// view of the source buffer with no owner; decrypted data is held by owned, which must be kept as
// long as the view is used.
RawData pdf_stream_raw_data(const PdfStream& s) {
  RawData out{s.data, nullptr};
  const PdfParseContext* p = s.dict->ctx.get();
  if (!p || !p->doc || !p->doc->crypt || p->content || p->in_objstm) return out;
  // Cross-reference streams are never encrypted, since they are needed before the encryption
  // settings can be found.
  if (pdf_dict_name_is(*s.dict, "Type", "XRef")) return out;
  CryptTarget target = CryptTarget::Stream;
  std::string name;
  PdfFilterList fl = filter_read_list(*s.dict);
  if (fl.filters.size() <= 9) {
    for (size_t i = 0; i < fl.filters.size(); ++i) {
      if (fl.filters[i] == PdfFilter::Crypt) {
        target = CryptTarget::Named;
        // A Crypt filter replaces the document's default for streams. It means Identity, no
        // encryption, unless its parameters name another.
        name = "Identity";
        if (fl.params[i]) {
          if (auto n = pdf_dict_get_name(*fl.params[i], "Name")) name = pdf_name_as_str(*n);
        }
        break;
      }
    }
  }
  PdfObjRef id = p->current.value_or(PdfObjRef{0, 0});
  auto dec = pdf_decrypt_object_data(*p->doc, id.num, id.gen, s.data, target, name);
  // Failed decryption gives empty data, not the encrypted bytes, which a filter could only
  // misread.
  out.owned = std::make_shared<Bytes>(dec ? std::move(*dec) : Bytes());
  out.view = ByteView(*out.owned);
  return out;
}

// ---- objects ----

std::optional<PdfArray> pdf_parse_array(PdfReader& r, const PdfObjectContext& ctx) {
  size_t s = r.pos;
  if (!pdf_skip_array(r, ctx.content())) {
    r.pos = s;
    return std::nullopt;
  }
  // Only the extent is found here; PdfArrayIter parses the elements on demand. The span leaves out
  // both brackets: for [1 2] at 10 it starts at 11 and has length 3.
  return PdfArray{ctx, r.data + s + 1, r.pos - s - 2};
}

// Chooses the parser from the first byte, which must already be the object's own, as no white
// space is skipped here. References are not recognised: 12 0 R would read as the number 12, so
// callers that allow them must try pdf_parse_ref first.
std::optional<PdfObject> pdf_parse_object(PdfReader& r, const PdfObjectContext& ctx) {
  int c = r.peek();
  if (c < 0) return std::nullopt;
  const size_t start = r.pos;
  switch (c) {
    case '(': {
      auto s = pdf_parse_string(r, ctx);
      if (!s) return std::nullopt;
      return PdfObject(std::move(*s));
    }
    case '<': {
      if (r.remaining() < 2) {
        r.eod = true;
        return std::nullopt;
      }
      if (r.data[r.pos + 1] == '<') {
        // Parsed on a copy, because only what follows the dictionary tells whether it is a stream.
        // If it is, the stream parser starts again from the "<<", and its failure fails the whole
        // object instead of giving back the dictionary.
        PdfReader copy = r;
        auto d = pdf_parse_dict(copy, ctx);
        if (!d) {
          r.hw = std::max(r.hw, copy.hw);
          return std::nullopt;
        }
        pdf_skip_ws_and_comments(copy);
        if (copy.starts_with("stream")) {
          d->reset();
          auto st = pdf_parse_stream(r, ctx);
          if (!st) {
            r.pos = start;
            return std::nullopt;
          }
          return PdfObject(std::move(*st));
        }
        r.pos = copy.pos;
        r.eod = r.eod || copy.eod;
        return PdfObject(std::move(*d));
      }
      auto s = pdf_parse_string(r, ctx);
      if (!s) return std::nullopt;
      return PdfObject(std::move(*s));
    }
    case '[': {
      auto a = pdf_parse_array(r, ctx);
      if (!a) return std::nullopt;
      return PdfObject(std::move(*a));
    }
    case '/': {
      auto n = pdf_parse_name(r);
      if (!n) {
        r.pos = start;
        return std::nullopt;
      }
      return PdfObject(std::move(*n));
    }
    case 'f':
    case 't': {
      auto b = pdf_parse_bool_keyword(r);
      if (!b) return std::nullopt;
      return PdfObject(*b);
    }
    case 'n':
      if (r.eat("null")) return PdfObject(std::monostate{});
      return std::nullopt;
    default:
      break;
  }
  if (c == '+' || c == '-' || c == '.' || is_digit(static_cast<uint8_t>(c))) {
    auto n = pdf_read_number(r);
    if (!n) return std::nullopt;
    return PdfObject(*n);
  }
  // An unknown word is consumed and read as null, so that a stray token such as xyz does not stop
  // the caller.
  if (is_regular(static_cast<uint8_t>(c))) {
    while (r.pos < r.len && is_regular(r.data[r.pos])) ++r.pos;
    return PdfObject(std::monostate{});
  }
  return std::nullopt;
}

std::optional<PdfMaybeRef<PdfObject>> pdf_parse_maybe_ref(PdfReader& r,
                                                          const PdfObjectContext& ctx) {
  if (!ctx.content()) {
    // The reference is tried first, since its leading number would also parse as an object.
    // Content streams hold no indirect references, so there the test is left out.
    if (auto ref = pdf_parse_ref(r)) return PdfMaybeRef<PdfObject>(*ref);
  }
  auto o = pdf_parse_object(r, ctx);
  if (!o) return std::nullopt;
  return PdfMaybeRef<PdfObject>(std::move(*o));
}

std::optional<std::pair<size_t, size_t>> pdf_value_span(PdfReader& r, const PdfObjectContext& ctx) {
  size_t s = r.pos;
  if (!skip_value(r, ctx.content())) return std::nullopt;
  return std::make_pair(s, r.pos);
}

namespace {
// Common frame of the indirect parsers: reads the "n g obj" header, runs body under a context that
// knows this object, and takes "endobj" if it is there. Its absence is no error. Returns the value
// with the object's number.
template <class F>
auto parse_indirect(PdfReader& r, const PdfObjectContext& ctx, F&& body) -> std::optional<std::pair<
    typename std::invoke_result_t<F, PdfReader&, const PdfObjectContext&>::value_type, PdfObjRef>> {
  const size_t start = r.pos;
  auto h = pdf_parse_obj_header(r);
  if (!h) return std::nullopt;
  PdfObjectContext c = ctx;
  if (c.is_shared()) {
    // An object already on the path being resolved refers back to itself; refusing it here ends
    // what would be an endless recursion.
    if (c.get()->visited.contains(*h)) {
      r.pos = start;
      return std::nullopt;
    }
    // The change is made on a private copy, so the caller's context does not take on this object's
    // number or its visited entry.
    PdfParseContext& p = c.make_private();
    p.current = *h;
    p.visited.push(*h);
  }
  pdf_skip_ws_and_comments(r);
  auto v = body(r, c);
  if (!v) {
    r.pos = start;
    return std::nullopt;
  }
  pdf_skip_ws_and_comments(r);
  r.eat("endobj");
  return std::make_pair(std::move(*v), *h);
}
}  // namespace

std::optional<std::pair<DictRef, PdfObjRef>> pdf_parse_indirect_dict(PdfReader& r,
                                                                     const PdfObjectContext& ctx) {
  return parse_indirect(
      r, ctx, [](PdfReader& rr, const PdfObjectContext& c) { return pdf_parse_dict(rr, c); });
}

std::optional<std::pair<PdfStream, PdfObjRef>> pdf_parse_indirect_stream(
    PdfReader& r, const PdfObjectContext& ctx) {
  return parse_indirect(
      r, ctx, [](PdfReader& rr, const PdfObjectContext& c) { return pdf_parse_stream(rr, c); });
}

// ---- arrays ----

std::optional<PdfMaybeRef<PdfObject>> PdfArrayIter::next() {
  pdf_skip_ws_and_comments(r_);
  if (r_.at_end()) return std::nullopt;
  size_t s = r_.pos;
  if (!ctx_.content()) {
    if (auto ref = pdf_parse_ref(r_)) return PdfMaybeRef<PdfObject>(*ref);
  }
  if (auto o = pdf_parse_object(r_, ctx_)) return PdfMaybeRef<PdfObject>(std::move(*o));
  r_.pos = s;
  if (skip_value(r_, ctx_.content()) && r_.pos > s)
    return PdfMaybeRef<PdfObject>(PdfObject(std::monostate{}));
  r_.pos = s;
  return std::nullopt;
}

std::optional<PdfObject> PdfArrayIter::next_object() {
  auto m = next();
  if (!m) return std::nullopt;
  // Alternative 1 is a direct object and 0 a reference. A reference that does not resolve gives
  // nullopt just like the end of the array, but the iterator has already moved past it.
  if (m->index() == 1) return std::move(std::get<1>(*m));
  auto v = resolve_chain<ReadObject>(std::get<0>(*m), ctx_);
  if (!v) return std::nullopt;
  return v;
}

std::optional<float> PdfArrayIter::next_f32() {
  pdf_skip_ws_and_comments(r_);
  if (r_.at_end()) return std::nullopt;
  if (!ctx_.content()) {
    size_t s = r_.pos;
    if (auto ref = pdf_parse_ref(r_)) {
      auto v = resolve_chain<ReadF32>(*ref, ctx_);
      // Steps back to the reference when it does not resolve to a number, so the caller can read
      // the element in another way.
      if (!v) r_.pos = s;
      return v;
    }
  }
  return pdf_read_number_f32(r_);
}

std::optional<PdfStream> PdfArrayIter::next_stream() {
  pdf_skip_ws_and_comments(r_);
  if (r_.at_end()) return std::nullopt;
  if (!ctx_.content()) {
    if (auto ref = pdf_parse_ref(r_)) return resolve_chain<ReadStream>(*ref, ctx_);
  }
  return pdf_parse_stream(r_, ctx_);
}

// Counts by reading to the end, so the iterator is used up afterwards. References are counted
// without being resolved.
size_t PdfArrayIter::count_remaining() {
  size_t n = 0;
  while (next()) ++n;
  return n;
}

// ---- dates ----

std::optional<PdfDate> pdf_parse_date(ByteView b) {
  if (b.size() < 2 || b[0] != 'D' || b[1] != ':') return std::nullopt;
  size_t pos = 2;
  // Reads one fixed-width field; nullopt when absent (nothing consumed), -1 when malformed.
  auto field = [&](size_t width) -> std::optional<int> {
    if (pos >= b.size() || b[pos] == '+' || b[pos] == '-' || b[pos] == 'Z') return std::nullopt;
    if (b.size() - pos < width) return std::nullopt;
    size_t s = pos;
    // The width is consumed even when the field turns out malformed, so the fields after it stay
    // aligned.
    pos += width;
    size_t i = s;
    if (b[i] == '+') ++i;
    if (i == pos) return -1;
    int v = 0;
    for (; i < pos; ++i) {
      if (!is_digit(b[i])) return -1;
      v = v * 10 + (b[i] - '0');
    }
    return v;
  };
  auto ranged = [](std::optional<int> v, int lo, int hi, int def) {
    if (!v || *v < lo || *v > hi) return def;
    return *v;
  };
  PdfDate d;
  auto y = field(4);
  if (!y || *y < 0 || *y > 9999) return std::nullopt;
  d.year = static_cast<uint16_t>(*y);
  d.month = static_cast<uint8_t>(ranged(field(2), 1, 12, 1));
  d.day = static_cast<uint8_t>(ranged(field(2), 1, 31, 1));
  d.hour = static_cast<uint8_t>(ranged(field(2), 0, 23, 0));
  d.minute = static_cast<uint8_t>(ranged(field(2), 0, 59, 0));
  d.second = static_cast<uint8_t>(ranged(field(2), 0, 59, 0));
  if (pos < b.size()) {
    // The byte here is the sign or Z and is consumed either way. After Z no digits are left to
    // read, and both offsets become 0.
    bool neg = b[pos] == '-';
    ++pos;
    int oh = ranged(field(2), 0, 23, 0);
    if (pos < b.size() && b[pos] == '\'') ++pos;
    int om = ranged(field(2), 0, 59, 0);
    // The sign is carried by the hours, the minutes being unsigned: -03'30' gives -3 and 30.
    d.offset_hours = static_cast<int8_t>(neg ? -oh : oh);
    d.offset_minutes = static_cast<uint8_t>(om);
  }
  return d;
}

// ---- conversions ----

bool pdf_object_equal(const PdfObject& a, const PdfObject& b) {
  if (a.index() != b.index()) return false;
  switch (a.index()) {
    case kNull:
      return true;
    case kBool:
      return std::get<bool>(a) == std::get<bool>(b);
    case kNumber: {
      const auto& x = std::get<PdfNumber>(a);
      const auto& y = std::get<PdfNumber>(b);
      if (x.is_integer != y.is_integer) return false;
      return x.is_integer ? x.i == y.i : x.r == y.r;
    }
    case kString:
      return std::get<PdfString>(a).bytes == std::get<PdfString>(b).bytes;
    case kName:
      return std::get<PdfName>(a) == std::get<PdfName>(b);
    case kDict:
      return as_text(std::get<DictRef>(a)->view()) == as_text(std::get<DictRef>(b)->view());
    case kArray:
      return as_text(std::get<PdfArray>(a).view()) == as_text(std::get<PdfArray>(b).view());
    case kStream: {
      const auto& x = std::get<PdfStream>(a);
      const auto& y = std::get<PdfStream>(b);
      return as_text(x.dict->view()) == as_text(y.dict->view()) &&
             as_text(x.data) == as_text(y.data);
    }
  }
  return false;
}

// Takes integers only, so a real such as 3.0 gives nullopt. The unsigned conversions below go
// through as_i64 instead and check only the range of its result.
std::optional<int32_t> pdf_object_as_i32(const PdfObject& o) {
  if (o.index() != kNumber) return std::nullopt;
  const auto& n = std::get<PdfNumber>(o);
  if (!n.is_integer || n.i < INT32_MIN || n.i > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(n.i);
}
std::optional<double> pdf_object_to_f64(const PdfObject& o) {
  if (o.index() != kNumber) return std::nullopt;
  return std::get<PdfNumber>(o).as_f64();
}
std::optional<float> pdf_object_to_f32(const PdfObject& o) {
  auto v = pdf_object_to_f64(o);
  if (!v) return std::nullopt;
  return static_cast<float>(*v);
}
std::optional<uint16_t> pdf_object_to_u16(const PdfObject& o) {
  if (o.index() != kNumber) return std::nullopt;
  int64_t v = std::get<PdfNumber>(o).as_i64();
  if (v < 0 || v > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(v);
}
std::optional<uint32_t> pdf_object_to_u32(const PdfObject& o) {
  if (o.index() != kNumber) return std::nullopt;
  int64_t v = std::get<PdfNumber>(o).as_i64();
  if (v < 0 || v > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// A single byte outside 0x20 to 0x7E turns the whole string to hex: 41 0A gives <410A>. Otherwise
// parentheses and backslashes are escaped, so a(b gives (a\(b), and an empty string gives ().
std::string pdf_escape_string(ByteView b) {
  bool printable = true;
  for (uint8_t c : b)
    if (c < 0x20 || c > 0x7E) printable = false;
  std::string out;
  if (!printable) {
    static const char* hex = "0123456789ABCDEF";
    out.push_back('<');
    for (uint8_t c : b) {
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
    out.push_back('>');
    return out;
  }
  out.push_back('(');
  for (uint8_t c : b) {
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back(')');
  return out;
}

std::string pdf_object_to_text(const PdfObject& o) {
  switch (o.index()) {
    case kNull:
      return "null";
    case kBool:
      return std::get<bool>(o) ? "true" : "false";
    case kNumber: {
      const auto& n = std::get<PdfNumber>(o);
      if (n.is_integer) return std::to_string(n.i);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.10g", n.r);
      std::string s = buf;
      // Keeps a whole real apart from an integer: 2.0 is printed as "2" and becomes "2.0", while
      // 1e+20 stays as it is.
      if (s.find_first_of(".e") == std::string::npos) s += ".0";
      return s;
    }
    case kString:
      return pdf_escape_string(std::get<PdfString>(o).view());
    case kName: {
      std::string s = "/";
      for (uint8_t c : std::get<PdfName>(o).view()) {
        // Escapes whatever would end the name or be misread when parsed again: "A B" gives /A#20B.
        // The buffer holds "#", two digits and the terminator.
        if (c < 0x21 || c > 0x7E || c == '#' || !is_regular(c)) {
          char buf[4];
          std::snprintf(buf, sizeof buf, "#%02X", c);
          s += buf;
        } else {
          s.push_back(static_cast<char>(c));
        }
      }
      return s;
    }
    case kDict:
      return std::string(as_text(std::get<DictRef>(o)->view()));
    case kArray:
      return "[" + std::string(as_text(std::get<PdfArray>(o).view())) + "]";
    case kStream: {
      const auto& s = std::get<PdfStream>(o);
      // For a stream only the dictionary and the size of the stored data are given, so this text
      // cannot be parsed back into the stream.
      return std::string(as_text(s.dict->view())) + "\nstream (" + std::to_string(s.data.size()) +
             " bytes)";
    }
  }
  return "null";
}

}  // namespace folaria::syntax
