#pragma once
// The object model of the syntax layer: parse contexts, strings, names, lazy arrays, dictionaries
// that keep their bytes and index their keys on demand, streams, and the value type PdfObject.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "pdf/syntax/reader.h"

namespace folaria::syntax {

class PdfXref;

// A list of object identities with room for 3 before it moves to the heap. Every object a
// document resolves carries one in its context, and chains of nested resolutions are short, so the
// list is kept small: the heap list, once there is one, takes the place of the inline room.
class RefList {
 public:
  constexpr RefList() {}
  RefList(const RefList& o) : n_(o.n_) {
    if (o.on_heap()) {
      heap_ = new std::vector<PdfObjRef>(*o.heap_);
    } else {
      std::copy(o.inline_, o.inline_ + o.n_, inline_);
    }
  }
  RefList& operator=(const RefList& o) {
    if (this != &o) {
      RefList t(o);
      swap(t);
    }
    return *this;
  }
  RefList(RefList&& o) noexcept : n_(o.n_) {
    if (o.on_heap()) {
      heap_ = o.heap_;
    } else {
      std::copy(o.inline_, o.inline_ + o.n_, inline_);
    }
    o.n_ = 0;
  }
  RefList& operator=(RefList&& o) noexcept {
    if (this != &o) {
      RefList t(std::move(o));
      swap(t);
    }
    return *this;
  }
  constexpr ~RefList() {
    if (on_heap()) delete heap_;
  }
  bool contains(PdfObjRef r) const {
    const PdfObjRef* p = data();
    for (size_t i = 0, n = size(); i < n; ++i)
      if (p[i] == r) return true;
    return false;
  }
  void push(PdfObjRef r) {
    if (n_ < kInline) {
      inline_[n_++] = r;
      return;
    }
    if (n_ == kInline) {
      auto* v = new std::vector<PdfObjRef>(inline_, inline_ + kInline);
      heap_ = v;
      n_ = kHeap;
    }
    heap_->push_back(r);
  }
  size_t size() const { return on_heap() ? heap_->size() : n_; }
  PdfObjRef operator[](size_t i) const { return data()[i]; }

 private:
  static constexpr uint8_t kInline = 3;
  static constexpr uint8_t kHeap = kInline + 1;  // the list is on the heap, which knows its size
  constexpr bool on_heap() const { return n_ == kHeap; }
  const PdfObjRef* data() const { return on_heap() ? heap_->data() : inline_; }
  void swap(RefList& o) noexcept {
    // The union is moved as bytes: either side holds refs or a pointer, by its own count.
    unsigned char t[sizeof(inline_)];
    std::memcpy(t, inline_, sizeof(inline_));
    std::memcpy(inline_, o.inline_, sizeof(inline_));
    std::memcpy(o.inline_, t, sizeof(inline_));
    std::swap(n_, o.n_);
  }
  union {
    PdfObjRef inline_[kInline] = {};
    std::vector<PdfObjRef>* heap_;
  };
  uint8_t n_ = 0;
};

// The fields lie in each other's tail room: a context is 56 bytes, one small allocation.
struct PdfParseContext {
  std::shared_ptr<PdfXref> doc;  // empty: no document
  [[no_unique_address]] RefList visited;
  bool content = false;
  bool in_objstm = false;
  // The walk ahead over doc's page tree that resolutions in this context run for, by its number
  // there (see PdfSpeculation); 0: none.
  uint8_t walk = 0;
  std::optional<PdfObjRef> current;
};

// Shared (a counted PdfParseContext, copied on write) or Detached (a content flag only). A
// detached content context points at a fixed context without a count, so the context is one
// pointer pair wide and copying either kind of detached context touches no count.
class PdfObjectContext {
 public:
  PdfObjectContext() = default;
  static PdfObjectContext detached(bool content) {
    PdfObjectContext c;
    if (content) c.shared_ = content_detached();
    return c;
  }
  static PdfObjectContext shared(std::shared_ptr<PdfParseContext> p) {
    PdfObjectContext c;
    c.shared_ = std::move(p);
    return c;
  }
  bool is_shared() const { return shared_ && shared_.get() != &kContentDetached; }
  bool content() const { return shared_ && shared_->content; }
  bool in_objstm() const { return shared_ && shared_->in_objstm; }
  PdfXref* doc() const { return shared_ ? shared_->doc.get() : nullptr; }
  const std::shared_ptr<PdfXref>* doc_handle() const {
    return is_shared() ? &shared_->doc : nullptr;
  }
  const PdfParseContext* get() const { return is_shared() ? shared_.get() : nullptr; }
  // Copy-on-write access; valid only for a shared context (a detached one becomes shared).
  PdfParseContext& make_private() {
    if (shared_.use_count() != 1) {
      shared_ = shared_ ? copy(*shared_) : std::make_shared<PdfParseContext>();
    }
    return *shared_;
  }
  // A private copy of a shared context: what a copy gives after make_private(), without taking
  // and giving back a count of this one on the way.
  PdfObjectContext private_copy() const {
    PdfObjectContext c;
    c.shared_ = copy(*shared_);
    return c;
  }
  void set_content(bool v) {
    if (is_shared()) {
      if (shared_->content != v) make_private().content = v;
    } else {
      shared_ = v ? content_detached() : nullptr;
    }
  }

 private:
  static const PdfParseContext kContentDetached;
  // A copy that counts the calling thread's alias of its document where there is one.
  static std::shared_ptr<PdfParseContext> copy(const PdfParseContext& p);
  // Aliases the fixed context without owning it: copies take no count.
  static std::shared_ptr<PdfParseContext> content_detached() {
    return std::shared_ptr<PdfParseContext>(std::shared_ptr<PdfParseContext>(),
                                            const_cast<PdfParseContext*>(&kContentDetached));
  }
  std::shared_ptr<PdfParseContext> shared_;
};

// Many threads resolving objects of one document each take a count of its handle for every object
// (its context holds one), all on the same counter. While one of these lives on a thread, the
// contexts that thread makes count an alias of the handle of its own instead; the alias holds
// one count of the document for them all, so the document lives exactly as long as before.
class PdfDocumentAlias {
 public:
  explicit PdfDocumentAlias(const std::shared_ptr<PdfXref>& doc);
  ~PdfDocumentAlias();
  PdfDocumentAlias(const PdfDocumentAlias&) = delete;
  PdfDocumentAlias& operator=(const PdfDocumentAlias&) = delete;
  // The calling thread's alias of doc, or none.
  static const std::shared_ptr<PdfXref>* of(const PdfXref* doc);

 private:
  std::shared_ptr<PdfXref> alias_;
  const PdfDocumentAlias* prev_;
};

// The fixed context of content-stream operands.
inline PdfObjectContext content_operand_context() { return PdfObjectContext::detached(true); }
PdfObjectContext pdf_parse_context_new(std::shared_ptr<PdfXref> doc);

struct PdfString {
  ByteStr bytes;
  ByteView view() const { return bytes.view(); }
};

struct KeyIndexCell;

// Key -> offset of the value's first byte within the dictionary's bytes; last occurrence wins.
// Keys are kept as offsets into the dictionary's own bytes; only names written with "#" escapes
// are copied out, so a small dictionary's index is one short array.
class KeyIndex {
 public:
  // `base` is the dictionary's first byte; a key that lies inside [base, base + len) is not copied.
  void insert(std::string_view key, uint32_t offset, const uint8_t* base, size_t len);
  // As insert, for a key known not to be present yet.
  void insert_unique(std::string_view key, uint32_t offset, const uint8_t* base, size_t len);
  // Keys at offsets in the dictionary's own bytes, given at once to an empty index: a parsed
  // dictionary's keys are all known before its index is made.
  struct OwnKey {
    uint32_t key_off, key_len, value_off;
  };
  void assign_own(const OwnKey* keys, size_t n) { entries_.assign_own(keys, n); }
  void reserve(size_t n) { entries_.reserve(n); }
  std::optional<uint32_t> find(std::string_view key, const uint8_t* base) const;
  size_t size() const { return entries_.size(); }
  std::string_view key(size_t i, const uint8_t* base) const {
    const Entries::Key k = entries_.key(i);
    const char* p = k.copied ? extra_->names.data() : reinterpret_cast<const char*>(base);
    return std::string_view(p + k.off, k.len);
  }
  uint32_t value_offset(size_t i) const { return entries_.value_off(i); }
  void finish(const uint8_t* base);  // builds the hash table of a large index
  // The cache's cell a dictionary shares (held here while this index stays empty).
  const std::shared_ptr<KeyIndexCell>& shared_cell() const { return extra_->shared; }
  void set_shared_cell(std::shared_ptr<KeyIndexCell> cell);

 private:
  struct Entry {
    uint32_t key_off;  // in the dictionary's bytes, or in the copied names when `copied`
    uint32_t value_off;
    uint32_t key_len : 31;
    uint32_t copied : 1;
  };
  struct Extra {
    std::string names;           // escaped keys, decoded
    std::vector<int32_t> table;  // open addressing over entries_, for large indexes
    std::shared_ptr<KeyIndexCell> shared;
  };
  // The entries of a dictionary of up to kInline keys (most of them) lie in the index itself, so
  // a parsed dictionary is one allocation; more go to the heap. While every offset and length fits
  // 16 bits (a dictionary under 64 KiB) an entry is kept in 8 bytes, else all are kept whole.
  class Entries {
   public:
    static constexpr uint32_t kInline = 6;
    Entries() {}
    Entries(Entries&& o) noexcept { take(o); }
    Entries& operator=(Entries&& o) noexcept {
      if (this != &o) {
        release();
        take(o);
      }
      return *this;
    }
    Entries(const Entries&) = delete;
    Entries& operator=(const Entries&) = delete;
    ~Entries() { release(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Entry operator[](size_t i) const {
      if (wide_) return static_cast<const Entry*>(heap_)[i];
      const Narrow& n = narrow()[i];
      return Entry{n.key_off, n.value_off, n.key_len, n.copied};
    }
    // The fields of entry i read one by one: an Entry made up from a short one is assembled in
    // memory a bit field at a time, and read back whole before those stores have landed.
    struct Key {
      uint32_t off, len;
      bool copied;
    };
    Key key(size_t i) const {
      if (wide_) {
        const Entry& e = static_cast<const Entry*>(heap_)[i];
        return Key{e.key_off, e.key_len, e.copied != 0};
      }
      const Narrow& n = narrow()[i];
      return Key{n.key_off, n.key_len, n.copied != 0};
    }
    uint32_t value_off(size_t i) const {
      return wide_ ? static_cast<const Entry*>(heap_)[i].value_off : narrow()[i].value_off;
    }
    // The entries in their form: whole, or short (each field of a short entry as in the whole).
    bool wide() const { return wide_; }
    const Entry* wide_data() const { return static_cast<const Entry*>(heap_); }
    struct Narrow {
      uint16_t key_off, value_off, key_len, copied;
    };
    const Narrow* narrow_data() const { return narrow(); }
    void set_value_off(size_t i, uint32_t v) {
      if (!wide_ && v > 0xFFFF) widen(cap_);
      if (wide_) {
        static_cast<Entry*>(heap_)[i].value_off = v;
      } else {
        narrow()[i].value_off = static_cast<uint16_t>(v);
      }
    }
    void reserve(size_t n) {
      if (n > cap_) grow(n);
    }
    // Into an empty list. Short entries (every field under 64 KiB, as in nearly every
    // dictionary) are written in one pass, with no check of room or form per entry.
    void assign_own(const OwnKey* k, size_t n) {
      uint32_t most = 0;
      for (size_t i = 0; i < n; ++i) most |= k[i].key_off | k[i].key_len | k[i].value_off;
      reserve(n);
      if (wide_ || size_ != 0 || most > 0xFFFF) {
        for (size_t i = 0; i < n; ++i) push_back({k[i].key_off, k[i].value_off, k[i].key_len, 0});
        return;
      }
      Narrow* p = narrow();
      for (size_t i = 0; i < n; ++i)
        p[i] = Narrow{static_cast<uint16_t>(k[i].key_off), static_cast<uint16_t>(k[i].value_off),
                      static_cast<uint16_t>(k[i].key_len), 0};
      size_ = static_cast<uint32_t>(n);
    }
    // The usual case (a short entry with room for it) apart, so that it is inlined.
    void push_back(const Entry& e) {
      if (!wide_ && size_ < cap_ && fits(e)) [[likely]] {
        narrow()[size_++] = narrow_of(e);
        return;
      }
      push_back_grown(e);
    }
    void push_back_grown(const Entry& e) {
      if (!wide_ && !fits(e)) widen(std::max<size_t>(cap_, size_ + 1));
      if (size_ == cap_) grow(size_t{cap_} * 2);
      if (wide_) {
        static_cast<Entry*>(heap_)[size_++] = e;
      } else {
        narrow()[size_++] = narrow_of(e);
      }
    }

   private:
    static bool fits(const Entry& e) {
      return e.key_off <= 0xFFFF && e.value_off <= 0xFFFF && e.key_len <= 0xFFFF;
    }
    static Narrow narrow_of(const Entry& e) {
      return Narrow{static_cast<uint16_t>(e.key_off), static_cast<uint16_t>(e.value_off),
                    static_cast<uint16_t>(e.key_len), static_cast<uint16_t>(e.copied)};
    }
    bool on_heap() const { return wide_ || cap_ > kInline; }
    Narrow* narrow() { return on_heap() ? static_cast<Narrow*>(heap_) : inline_; }
    const Narrow* narrow() const { return on_heap() ? static_cast<const Narrow*>(heap_) : inline_; }
    void grow(size_t n) {
      if (wide_) {
        auto* p = new Entry[n];
        std::copy(static_cast<Entry*>(heap_), static_cast<Entry*>(heap_) + size_, p);
        release();
        heap_ = p;
        wide_ = 1;
      } else {
        auto* p = new Narrow[n];
        std::copy(narrow(), narrow() + size_, p);
        release();
        heap_ = p;
      }
      cap_ = static_cast<uint32_t>(n);
    }
    // Every entry from now on is kept whole, on the heap.
    void widen(size_t n) {
      auto* p = new Entry[n];
      for (size_t i = 0; i < size_; ++i) p[i] = (*this)[i];
      const uint32_t size = size_;
      release();
      heap_ = p;
      size_ = size;
      cap_ = static_cast<uint32_t>(n);
      wide_ = 1;
    }
    void release() {
      if (wide_) {
        delete[] static_cast<Entry*>(heap_);
      } else if (cap_ > kInline) {
        delete[] static_cast<Narrow*>(heap_);
      }
      cap_ = kInline;
      wide_ = 0;
    }
    void take(Entries& o) {
      size_ = o.size_;
      cap_ = o.cap_;
      wide_ = o.wide_;
      if (o.on_heap()) {
        heap_ = o.heap_;
      } else {
        std::copy(o.inline_, o.inline_ + o.size_, inline_);
      }
      o.size_ = 0;
      o.cap_ = kInline;
      o.wide_ = 0;
    }
    union {
      Narrow inline_[kInline];
      void* heap_;
    };
    uint32_t size_ = 0;
    uint32_t cap_ : 31 = kInline;
    uint32_t wide_ : 1 = 0;
  };
  Entries entries_;
  std::unique_ptr<Extra> extra_;
};

// The flag sits after the index, so a dictionary's own flags fit in the cell's tail.
struct KeyIndexCell {
  KeyIndex index;
  std::atomic<bool> ready{false};
};

class PdfDict {
 public:
  // Provided, so that a value-initialized dictionary (make_shared) is not first cleared whole:
  // every field has its initializer, and the index's inline room is written before it is read.
  PdfDict() {}
  PdfObjectContext ctx;
  const uint8_t* bytes = nullptr;  // from "<<" through ">>" (or through the "D" of "ID")
  size_t len = 0;
  // The key index lives in the dictionary itself, or is shared with the document's dictionary
  // cache (large dictionaries parsed again at the same address): the shared cell is then held by
  // the own cell's index, which is otherwise unused.
  [[no_unique_address]] mutable KeyIndexCell own_index;
  bool inline_image = false;

  KeyIndexCell& index_cell() const { return shared_ ? *own_index.index.shared_cell() : own_index; }
  // Set once, before the dictionary is handed out.
  void share_index(std::shared_ptr<KeyIndexCell> cell) {
    own_index.index.set_shared_cell(std::move(cell));
    shared_ = true;
  }
  const std::shared_ptr<KeyIndexCell>& shared_index() const {
    static const std::shared_ptr<KeyIndexCell> none;
    return shared_ ? own_index.index.shared_cell() : none;
  }

  ByteView view() const { return ByteView(bytes, len); }
  const KeyIndex& key_index() const;
  std::optional<uint32_t> find(std::string_view key) const { return key_index().find(key, bytes); }
  bool contains(std::string_view key) const { return find(key).has_value(); }
  // A reader over the bytes from the value of key to the end.
  std::optional<PdfReader> value_reader(std::string_view key) const;
  std::vector<PdfName> keys() const;

 private:
  bool shared_ = false;
};
using DictRef = std::shared_ptr<const PdfDict>;

struct PdfArray {
  PdfObjectContext ctx;
  const uint8_t* bytes = nullptr;  // strictly between "[" and "]"
  size_t len = 0;
  ByteView view() const { return ByteView(bytes, len); }
};

struct PdfStream {
  DictRef dict;
  ByteView data;  // raw (still encoded and encrypted)
};

using PdfObject =
    std::variant<std::monostate, bool, PdfNumber, PdfString, PdfName, DictRef, PdfArray, PdfStream>;
enum PdfObjectTag : size_t { kNull, kBool, kNumber, kString, kName, kDict, kArray, kStream };

template <class T>
using PdfMaybeRef = std::variant<PdfObjRef, T>;

inline bool is_ref(const auto& m) { return m.index() == 0; }

// Parsing at a reader; on failure none with the position restored.
std::optional<PdfObject> pdf_parse_object(PdfReader& r, const PdfObjectContext& ctx);
std::optional<PdfMaybeRef<PdfObject>> pdf_parse_maybe_ref(PdfReader& r,
                                                          const PdfObjectContext& ctx);
std::optional<PdfString> pdf_parse_string(PdfReader& r, const PdfObjectContext& ctx);
// opening "<<" when !inline_form; closing ">>" or "ID".
std::optional<DictRef> pdf_parse_dict(PdfReader& r, const PdfObjectContext& ctx,
                                      bool inline_form = false);
std::optional<PdfStream> pdf_parse_stream(PdfReader& r, const PdfObjectContext& ctx);
// The stream at r only when its data is exactly /Length long and "endstream" follows it (as
// pdf_parse_stream reads it first): then nothing past the byte after that keyword was read.
std::optional<PdfStream> pdf_parse_stream_exact(PdfReader& r, const PdfObjectContext& ctx);
std::optional<PdfArray> pdf_parse_array(PdfReader& r, const PdfObjectContext& ctx);
std::optional<std::pair<DictRef, PdfObjRef>> pdf_parse_indirect_dict(PdfReader& r,
                                                                     const PdfObjectContext& ctx);
std::optional<std::pair<PdfStream, PdfObjRef>> pdf_parse_indirect_stream(
    PdfReader& r, const PdfObjectContext& ctx);
// The byte range of one value (a reference first outside content syntax).
std::optional<std::pair<size_t, size_t>> pdf_value_span(PdfReader& r, const PdfObjectContext& ctx);

// Iteration over a lazy array.
class PdfArrayIter {
 public:
  explicit PdfArrayIter(const PdfArray& a) : ctx_(a.ctx), r_(a.bytes, a.len) {}
  std::optional<PdfMaybeRef<PdfObject>> next();
  // Elements as objects with references resolved; a failed resolution gives Null.
  std::optional<PdfObject> next_object();
  std::optional<float> next_f32();
  std::optional<PdfStream> next_stream();
  size_t count_remaining();
  PdfReader& reader() { return r_; }
  const PdfObjectContext& ctx() const { return ctx_; }

 private:
  PdfObjectContext ctx_;
  PdfReader r_;
};

// Stream data.
struct RawData {
  ByteView view;
  std::shared_ptr<Bytes> owned;  // set when decrypted
};
RawData pdf_stream_raw_data(const PdfStream& s);
// Data by /Length: strict checks what follows, lenient does not.
std::optional<ByteView> pdf_stream_data_by_length(const PdfDict& d, PdfReader& r, bool strict);

// Dates.
struct PdfDate {
  uint16_t year = 0;
  uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int8_t offset_hours = 0;
  uint8_t offset_minutes = 0;
  bool operator==(const PdfDate&) const = default;
};
std::optional<PdfDate> pdf_parse_date(ByteView b);

// Structural equality (dictionaries and arrays by raw bytes).
bool pdf_object_equal(const PdfObject& a, const PdfObject& b);
std::optional<int32_t> pdf_object_as_i32(const PdfObject& o);
std::optional<float> pdf_object_to_f32(const PdfObject& o);
std::optional<double> pdf_object_to_f64(const PdfObject& o);
std::optional<uint16_t> pdf_object_to_u16(const PdfObject& o);
std::optional<uint32_t> pdf_object_to_u32(const PdfObject& o);

// Writes an object back in PDF syntax (for the command line and tests).
std::string pdf_object_to_text(const PdfObject& o);
std::string pdf_escape_string(ByteView b);

}  // namespace folaria::syntax
