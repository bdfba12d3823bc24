#pragma once
// The document's cross-reference handle: the object index with its one-time repair, typed
// resolution of indirect references (objects at file offsets and members of object streams),
// the decoded-object-stream slots, the resolution guard and the caches.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "pdf/syntax/crypt/crypt_keys.h"
#include "pdf/syntax/crypt_handler.h"
#include "pdf/syntax/object.h"

namespace folaria::syntax {

struct PdfXrefEntry {
  enum Kind : uint8_t { InFile = 0, InObjStm = 1 };
  uint64_t offset = 0;  // InFile
  uint64_t index = 0;   // InObjStm
  uint32_t stm = 0;     // InObjStm
  Kind kind = InFile;
  static PdfXrefEntry at(uint64_t off) { return PdfXrefEntry{off, 0, 0, InFile}; }
  static PdfXrefEntry member(uint32_t stm, uint64_t idx) {
    return PdfXrefEntry{0, idx, stm, InObjStm};
  }
  bool operator==(const PdfXrefEntry&) const = default;
};

struct RefHash {
  size_t operator()(const PdfObjRef& r) const {
    uint64_t k = (static_cast<uint64_t>(r.num) << 32) | r.gen;
    k *= 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(k ^ (k >> 29));
  }
};
// The object index. Object numbers are mostly dense, so an entry lives in a plain array indexed by
// its number (no allocation per entry, and objects resolved in file order are read in order);
// numbers far beyond the entry count, further generations of a number and entries the array
// cannot hold go to a small open-addressing table. An array slot is 16 bytes: the number is its
// place, and the entry is packed, so entries are handed out as values.
class XrefIndexMap {
 public:
  using value_type = std::pair<PdfObjRef, PdfXrefEntry>;

  class const_iterator {
   public:
    struct Arrow {
      value_type v;
      const value_type* operator->() const { return &v; }
    };
    const_iterator() = default;
    const_iterator(const XrefIndexMap* m, int table, size_t pos) : m_(m), table_(table), pos_(pos) {
      skip();
    }
    value_type operator*() const { return m_->entry_at(table_, pos_); }
    Arrow operator->() const { return Arrow{**this}; }
    const_iterator& operator++() {
      ++pos_;
      skip();
      return *this;
    }
    bool operator==(const const_iterator& o) const { return table_ == o.table_ && pos_ == o.pos_; }

   private:
    friend class XrefIndexMap;
    void skip() {
      while (table_ < 2) {
        const size_t n = table_ == 0 ? m_->dense_.size() : m_->spill_.size();
        while (pos_ < n && !m_->used_at(table_, pos_)) ++pos_;
        if (pos_ < n) return;
        ++table_;
        pos_ = 0;
      }
    }
    const XrefIndexMap* m_ = nullptr;
    int table_ = 2;
    size_t pos_ = 0;
  };
  using iterator = const_iterator;

  // Writes through `index[k] = e`.
  class EntryRef {
   public:
    EntryRef(XrefIndexMap* m, PdfObjRef k) : m_(m), k_(k) {}
    EntryRef& operator=(const PdfXrefEntry& e) {
      m_->assign(k_, e);
      return *this;
    }
    operator PdfXrefEntry() const { return m_->at(k_); }  // NOLINT: implicit

   private:
    XrefIndexMap* m_;
    PdfObjRef k_;
  };

  const_iterator begin() const { return const_iterator(this, 0, 0); }
  const_iterator end() const { return const_iterator(this, 2, 0); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    dense_.clear();
    spill_.clear();
    size_ = spilled_ = 0;
  }
  void swap(XrefIndexMap& o) noexcept {
    dense_.swap(o.dense_);
    spill_.swap(o.spill_);
    std::swap(size_, o.size_);
    std::swap(spilled_, o.spilled_);
  }
  // A hint: about n entries are coming.
  void reserve(size_t n);
  const_iterator find(PdfObjRef k) const;
  size_t count(PdfObjRef k) const { return find(k) != end(); }
  PdfXrefEntry at(PdfObjRef k) const;
  // The entry of k, or none.
  std::optional<PdfXrefEntry> get(PdfObjRef k) const {
    auto [t, i] = locate(k);
    if (t < 0) return std::nullopt;
    return entry_at(t, i).second;
  }
  // The entry of k (inserted as the default entry when missing) once written to.
  EntryRef operator[](PdfObjRef k) {
    try_emplace(k, PdfXrefEntry{});
    return EntryRef(this, k);
  }
  std::pair<const_iterator, bool> try_emplace(PdfObjRef k, const PdfXrefEntry& e);
  // Inserts or replaces the entry of k; rows read in order mostly land in the array directly.
  void assign(PdfObjRef k, const PdfXrefEntry& e) {
    if (k.num < dense_.size() && spilled_ == 0 && packs(k, e)) {
      Dense& s = dense_[k.num];
      if (s.kind == 0) {
        s = pack(k, e);
        ++size_;
        return;
      }
      if (s.gen() == k.gen) {
        s = pack(k, e);
        return;
      }
    }
    assign_slow(k, e);
  }

 private:
  static constexpr size_t kDenseSlack = 1024;
  struct Dense {
    uint64_t where = 0;       // the offset, or the index within the stream
    uint32_t gen_or_stm = 0;  // a member of a stream is of generation 0
    uint32_t kind = 0;        // 0 empty, else 1 + the entry's kind
    uint32_t gen() const { return kind == 1 + PdfXrefEntry::InFile ? gen_or_stm : 0; }
  };
  static_assert(sizeof(Dense) == 16);
  struct Spill {
    static constexpr auto kEmpty = static_cast<PdfXrefEntry::Kind>(0xFF);
    value_type kv{PdfObjRef{}, PdfXrefEntry{0, 0, 0, kEmpty}};
    bool used() const { return kv.second.kind != kEmpty; }
  };
  // Whether the array holds the entry as given (the fields its kind does not use are zero).
  static bool packs(PdfObjRef k, const PdfXrefEntry& e) {
    return e.kind == PdfXrefEntry::InFile
               ? e.index == 0 && e.stm == 0
               : e.kind == PdfXrefEntry::InObjStm && e.offset == 0 && k.gen == 0;
  }
  static Dense pack(PdfObjRef k, const PdfXrefEntry& e) {
    Dense d;
    const bool in_file = e.kind == PdfXrefEntry::InFile;
    d.where = in_file ? e.offset : e.index;
    d.gen_or_stm = in_file ? k.gen : e.stm;
    d.kind = static_cast<uint32_t>(e.kind) + 1;
    return d;
  }
  bool used_at(int table, size_t pos) const {
    return table == 0 ? dense_[pos].kind != 0 : spill_[pos].used();
  }
  value_type entry_at(int table, size_t pos) const {
    if (table == 1) return spill_[pos].kv;
    const Dense& d = dense_[pos];
    const PdfObjRef k{static_cast<uint32_t>(pos), d.gen()};
    if (d.kind == 1 + PdfXrefEntry::InFile) return {k, PdfXrefEntry::at(d.where)};
    return {k, PdfXrefEntry::member(d.gen_or_stm, d.where)};
  }
  void assign_slow(PdfObjRef k, const PdfXrefEntry& e);
  // The place of k: (0, number) in the array, or (1, slot) in the table; -1 when absent.
  std::pair<int, size_t> locate(PdfObjRef k) const;
  size_t spill_probe(PdfObjRef k) const;  // k's slot, or the empty slot where it would go
  void spill_grow();
  // Puts k, absent from the table, into it (the size is the caller's); gives its slot.
  size_t spill_insert(PdfObjRef k, const PdfXrefEntry& e);
  std::vector<Dense> dense_;  // by object number
  std::vector<Spill> spill_;  // a power of two in size, at most 3/4 full
  size_t size_ = 0, spilled_ = 0;
};
// Inserts or replaces; gives the previous entry.
std::optional<PdfXrefEntry> xref_index_insert(XrefIndexMap& m, PdfObjRef id, PdfXrefEntry e);

// Read-only file bytes (memory-mapped or held in memory).
class FileBytes {
 public:
  // How the object streams of a mapped file are read: through the mapping, or each copied out
  // of the file with a read (two for one longer than expected). A first touch of a mapped page maps
  // the pages around it too, which on a virtual machine costs more than copying the few kilobytes a
  // walk reads of each of many streams spread over the file; a reader that goes on to read most of
  // the file (contents, images) maps those pages anyway.
  enum class StreamReads : uint8_t { Mapped, Copied };
  static std::shared_ptr<FileBytes> from_vector(Bytes b);
  // A view of bytes that outlive the returned object (no ownership).
  static std::shared_ptr<FileBytes> borrow(ByteView b);
  static std::shared_ptr<FileBytes> map_file(const std::string& path, std::string* error,
                                             StreamReads streams = StreamReads::Mapped);
  ~FileBytes();
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ByteView view() const { return ByteView(data_, size_); }
  // Gives back the mapped pages read so far (they stay readable: a later read maps them again
  // from the page cache), so a walk over a large file keeps only a window of it resident.
  void drop_resident() const;
  // Whether object streams are copied out of the file (see copy_out).
  bool copies_streams() const { return fd_ >= 0; }
  // Copies up to n bytes from offset `at` of the file into out, without mapping them; gives how
  // many (fewer at the file's end), or 0 when they cannot be read so. Streams written over one
  // another would be copied again and again: past a few times the file's size, nothing more is
  // copied (and the mapping serves).
  size_t copy_out(size_t at, size_t n, uint8_t* out) const;

 private:
  FileBytes() = default;
  Bytes owned_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  void* map_ = nullptr;
  int fd_ = -1;  // kept open while object streams are copied out
  mutable std::atomic<size_t> copied_{0};
  // Bytes read ahead of a copy that began where the last one ended (writers of object streams
  // mostly put them one after another): the next such copies come from them, not a read each.
  struct ReadAhead {
    std::mutex m;
    size_t at = 0, last_at = 0, last_end = SIZE_MAX;
    Bytes bytes;
  };
  mutable ReadAhead ahead_;
  bool read_all(size_t at, size_t n, uint8_t* out) const;
};

struct ObjStmOffsets {
  std::vector<std::pair<uint32_t, uint64_t>> members;  // object number, absolute offset
};

// Where a member of an object stream is parsed: a copy of its own bytes, or (when its end cannot
// be told) the stream's whole decoded bytes, kept for the document's life. `bounded`: the copy
// runs to the next member's offset instead of the value's end (see objstm_member_bytes).
struct ObjStmMemberBytes {
  const uint8_t* data = nullptr;
  size_t len = 0;
  size_t start = 0;
  bool bounded = false;
};
// The members of one object stream: their offsets within the decoded bytes, and each member's
// bytes once copied out, so that the decoded stream need not stay in memory.
struct ObjStmMembers {
  struct Member {
    uint64_t offset = 0;
    mutable std::atomic<const ObjStmMemberBytes*> bytes{nullptr};
  };
  explicit ObjStmMembers(size_t n) : members(new Member[n]), count(n) {}
  std::unique_ptr<Member[]> members;
  size_t count;
};

// Storage for the document's copied members, freed with the document.
class PdfMemberArena {
 public:
  PdfMemberArena() = default;
  PdfMemberArena(const PdfMemberArena&) = delete;
  PdfMemberArena& operator=(const PdfMemberArena&) = delete;
  // n bytes, 8-aligned.
  uint8_t* allocate(size_t n);
  // Keeps b alive for the document's life.
  void keep(std::shared_ptr<const UnclearedBytes> b);

 private:
  std::mutex m_;
  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
  uint8_t* at_ = nullptr;
  size_t left_ = 0;
  std::vector<std::shared_ptr<const UnclearedBytes>> kept_;
};

// Serialises object-stream work; re-entrant for its owner, refuses cycles and depth over 64.
class PdfResolveGuard {
 public:
  class Token {
   public:
    explicit Token(PdfResolveGuard* g) : g_(g) {}
    Token(Token&& o) noexcept : g_(o.g_) { o.g_ = nullptr; }
    Token(const Token&) = delete;
    ~Token() {
      if (g_) g_->exit();
    }

   private:
    PdfResolveGuard* g_;
  };
  std::optional<Token> enter(uint32_t num);

 private:
  void exit();
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::thread::id> owner_;
  std::vector<uint32_t> stack_;
  uint32_t waiting_ = 0;  // threads waiting for the guard
};

struct ObjStmResume;

// Decoded object streams, each decoded once; slots never move once created.
class PdfObjStmTable {
 public:
  PdfObjStmTable();
  ~PdfObjStmTable();
  struct Slot {
    // 0 not decoded (or given back), 1 decoded, 2 failed, 3 being inflated, 4 decoded and kept
    // for the document's life (a member is parsed in its whole bytes).
    std::atomic<int> state{0};
    std::mutex data_lock;
    std::shared_ptr<UnclearedBytes> data;  // while decoded; readers see it as const
    bool data_part = false;                // data is the front of the stream only (under data_lock)
    // The members' table once read (owned by the document's member cache).
    std::atomic<const ObjStmMembers*> offsets{nullptr};
    // The index found the stream at a file offset: 1 before the index's repair, 2 after it.
    std::atomic<int> entry_checked{0};
    // A stream decoded only as far as its members were asked for keeps its inflater here, to go
    // on from where its bytes end; held under grow_lock.
    std::mutex grow_lock;
    std::unique_ptr<ObjStmResume> resume;
    // Its inflater failed on a part: it is decoded whole from then on.
    std::atomic<bool> whole_next{false};
    bool decoded_before = false;  // under the table's recent_m_
    // The table's count of notes when this stream last became the newest (0: never).
    std::atomic<uint64_t> noted_at{0};
  };
  // The slot of a stream number (created on first use); null beyond the table's capacity.
  Slot* slot_for(uint32_t stm);
  // Records that s has just been decoded into `bytes` bytes; the decoded bytes of the streams
  // decoded longest ago are given back (their members are copied out as they are read).
  void note_decoded(Slot* s, size_t bytes);
  // Records that the decoded bytes of s were carried on to `bytes` bytes, which count against
  // the bound on the bytes that stay as they do when decoded.
  void note_grown(Slot* s, size_t bytes);
  // Records that the decoded bytes of s were read again: they are given back after those of the
  // streams read since (a page-tree node's stream is read between its kids' streams).
  void note_used(Slot* s);
  // The decoded bytes of s, or none (not decoded, or given back); `part`: whether they are the
  // front of the stream only.
  static std::shared_ptr<const UnclearedBytes> data_of(Slot* s, bool* part = nullptr);
  // An empty buffer to decode a stream into: one given back, whose storage is in memory already,
  // when there is one.
  UnclearedBytes spare_buffer();
  // About how many bytes the object streams copied out of the file lately took, from the object's
  // header to the end of "endstream" (the streams of a file are mostly of a size): how much to
  // read for the next one.
  std::atomic<size_t> copied_extent{3 << 10};

 private:
  Slot* at(uint64_t idx);
  void give_back(Slot* s);
  // Takes the stream decoded longest ago off the recent list (recent_m_ held); it is to be given
  // back.
  Slot* drop_oldest();
  // Stamps s, just put at the back of the recent list, as the newest (recent_m_ held).
  void made_newest(Slot* s);
  // Streams decoded lately, oldest first, whose bytes stay: enough for the threads of a walk each
  // reading a few streams at a time, within a bound on their bytes. When streams given back are
  // decoded again often (a page tree whose pages lie in many streams at once), more stay: kept
  // bytes cost less than decoding the same fronts over and over.
  static constexpr size_t kRecent = 32, kRecentMost = 128;
  static constexpr size_t kRecentBytes = 8 << 20;
  std::mutex recent_m_;
  std::pair<Slot*, size_t> recent_[kRecentMost] = {};
  size_t recent_first_ = 0, recent_count_ = 0, recent_bytes_ = 0;
  // Streams made the newest so far, and recent_count_, for note_used to read unlocked: a stream
  // made the newest fewer notes ago than half the list is long lies in the newer half, far from
  // being given back, and needs no move (the threads of a walk each reading their own streams
  // would otherwise queue on recent_m_ for every member).
  std::atomic<uint64_t> notes_{0};
  std::atomic<size_t> recent_size_{0};
  size_t recent_keep_ = kRecent, decodes_ = 0, decoded_again_ = 0;
  std::vector<UnclearedBytes> spare_;
  // Members of one stream are mostly asked for in a row: the stream number and slot index each
  // thread asked for last, (number << 32) | (index + 1), spare the locked lookup. The memo is
  // the thread's own, keyed by the table's serial number (unique in the process).
  const uint64_t serial_;
  std::mutex m_;
  std::unordered_map<uint32_t, uint64_t> index_;
  std::atomic<Slot*> buckets_[32];
  std::mutex alloc_m_;
};

// Large dictionaries parsed again at the same address reuse their key index.
class PdfDictCache {
 public:
  struct Entry {
    Bytes copy;
    std::shared_ptr<KeyIndexCell> index;
  };
  std::shared_ptr<const Entry> lookup(const uint8_t* addr, size_t remaining);
  void insert(const uint8_t* addr, ByteView bytes, std::shared_ptr<KeyIndexCell> index);
  static constexpr size_t kMinLength = 1024;
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxTotal = 8u << 20;

 private:
  std::mutex m_;
  std::unordered_map<const uint8_t*, std::shared_ptr<const Entry>> entries_;
  size_t total_ = 0;
  // A bit per hashed address of the entries: lookups of the many addresses without an entry take
  // no lock (several threads parse at once).
  static size_t filter_bit(const uint8_t* addr) {
    uint64_t k = reinterpret_cast<uintptr_t>(addr) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(k >> 54);
  }
  std::atomic<uint64_t> filter_[16] = {};
};

// Remembers where "endstream" searches over one immutable buffer ended, so that crafted input
// with many unterminated streams is searched once.
class EndstreamMemo {
 public:
  // npos: none at or after from.
  size_t find(ByteView hay, size_t from);

 private:
  std::mutex m_;
  size_t none_from_ = SIZE_MAX;
  size_t last_from_ = SIZE_MAX, last_at_ = SIZE_MAX;
};
size_t find_endstream(ByteView hay, size_t from);

struct PdfInfo {
  std::optional<Bytes> title, author, subject, keywords, creator, producer;
  std::optional<PdfDate> creation_date, mod_date;
};

// The index's reader-writer lock. Readers count themselves in a stripe of their own thread's, so
// that the threads of a walk, each looking objects up all the time, do not share one counter; a
// writer (the index changes at most once, when it is repaired) waits for every stripe to empty.
// Not recursive for readers while a writer waits.
class PdfIndexLock {
 public:
  void lock_shared() {
    std::atomic<uint32_t>& n = stripe();
    while (true) {
      n.fetch_add(1, std::memory_order_seq_cst);
      if (!writing_.load(std::memory_order_seq_cst)) return;
      n.fetch_sub(1, std::memory_order_release);
      while (writing_.load(std::memory_order_acquire))
        writing_.wait(true, std::memory_order_acquire);
    }
  }
  void unlock_shared() { stripe().fetch_sub(1, std::memory_order_release); }
  void lock();
  void unlock();

 private:
  static constexpr size_t kStripes = 16;
  struct alignas(64) Stripe {
    std::atomic<uint32_t> readers{0};
  };
  std::atomic<uint32_t>& stripe() { return stripes_[thread_stripe()].readers; }
  static size_t thread_stripe();
  Stripe stripes_[kStripes];
  std::atomic<bool> writing_{false};
  std::mutex writers_;
};

// One walk that runs ahead over the page tree on several threads (see PdfSpeculation).
struct PdfSpeculativeWalk {
  std::atomic<bool> failed{false};
  std::atomic<bool> ended{false};
};
// A document's walks ahead, numbered from 1 in the contexts they mark. A number is never given
// again: the objects a walk resolved keep its number after it has ended.
class PdfSpeculativeWalks {
 public:
  static constexpr unsigned kMost = 255;
  // A new walk's number; 0 once the document has had kMost (its later walks go in order).
  uint8_t begin() {
    const unsigned n = next_.fetch_add(1, std::memory_order_relaxed);
    if (n >= kMost) {
      next_.store(kMost, std::memory_order_relaxed);
      return 0;
    }
    return static_cast<uint8_t>(n + 1);
  }
  PdfSpeculativeWalk& at(uint8_t number) { return walks_[number - 1]; }

 private:
  std::atomic<unsigned> next_{0};
  PdfSpeculativeWalk walks_[kMost];
};

class PdfXref {
 public:
  std::shared_ptr<FileBytes> file;
  ByteView bytes() const { return file ? file->view() : ByteView(); }

  mutable PdfIndexLock index_lock;
  XrefIndexMap index;
  bool repaired = false;

  std::mutex member_cache_lock;
  std::unordered_map<uint32_t, std::shared_ptr<const ObjStmMembers>> member_cache;
  PdfMemberArena member_bytes;

  PdfObjStmTable objstm;
  PdfResolveGuard guard;
  PdfDictCache dict_cache;
  EndstreamMemo endstream_memo;
  PdfSpeculativeWalks speculative_walks;
  SecretBytes password;  // wiped when the document goes away; never printed
  // Why a page's content stopped early, by page object, as its first reading found it: what the
  // line that says so prints, without reading the content again.
  std::mutex content_stop_lock;
  std::unordered_map<uint64_t, std::string> content_stops;

  // Document fields, written by set-up only.
  std::shared_ptr<const PdfCryptHandler> crypt;
  std::shared_ptr<const PdfInfo> info;
  PdfObjRef catalog{0, 0};
  PdfObjRef page_root{0, 0};
  uint8_t version = 255;
  bool optional_content = false;
  Bytes trailer_bytes;  // the trailer dictionary set-up read (empty for a catalog set-up)

  std::optional<PdfXrefEntry> lookup(PdfObjRef id, bool* repaired_out = nullptr) const;
  size_t object_count() const;
};
using PdfXrefHandle = std::shared_ptr<PdfXref>;

void xref_repair_once(PdfXref& x);
// The same repair with an index the caller rebuilt by scan already; nothing when one was made.
void xref_repair_with(PdfXref& x, const XrefIndexMap& rebuilt);
std::pair<bool, std::shared_ptr<const ObjStmMembers>> pdf_object_cache_get(PdfXref& x,
                                                                           uint32_t stm);
std::shared_ptr<const ObjStmMembers> pdf_object_cache_insert(
    PdfXref& x, uint32_t stm, std::shared_ptr<const ObjStmMembers> v);
std::optional<ObjStmOffsets> objstm_read_offsets(uint64_t n, uint64_t first, ByteView data);

// Type readers: how a value of each type is read at its bytes.
struct PdfRect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const PdfRect&) const = default;
};
struct ReadDict {
  using T = DictRef;
  static std::optional<T> read(PdfReader&, const PdfObjectContext&);
};
struct ReadStream {
  using T = PdfStream;
  static std::optional<T> read(PdfReader&, const PdfObjectContext&);
};
struct ReadArray {
  using T = PdfArray;
  static std::optional<T> read(PdfReader&, const PdfObjectContext&);
};
struct ReadObject {
  using T = PdfObject;
  static std::optional<T> read(PdfReader&, const PdfObjectContext&);
};
struct ReadString {
  using T = PdfString;
  static std::optional<T> read(PdfReader&, const PdfObjectContext&);
};
struct ReadName {
  using T = PdfName;
  static std::optional<T> read(PdfReader&, const PdfObjectContext&);
};
struct ReadRect {
  using T = PdfRect;
  static std::optional<T> read(PdfReader&, const PdfObjectContext&);
};
struct ReadBool {
  using T = bool;
  static std::optional<T> read(PdfReader&, const PdfObjectContext&);
};
struct ReadI64 {
  using T = int64_t;
  static std::optional<T> read(PdfReader&, const PdfObjectContext&);
};
struct ReadU64 {
  using T = uint64_t;
  static std::optional<T> read(PdfReader&, const PdfObjectContext&);
};
struct ReadI32 {
  using T = int32_t;
  static std::optional<T> read(PdfReader&, const PdfObjectContext&);
};
struct ReadU32 {
  using T = uint32_t;
  static std::optional<T> read(PdfReader&, const PdfObjectContext&);
};
struct ReadU16 {
  using T = uint16_t;
  static std::optional<T> read(PdfReader&, const PdfObjectContext&);
};
struct ReadU8 {
  using T = uint8_t;
  static std::optional<T> read(PdfReader&, const PdfObjectContext&);
};
struct ReadF64 {
  using T = double;
  static std::optional<T> read(PdfReader&, const PdfObjectContext&);
};
struct ReadF32 {
  using T = float;
  static std::optional<T> read(PdfReader&, const PdfObjectContext&);
};

// A walk that runs ahead on several threads: resolution for it does not repair the index and does
// not accept a refusal of the resolution guard (both depend on the order of resolutions), but
// marks the walk failed, so that it is dropped for a walk in order. The contexts the walk starts
// from are marked with it, and every resolution through them (or through what they parse) carries
// the mark on, whichever thread runs it; resolutions in other contexts run as ever.
class PdfSpeculation {
 public:
  explicit PdfSpeculation(PdfXref* doc);
  // Ends the walk: what it leaves behind resolves as any other object does.
  ~PdfSpeculation();
  PdfSpeculation(const PdfSpeculation&) = delete;
  PdfSpeculation& operator=(const PdfSpeculation&) = delete;
  // False without a document, or when it can begin no more walks ahead.
  explicit operator bool() const { return walk_ != nullptr; }
  // `c` marked for this walk (a private copy; a context without a document resolves nothing).
  PdfObjectContext mark(const PdfObjectContext& c) const;
  bool has_failed() const { return walk_->failed.load(std::memory_order_relaxed); }
  void fail() { walk_->failed.store(true, std::memory_order_relaxed); }
  // True (and the walk marked failed) when the resolution in `c` runs for a running walk.
  static bool refuse(const PdfObjectContext& c);
  // Whether the walk the resolution in `c` runs for has failed: what it then works out may depend
  // on the order of resolutions and is not kept for later.
  static bool failed(const PdfObjectContext& c);

 private:
  uint8_t number_;
  PdfSpeculativeWalk* walk_;
};

// One resolution: none, a further reference, or the value.
template <class R>
std::optional<PdfMaybeRef<typename R::T>> xref_resolve(PdfXref* x, uint32_t num, uint32_t gen,
                                                       const PdfObjectContext& owner);
// Resolution followed through references, at most 33 calls in all.
template <class R>
std::optional<typename R::T> resolve_chain(PdfObjRef ref, const PdfObjectContext& owner) {
  PdfXref* x = owner.doc();
  if (!x) return std::nullopt;
  for (int i = 0; i < 33; ++i) {
    auto res = xref_resolve<R>(x, ref.num, ref.gen, owner);
    if (!res) return std::nullopt;
    if (res->index() == 1) return std::move(std::get<1>(*res));
    ref = std::get<0>(*res);
  }
  return std::nullopt;
}

// Dictionary getters: the value or-ref forms, and resolving forms.
template <class R>
std::optional<PdfMaybeRef<typename R::T>> dict_get_or_ref(const PdfDict& d, std::string_view key) {
  auto r = d.value_reader(key);
  if (!r) return std::nullopt;
  if (auto ref = pdf_parse_ref(*r)) return PdfMaybeRef<typename R::T>(*ref);
  auto v = R::read(*r, d.ctx);
  if (!v) return std::nullopt;
  return PdfMaybeRef<typename R::T>(std::move(*v));
}
template <class R>
std::optional<typename R::T> dict_get(const PdfDict& d, std::string_view key) {
  auto m = dict_get_or_ref<R>(d, key);
  if (!m) return std::nullopt;
  if (m->index() == 1) return std::move(std::get<1>(*m));
  return resolve_chain<R>(std::get<0>(*m), d.ctx);
}
template <class R>
std::optional<typename R::T> maybe_ref_resolve(PdfMaybeRef<typename R::T> m,
                                               const PdfObjectContext& ctx) {
  if (m.index() == 1) return std::move(std::get<1>(m));
  return resolve_chain<R>(std::get<0>(m), ctx);
}

inline std::optional<DictRef> pdf_dict_get_dict(const PdfDict& d, std::string_view k) {
  return dict_get<ReadDict>(d, k);
}
inline std::optional<PdfStream> pdf_dict_get_stream(const PdfDict& d, std::string_view k) {
  return dict_get<ReadStream>(d, k);
}
inline std::optional<PdfArray> pdf_dict_get_array(const PdfDict& d, std::string_view k) {
  return dict_get<ReadArray>(d, k);
}
inline std::optional<PdfObject> pdf_dict_get_object(const PdfDict& d, std::string_view k) {
  return dict_get<ReadObject>(d, k);
}
inline std::optional<PdfName> pdf_dict_get_name(const PdfDict& d, std::string_view k) {
  return dict_get<ReadName>(d, k);
}
inline std::optional<PdfString> pdf_dict_get_string(const PdfDict& d, std::string_view k) {
  return dict_get<ReadString>(d, k);
}
inline std::optional<PdfRect> pdf_dict_get_rect(const PdfDict& d, std::string_view k) {
  return dict_get<ReadRect>(d, k);
}
inline std::optional<uint64_t> pdf_dict_get_u64(const PdfDict& d, std::string_view k) {
  return dict_get<ReadU64>(d, k);
}
inline std::optional<uint32_t> pdf_dict_get_u32(const PdfDict& d, std::string_view k) {
  return dict_get<ReadU32>(d, k);
}
inline std::optional<int32_t> pdf_dict_get_i32(const PdfDict& d, std::string_view k) {
  return dict_get<ReadI32>(d, k);
}
inline std::optional<int64_t> pdf_dict_get_integer(const PdfDict& d, std::string_view k) {
  return dict_get<ReadI64>(d, k);
}
inline std::optional<double> pdf_dict_get_f64(const PdfDict& d, std::string_view k) {
  return dict_get<ReadF64>(d, k);
}
inline std::optional<bool> pdf_dict_get_bool(const PdfDict& d, std::string_view k) {
  return dict_get<ReadBool>(d, k);
}
inline std::optional<uint8_t> pdf_dict_get_u8(const PdfDict& d, std::string_view k) {
  return dict_get<ReadU8>(d, k);
}
inline std::optional<PdfMaybeRef<uint32_t>> pdf_dict_get_u32_or_ref(const PdfDict& d,
                                                                    std::string_view k) {
  return dict_get_or_ref<ReadU32>(d, k);
}
inline std::optional<PdfMaybeRef<PdfName>> pdf_dict_get_name_or_ref(const PdfDict& d,
                                                                    std::string_view k) {
  return dict_get_or_ref<ReadName>(d, k);
}
// A reference, or an inline dictionary parsed in place.
inline std::optional<PdfMaybeRef<DictRef>> pdf_dict_get_dict_or_ref(const PdfDict& d,
                                                                    std::string_view k) {
  return dict_get_or_ref<ReadDict>(d, k);
}
bool pdf_dict_name_is(const PdfDict& d, std::string_view key, std::string_view value);

std::optional<PdfRect> pdf_parse_rect(PdfReader& r, const PdfObjectContext& ctx);

// Decrypts with the document's handler; a copy when nothing applies.
std::optional<Bytes> pdf_decrypt_object_data(const PdfXref& x, uint32_t num, uint32_t gen,
                                             ByteView data, CryptTarget t, std::string_view name);

}  // namespace folaria::syntax
