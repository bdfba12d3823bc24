#include "pdf/syntax/xref.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "pdf/syntax/filter.h"
#include "pdf/syntax/prefault.h"
#include "pdf/syntax/repair.h"

namespace folaria::syntax {

namespace {
size_t spill_hash(PdfObjRef k) {
  uint64_t x = (static_cast<uint64_t>(k.num) << 32) | k.gen;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return static_cast<size_t>(x);
}
}  // namespace

size_t XrefIndexMap::spill_probe(PdfObjRef k) const {
  const size_t mask = spill_.size() - 1;
  size_t i = spill_hash(k) & mask;
  while (spill_[i].used() && !(spill_[i].kv.first == k)) i = (i + 1) & mask;
  return i;
}

void XrefIndexMap::spill_grow() {
  std::vector<Spill> old(std::max<size_t>(16, spill_.size() * 2));
  old.swap(spill_);
  for (const Spill& s : old)
    if (s.used()) spill_[spill_probe(s.kv.first)] = s;
}

std::pair<int, size_t> XrefIndexMap::locate(PdfObjRef k) const {
  if (k.num < dense_.size() && dense_[k.num].kind != 0 && dense_[k.num].gen() == k.gen)
    return {0, k.num};
  if (spilled_ == 0) return {-1, 0};
  size_t i = spill_probe(k);
  if (!spill_[i].used()) return {-1, 0};
  return {1, i};
}

void XrefIndexMap::reserve(size_t n) {
  const size_t before = dense_.capacity();
  dense_.reserve(std::min<size_t>(n, kDenseSlack + 2 * n));
  // The array takes all of its room at its first entry within it (see try_emplace), so the new
  // room is supplied in one call instead of a fault every 4 KiB.
  if (dense_.capacity() != before)
    prefault_for_write(dense_.data() + dense_.size(),
                       (dense_.capacity() - dense_.size()) * sizeof(Dense));
}

XrefIndexMap::const_iterator XrefIndexMap::find(PdfObjRef k) const {
  auto [t, i] = locate(k);
  return t < 0 ? end() : const_iterator(this, t, i);
}

PdfXrefEntry XrefIndexMap::at(PdfObjRef k) const {
  auto [t, i] = locate(k);
  if (t < 0) throw std::out_of_range("no such object in the index");
  return entry_at(t, i).second;
}

std::pair<XrefIndexMap::const_iterator, bool> XrefIndexMap::try_emplace(PdfObjRef k,
                                                                        const PdfXrefEntry& e) {
  if (auto [t, i] = locate(k); t >= 0) return {const_iterator(this, t, i), false};
  // The array grows only while it stays within twice the entry count (plus slack), so a few huge
  // object numbers cannot make it large.
  if (k.num >= dense_.size() && k.num < kDenseSlack + 2 * (size_ + 1)) {
    size_t want = std::min<size_t>(std::max<size_t>(k.num + 1, dense_.size() * 2),
                                   kDenseSlack + 2 * (size_ + 1));
    // Within the reserved room the array takes all of it at once instead of doubling past it.
    if (k.num < dense_.capacity()) want = std::max(want, dense_.capacity());
    dense_.resize(want);
  }
  ++size_;
  if (k.num < dense_.size() && dense_[k.num].kind == 0 && packs(k, e)) {
    dense_[k.num] = pack(k, e);
    return {const_iterator(this, 0, k.num), true};
  }
  return {const_iterator(this, 1, spill_insert(k, e)), true};
}

size_t XrefIndexMap::spill_insert(PdfObjRef k, const PdfXrefEntry& e) {
  if ((spilled_ + 1) > spill_.size() * 3 / 4) spill_grow();
  const size_t i = spill_probe(k);
  spill_[i].kv = {k, e};
  ++spilled_;
  return i;
}

void XrefIndexMap::assign_slow(PdfObjRef k, const PdfXrefEntry& e) {
  auto [t, i] = locate(k);
  if (t < 0) {
    try_emplace(k, e);
    return;
  }
  if (t == 1) {
    spill_[i].kv.second = e;
  } else if (packs(k, e)) {
    dense_[i] = pack(k, e);
  } else {
    // An entry the array cannot hold moves to the table.
    dense_[i] = Dense{};
    spill_insert(k, e);
  }
}

std::optional<PdfXrefEntry> xref_index_insert(XrefIndexMap& m, PdfObjRef id, PdfXrefEntry e) {
  auto [it, fresh] = m.try_emplace(id, e);
  if (fresh) return std::nullopt;
  PdfXrefEntry old = it->second;
  m.assign(id, e);
  return old;
}

// ---- file bytes ----

std::shared_ptr<FileBytes> FileBytes::from_vector(Bytes b) {
  std::shared_ptr<FileBytes> f(new FileBytes());
  f->owned_ = std::move(b);
  f->data_ = f->owned_.data();
  f->size_ = f->owned_.size();
  return f;
}

std::shared_ptr<FileBytes> FileBytes::borrow(ByteView b) {
  std::shared_ptr<FileBytes> f(new FileBytes());
  f->data_ = b.data();
  f->size_ = b.size();
  return f;
}

namespace {
// The page cache may hold a large file in 2 MiB folios, and a mapping aligned for them takes a
// whole folio resident at its first read. A large file is mapped one page off that alignment, so
// its pages become resident a few at a time as they are read. MAP_FAILED when that cannot be had.
void* map_off_huge_alignment(int fd, size_t len) {
  constexpr size_t kHuge = size_t{2} << 20;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (len < kHuge || page == 0 || page >= kHuge) return MAP_FAILED;
  const size_t span = len + 2 * kHuge;
  void* area = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) return MAP_FAILED;
  const auto base = reinterpret_cast<uintptr_t>(area);
  const uintptr_t at = ((base + kHuge - 1) & ~uintptr_t{kHuge - 1}) + page;
  void* m = mmap(reinterpret_cast<void*>(at), len, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0);
  if (m == MAP_FAILED) {
    munmap(area, span);
    return MAP_FAILED;
  }
  const uintptr_t end = at + ((len + page - 1) & ~uintptr_t{page - 1});
  if (at > base) munmap(area, at - base);
  if (base + span > end) munmap(reinterpret_cast<void*>(end), base + span - end);
  return m;
}
}  // namespace

std::shared_ptr<FileBytes> FileBytes::map_file(const std::string& path, std::string* error,
                                               StreamReads streams) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat sb;
  if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    if (error) *error = "not a regular file: " + path;
    return nullptr;
  }
  std::shared_ptr<FileBytes> f(new FileBytes());
  if (sb.st_size > 0) {
    void* m = map_off_huge_alignment(fd, static_cast<size_t>(sb.st_size));
    if (m == MAP_FAILED)
      m = mmap(nullptr, static_cast<size_t>(sb.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) {
      ::close(fd);
      if (error) *error = "cannot map " + path;
      return nullptr;
    }
    f->map_ = m;
    f->data_ = static_cast<const uint8_t*>(m);
    f->size_ = static_cast<size_t>(sb.st_size);
    if (streams == StreamReads::Copied) {
      f->fd_ = fd;
      return f;
    }
  }
  ::close(fd);
  return f;
}

void FileBytes::drop_resident() const {
  if (map_) madvise(map_, size_, MADV_DONTNEED);
}

bool FileBytes::read_all(size_t at, size_t n, uint8_t* out) const {
  size_t got = 0;
  while (got < n) {
    const ssize_t k = ::pread(fd_, out + got, n - got, static_cast<off_t>(at + got));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

size_t FileBytes::copy_out(size_t at, size_t n, uint8_t* out) const {
  if (fd_ < 0 || at >= size_) return 0;
  n = std::min(n, size_ - at);
  constexpr size_t kTimesTheFile = 4;
  if (copied_.fetch_add(n, std::memory_order_relaxed) + n > kTimesTheFile * size_) return 0;
  // A copy that starts within this much of the last one's end reads ahead; copies spread over
  // the file (streams between pages' contents) read only themselves.
  constexpr size_t kNear = 4 << 10, kAhead = 64 << 10;
  std::unique_lock<std::mutex> lk(ahead_.m, std::try_to_lock);
  if (lk.owns_lock()) {
    ReadAhead& a = ahead_;
    // (A copy may run a little into the next stream: that one then starts before its end.)
    const bool near = a.last_end != SIZE_MAX && at > a.last_at && at <= a.last_end + kNear;
    a.last_at = at;
    a.last_end = at + n;
    if (at >= a.at && at + n <= a.at + a.bytes.size()) {
      std::memcpy(out, a.bytes.data() + (at - a.at), n);
      return n;
    }
    // What is read ahead counts against the bound as a copy does: reads ahead of copies that
    // take little of them (pairs of streams far apart, read in turns) would otherwise read the
    // file many times over.
    const size_t want = std::min(kAhead, size_ - at);
    if (near && n < kAhead &&
        copied_.fetch_add(want - n, std::memory_order_relaxed) + (want - n) <=
            kTimesTheFile * size_) {
      a.bytes.resize(want);
      if (read_all(at, want, a.bytes.data())) {
        a.at = at;
        std::memcpy(out, a.bytes.data(), n);
        return n;
      }
      a.bytes.clear();
    }
  }
  return read_all(at, n, out) ? n : 0;
}

FileBytes::~FileBytes() {
  if (map_) munmap(map_, size_);
  if (fd_ >= 0) ::close(fd_);
}

// ---- guard, slots, caches ----

PdfSpeculation::PdfSpeculation(PdfXref* doc)
    : number_(doc ? doc->speculative_walks.begin() : 0),
      walk_(number_ ? &doc->speculative_walks.at(number_) : nullptr) {}
PdfSpeculation::~PdfSpeculation() {
  if (walk_) walk_->ended.store(true, std::memory_order_release);
}

PdfObjectContext PdfSpeculation::mark(const PdfObjectContext& c) const {
  if (!c.doc()) return c;
  PdfObjectContext m = c.private_copy();
  m.make_private().walk = number_;
  return m;
}

namespace {
PdfSpeculativeWalk* running_walk(const PdfObjectContext& c) {
  const PdfParseContext* p = c.get();
  if (!p || !p->walk) return nullptr;
  PdfSpeculativeWalk& w = p->doc->speculative_walks.at(p->walk);
  return w.ended.load(std::memory_order_acquire) ? nullptr : &w;
}
}  // namespace

bool PdfSpeculation::refuse(const PdfObjectContext& c) {
  PdfSpeculativeWalk* w = running_walk(c);
  if (!w) return false;
  w->failed.store(true, std::memory_order_relaxed);
  return true;
}
bool PdfSpeculation::failed(const PdfObjectContext& c) {
  PdfSpeculativeWalk* w = running_walk(c);
  return w && w->failed.load(std::memory_order_relaxed);
}

std::optional<PdfResolveGuard::Token> PdfResolveGuard::enter(uint32_t num) {
  std::unique_lock<std::mutex> lk(m_);
  auto me = std::this_thread::get_id();
  // Holders keep the guard for tens of microseconds (a stream's dictionary read, its table): a
  // thread waits that long awake, as sleeping and being woken takes longer on a busy machine.
  for (int spin = 0; spin < 64 && owner_ && *owner_ != me; ++spin) {
    lk.unlock();
    std::this_thread::yield();
    lk.lock();
  }
  if (owner_ && *owner_ != me) {
    ++waiting_;
    cv_.wait(lk, [&] { return !owner_ || *owner_ == me; });
    --waiting_;
  }
  if (stack_.size() >= 64 || std::find(stack_.begin(), stack_.end(), num) != stack_.end())
    return std::nullopt;
  owner_ = me;
  stack_.push_back(num);
  return Token(this);
}

void PdfResolveGuard::exit() {
  bool wake;
  {
    std::lock_guard<std::mutex> lk(m_);
    if (!stack_.empty()) stack_.pop_back();
    if (stack_.empty()) owner_.reset();
    wake = !owner_ && waiting_ > 0;
  }
  if (wake) cv_.notify_all();
}

namespace {
std::atomic<uint64_t> g_objstm_tables{0};
struct ObjStmMemo {
  uint64_t table = 0, last = 0;
};
// A memo of a pure result (a table's fixed slot index of one stream, by the table's serial):
// what the thread looked up before changes only its speed.
thread_local ObjStmMemo t_objstm_memo;
}  // namespace

// The inflater of a stream decoded in part. It holds bytes only: the stream's dictionary would
// hold the document's context, which owns the table this lives in.
struct ObjStmResume {
  InflateState st;
  ByteView in;                         // the raw bytes
  const UnclearedBytes* of = nullptr;  // the decoded bytes it goes on from
  std::shared_ptr<const void> owned;   // what holds the raw bytes, when not the file
};

PdfObjStmTable::PdfObjStmTable() : serial_(g_objstm_tables.fetch_add(1) + 1) {
  for (auto& b : buckets_) b.store(nullptr, std::memory_order_relaxed);
}
PdfObjStmTable::~PdfObjStmTable() {
  for (auto& b : buckets_) delete[] b.load();
}

PdfObjStmTable::Slot* PdfObjStmTable::slot_for(uint32_t stm) {
  ObjStmMemo& memo = t_objstm_memo;
  if (memo.table == serial_ && (memo.last >> 32) == stm) return at((memo.last & 0xFFFFFFFFu) - 1);
  uint64_t idx;
  {
    std::lock_guard<std::mutex> lk(m_);
    auto [it, fresh] = index_.try_emplace(stm, index_.size());
    idx = it->second;
  }
  Slot* s = at(idx);
  if (s) memo = {serial_, (static_cast<uint64_t>(stm) << 32) | (idx + 1)};
  return s;
}

void PdfObjStmTable::note_decoded(Slot* s, size_t bytes) {
  // Taken off the list (at most all of it), given back once its lock is let go.
  Slot* old[kRecentMost];
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lk(recent_m_);
    for (size_t i = 0; i < recent_count_; ++i)
      if (recent_[(recent_first_ + i) % kRecentMost].first == s) return;
    ++decodes_;
    if (s->decoded_before) ++decoded_again_;
    s->decoded_before = true;
    // One stream in eight decoded again: the walk comes back to the streams it leaves.
    if (decoded_again_ * 8 > decodes_) recent_keep_ = kRecentMost;
    while (recent_count_ >= recent_keep_ ||
           (recent_count_ > 2 && recent_bytes_ + bytes > kRecentBytes))
      old[dropped++] = drop_oldest();
    recent_[(recent_first_ + recent_count_) % kRecentMost] = {s, bytes};
    ++recent_count_;
    recent_bytes_ += bytes;
    made_newest(s);
  }
  for (size_t i = 0; i < dropped; ++i) give_back(old[i]);
}

void PdfObjStmTable::made_newest(Slot* s) {
  s->noted_at.store(notes_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  recent_size_.store(recent_count_, std::memory_order_relaxed);
}

void PdfObjStmTable::note_grown(Slot* s, size_t bytes) {
  Slot* old[kRecentMost];
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lk(recent_m_);
    // Mostly the newest: a stream is carried on as its members are read in a row.
    for (size_t i = recent_count_; i-- > 0;) {
      auto& e = recent_[(recent_first_ + i) % kRecentMost];
      if (e.first != s) continue;
      recent_bytes_ = recent_bytes_ - e.second + bytes;
      e.second = bytes;
      break;
    }
    while (recent_count_ > 2 && recent_bytes_ > kRecentBytes && recent_[recent_first_].first != s)
      old[dropped++] = drop_oldest();
  }
  for (size_t i = 0; i < dropped; ++i) give_back(old[i]);
}

PdfObjStmTable::Slot* PdfObjStmTable::drop_oldest() {
  auto [slot, size] = recent_[recent_first_];
  recent_bytes_ -= size;
  recent_first_ = (recent_first_ + 1) % kRecentMost;
  --recent_count_;
  recent_size_.store(recent_count_, std::memory_order_relaxed);
  return slot;
}

void PdfObjStmTable::note_used(Slot* s) {
  // Each note moves a stream at most one place towards the front, where streams are given back:
  // one made the newest fewer notes ago than half the list's length is in its newer half.
  const uint64_t at = s->noted_at.load(std::memory_order_relaxed);
  if (at != 0 && notes_.load(std::memory_order_relaxed) - at <
                     recent_size_.load(std::memory_order_relaxed) / 2)
    return;
  std::lock_guard<std::mutex> lk(recent_m_);
  // Members of one stream are mostly read in a row: the stream is then the newest already.
  if (recent_count_ && recent_[(recent_first_ + recent_count_ - 1) % kRecentMost].first == s)
    return;
  for (size_t i = 0; i + 1 < recent_count_; ++i) {
    if (recent_[(recent_first_ + i) % kRecentMost].first != s) continue;
    const auto e = recent_[(recent_first_ + i) % kRecentMost];
    for (size_t j = i; j + 1 < recent_count_; ++j)
      recent_[(recent_first_ + j) % kRecentMost] = recent_[(recent_first_ + j + 1) % kRecentMost];
    recent_[(recent_first_ + recent_count_ - 1) % kRecentMost] = e;
    made_newest(s);
    return;
  }
}

void PdfObjStmTable::give_back(Slot* old) {
  // Readers hold their own count of the bytes; a later reader of a member not yet copied out
  // decodes the stream again.
  std::shared_ptr<UnclearedBytes> gone;
  {
    std::lock_guard<std::mutex> lk(old->data_lock);
    int decoded = 1;
    if (old->state.compare_exchange_strong(decoded, 0, std::memory_order_acq_rel))
      gone = std::move(old->data);
  }
  if (gone) {
    std::lock_guard<std::mutex> g(old->grow_lock);
    if (old->resume && old->resume->of == gone.get()) old->resume.reset();
  }
  // Nobody else can take a count now: when none is held, the storage serves the next decoding
  // (fresh storage would be faulted in again, page by page).
  if (!gone || gone.use_count() != 1) return;
  // Pairs with the release of the last other holder's count: its reads end before the reuse.
  std::atomic_thread_fence(std::memory_order_acquire);
  UnclearedBytes b = std::move(*gone);
  b.clear();
  std::lock_guard<std::mutex> lk(recent_m_);
  if (spare_.size() < 8) spare_.push_back(std::move(b));
}

std::shared_ptr<const UnclearedBytes> PdfObjStmTable::data_of(Slot* s, bool* part) {
  std::lock_guard<std::mutex> lk(s->data_lock);
  if (part) *part = s->data_part;
  return s->data;
}

UnclearedBytes PdfObjStmTable::spare_buffer() {
  std::lock_guard<std::mutex> lk(recent_m_);
  if (spare_.empty()) return UnclearedBytes();
  UnclearedBytes b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

uint8_t* PdfMemberArena::allocate(size_t n) {
  n = (n + 7) & ~size_t{7};
  std::lock_guard<std::mutex> lk(m_);
  if (n > left_) {
    // Large members get a block of their own; the rest share blocks supplied in one call.
    constexpr size_t kBlock = 256 << 10;
    if (n > kBlock / 4) {
      chunks_.emplace_back(new uint8_t[n]);
      return chunks_.back().get();
    }
    chunks_.emplace_back(new uint8_t[kBlock]);
    at_ = chunks_.back().get();
    left_ = kBlock;
    prefault_for_write(at_, kBlock);
  }
  uint8_t* p = at_;
  at_ += n;
  left_ -= n;
  return p;
}

void PdfMemberArena::keep(std::shared_ptr<const UnclearedBytes> b) {
  std::lock_guard<std::mutex> lk(m_);
  kept_.push_back(std::move(b));
}

PdfObjStmTable::Slot* PdfObjStmTable::at(uint64_t idx) {
  uint64_t v = idx + 1;
  unsigned b = 63 - static_cast<unsigned>(__builtin_clzll(v));
  if (b > 31) return nullptr;
  uint64_t pos = v - (1ull << b);
  Slot* bucket = buckets_[b].load(std::memory_order_acquire);
  if (!bucket) {
    std::lock_guard<std::mutex> lk(alloc_m_);
    bucket = buckets_[b].load(std::memory_order_acquire);
    if (!bucket) {
      bucket = new Slot[size_t{1} << b];
      buckets_[b].store(bucket, std::memory_order_release);
    }
  }
  return &bucket[pos];
}

std::shared_ptr<const PdfDictCache::Entry> PdfDictCache::lookup(const uint8_t* addr,
                                                                size_t remaining) {
  const size_t bit = filter_bit(addr);
  if (!(filter_[bit >> 6].load(std::memory_order_acquire) & (uint64_t{1} << (bit & 63))))
    return nullptr;
  std::lock_guard<std::mutex> lk(m_);
  auto it = entries_.find(addr);
  if (it == entries_.end()) return nullptr;
  const auto& e = *it->second;
  if (e.copy.size() > remaining || std::memcmp(e.copy.data(), addr, e.copy.size()) != 0)
    return nullptr;
  return it->second;
}

void PdfDictCache::insert(const uint8_t* addr, ByteView bytes, std::shared_ptr<KeyIndexCell> idx) {
  std::lock_guard<std::mutex> lk(m_);
  if (entries_.size() > 255 || total_ + bytes.size() > kMaxTotal) return;
  total_ += bytes.size();
  auto e = std::make_shared<Entry>();
  e->copy.assign(bytes.begin(), bytes.end());
  e->index = std::move(idx);
  entries_[addr] = std::move(e);
  const size_t bit = filter_bit(addr);
  filter_[bit >> 6].fetch_or(uint64_t{1} << (bit & 63), std::memory_order_release);
}

size_t PdfIndexLock::thread_stripe() {
  static std::atomic<size_t> next{0};
  // Which stripe a thread takes changes only how often threads meet on one, never a result.
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return mine;
}

void PdfIndexLock::lock() {
  writers_.lock();
  writing_.store(true, std::memory_order_seq_cst);
  for (Stripe& s : stripes_)
    while (s.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

void PdfIndexLock::unlock() {
  writing_.store(false, std::memory_order_release);
  writing_.notify_all();
  writers_.unlock();
}

std::optional<PdfXrefEntry> PdfXref::lookup(PdfObjRef id, bool* repaired_out) const {
  std::shared_lock<PdfIndexLock> lk(index_lock);
  if (repaired_out) *repaired_out = repaired;
  return index.get(id);
}

size_t PdfXref::object_count() const {
  std::shared_lock<PdfIndexLock> lk(index_lock);
  return index.size();
}

void xref_repair_once(PdfXref& x) {
  std::unique_lock<PdfIndexLock> lk(x.index_lock);
  if (x.repaired) return;
  x.repaired = true;
  XrefScanResult res = xref_rebuild_by_scan(x.bytes(), x.password.view());
  x.index = std::move(res.index);
}

void xref_repair_with(PdfXref& x, const XrefIndexMap& rebuilt) {
  std::unique_lock<PdfIndexLock> lk(x.index_lock);
  if (x.repaired) return;
  x.repaired = true;
  x.index = rebuilt;
}

std::pair<bool, std::shared_ptr<const ObjStmMembers>> pdf_object_cache_get(PdfXref& x,
                                                                           uint32_t stm) {
  std::lock_guard<std::mutex> lk(x.member_cache_lock);
  auto it = x.member_cache.find(stm);
  if (it == x.member_cache.end()) return {false, nullptr};
  return {true, it->second};
}

std::shared_ptr<const ObjStmMembers> pdf_object_cache_insert(
    PdfXref& x, uint32_t stm, std::shared_ptr<const ObjStmMembers> v) {
  std::lock_guard<std::mutex> lk(x.member_cache_lock);
  auto [it, fresh] = x.member_cache.try_emplace(stm, std::move(v));
  return it->second;
}

namespace {
// Every pair takes at least four bytes ("1 0 ": numbers need a separator), so no table read from
// data this long holds more members; this bounds a false count.
size_t most_members(uint64_t n, ByteView data) {
  return static_cast<size_t>(std::min<uint64_t>(n, data.size() / 4 + 1));
}

// Reads the table of an object stream, handing member i's object number and absolute offset to
// put(i, number, offset) in order; false when the table does not read as n pairs or put refuses
// a member. `reached_end`: whether the reading came to the end of data.
template <class Put>
bool read_offsets_each(uint64_t n, uint64_t first, ByteView data, bool* reached_end, Put put) {
  PdfReader r(data);
  // Writers put plain digits here: those are read at once, anything else (signs, points, a
  // number at the very end of the data) through the general number reader.
  auto plain = [&r](uint64_t& v) {
    const size_t stop = std::min(r.len, r.pos + 18);
    size_t p = r.pos;
    v = 0;
    while (p < stop && is_digit(r.data[p])) v = v * 10 + static_cast<uint64_t>(r.data[p++] - '0');
    if (p == r.pos || p >= r.len || r.data[p] == '.' || is_regular(r.data[p])) return false;
    r.pos = p;
    return true;
  };
  // Pairs of plain numbers each followed by spaces or line ends are read in one tight loop, up to
  // the first pair that is anything else (which the loop below reads again, from its start).
  uint64_t i = 0;
  {
    const uint8_t* d = data.data();
    const size_t len = data.size();
    size_t p = 0;
    while (p < len && is_ws(d[p])) ++p;
    // In locals: the bytes read may alias anything the lambda's references point at.
    auto digits = [d, len](size_t& pos, uint64_t& value) {
      size_t at = pos;
      uint64_t v = 0;
      if (len - at >= 9) {
        // Up to 7 digits with the byte after them, read as one word: the digits' values become
        // the number through three multiplications (the first digit is the lowest byte).
        uint64_t w;
        std::memcpy(&w, d + at, 8);
        const uint64_t x = w ^ 0x3030303030303030ull;
        const uint64_t not_digit =
            (((x & 0x7F7F7F7F7F7F7F7Full) + 0x7676767676767676ull) | x) & 0x8080808080808080ull;
        const unsigned k = static_cast<unsigned>(__builtin_ctzll(not_digit | (1ull << 63))) / 8;
        if (k == 0 || !is_ws(d[at + k])) return false;
        uint64_t t = x << (64 - 8 * k);
        t = ((t & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
        t = ((t & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
        v = ((t & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
        at += k;
      } else {
        const size_t stop = std::min(len, at + 18);
        while (at < stop && is_digit(d[at])) v = v * 10 + static_cast<uint64_t>(d[at++] - '0');
        if (at == pos || at >= len || !is_ws(d[at])) return false;
      }
      while (at < len && is_ws(d[at])) ++at;
      pos = at;
      value = v;
      return true;
    };
    for (; i < n; ++i) {
      size_t q = p;
      uint64_t num, off;
      if (!digits(q, num) || num > UINT32_MAX || !digits(q, off) || off > UINT64_MAX - first) break;
      if (!put(i, static_cast<uint32_t>(num), off + first)) return false;
      p = q;
    }
    r.pos = p;
  }
  for (; i < n; ++i) {
    pdf_skip_ws_and_comments(r);
    uint64_t v = 0;
    std::optional<uint32_t> num;
    if (plain(v)) {
      if (v > UINT32_MAX) return false;
      num = static_cast<uint32_t>(v);
    } else {
      num = pdf_read_number_u32(r);
    }
    if (!num) return false;
    pdf_skip_ws_and_comments(r);
    std::optional<uint64_t> off;
    if (plain(v)) {
      off = v;
    } else {
      off = pdf_read_number_usize(r);
    }
    if (!off) return false;
    if (*off > UINT64_MAX - first) return false;
    if (!put(i, *num, *off + first)) return false;
  }
  *reached_end = r.eod;
  return true;
}

// The table as pairs of object number and absolute offset.
std::optional<ObjStmOffsets> read_offsets(uint64_t n, uint64_t first, ByteView data,
                                          bool* reached_end) {
  ObjStmOffsets t;
  t.members.reserve(most_members(n, data));
  if (!read_offsets_each(n, first, data, reached_end, [&t](uint64_t, uint32_t num, uint64_t off) {
        t.members.emplace_back(num, off);
        return true;
      }))
    return std::nullopt;
  return t;
}

// The table as the members of a document's cache, their offsets read straight into place; none
// when it does not read.
std::shared_ptr<ObjStmMembers> read_members(uint64_t n, uint64_t first, ByteView data,
                                            bool* reached_end) {
  const size_t room = most_members(n, data);
  auto t = std::make_shared<ObjStmMembers>(room);
  ObjStmMembers::Member* m = t->members.get();
  if (!read_offsets_each(n, first, data, reached_end, [&](uint64_t i, uint32_t, uint64_t off) {
        if (i >= room) return false;
        m[i].offset = off;
        return true;
      }))
    return nullptr;
  return t;
}
}  // namespace

std::optional<ObjStmOffsets> objstm_read_offsets(uint64_t n, uint64_t first, ByteView data) {
  bool reached_end = false;
  return read_offsets(n, first, data, &reached_end);
}

std::optional<Bytes> pdf_decrypt_object_data(const PdfXref& x, uint32_t num, uint32_t gen,
                                             ByteView data, CryptTarget t, std::string_view name) {
  if (!x.crypt) return Bytes(data.begin(), data.end());
  return x.crypt->decrypt_object_data(num, gen, data, t, name);
}

bool pdf_dict_name_is(const PdfDict& d, std::string_view key, std::string_view value) {
  auto n = pdf_dict_get_name(d, key);
  return n && n->text() == value;
}

// ---- type readers ----

std::optional<DictRef> ReadDict::read(PdfReader& r, const PdfObjectContext& c) {
  return pdf_parse_dict(r, c);
}
std::optional<PdfStream> ReadStream::read(PdfReader& r, const PdfObjectContext& c) {
  return pdf_parse_stream(r, c);
}
std::optional<PdfArray> ReadArray::read(PdfReader& r, const PdfObjectContext& c) {
  if (r.peek() != '[') return std::nullopt;
  return pdf_parse_array(r, c);
}
std::optional<PdfObject> ReadObject::read(PdfReader& r, const PdfObjectContext& c) {
  return pdf_parse_object(r, c);
}
std::optional<PdfString> ReadString::read(PdfReader& r, const PdfObjectContext& c) {
  return pdf_parse_string(r, c);
}
std::optional<PdfName> ReadName::read(PdfReader& r, const PdfObjectContext&) {
  return pdf_parse_name(r);
}
std::optional<PdfRect> ReadRect::read(PdfReader& r, const PdfObjectContext& c) {
  return pdf_parse_rect(r, c);
}
std::optional<bool> ReadBool::read(PdfReader& r, const PdfObjectContext&) {
  return pdf_parse_bool_keyword(r);
}
std::optional<int64_t> ReadI64::read(PdfReader& r, const PdfObjectContext&) {
  return pdf_read_number_i64(r);
}
std::optional<uint64_t> ReadU64::read(PdfReader& r, const PdfObjectContext&) {
  return pdf_read_number_usize(r);
}
std::optional<int32_t> ReadI32::read(PdfReader& r, const PdfObjectContext&) {
  return pdf_read_number_i32(r);
}
std::optional<uint32_t> ReadU32::read(PdfReader& r, const PdfObjectContext&) {
  return pdf_read_number_u32(r);
}
std::optional<uint16_t> ReadU16::read(PdfReader& r, const PdfObjectContext&) {
  return pdf_read_number_u16(r);
}
std::optional<uint8_t> ReadU8::read(PdfReader& r, const PdfObjectContext&) {
  return pdf_read_number_u8(r);
}
std::optional<double> ReadF64::read(PdfReader& r, const PdfObjectContext&) {
  return pdf_read_number_f64(r);
}
std::optional<float> ReadF32::read(PdfReader& r, const PdfObjectContext&) {
  return pdf_read_number_f32(r);
}

namespace {
// The box of two corners given in any order (a NaN coordinate gives way to the other).
PdfRect rect_of(const float (&v)[4]) {
  auto mn = [](double p, double q) {
    return std::isnan(p) ? q : std::isnan(q) ? p : std::min(p, q);
  };
  auto mx = [](double p, double q) {
    return std::isnan(p) ? q : std::isnan(q) ? p : std::max(p, q);
  };
  return PdfRect{mn(v[0], v[2]), mn(v[1], v[3]), mx(v[0], v[2]), mx(v[1], v[3])};
}

// A box written as four plain integers of up to 7 digits (as nearly every box is), read at once;
// false, with nothing read, for anything else. The values are those the general way reads: such
// integers are exact as floats.
bool plain_rect(PdfReader& r, float (&v)[4]) {
  const uint8_t* d = r.data;
  size_t p = r.pos;
  if (p >= r.len || d[p] != '[' || r.depth >= kMaxDepth) return false;
  ++p;
  for (float& x : v) {
    while (p < r.len && is_ws(d[p])) ++p;
    const bool neg = p < r.len && d[p] == '-';
    if (neg) ++p;
    const size_t s = p;
    int32_t n = 0;
    while (p < r.len && p - s < 7 && is_digit(d[p])) n = n * 10 + (d[p++] - '0');
    if (p == s || p >= r.len || !(is_ws(d[p]) || d[p] == ']')) return false;
    x = static_cast<float>(neg ? -n : n);
  }
  while (p < r.len && is_ws(d[p])) ++p;
  if (p >= r.len || d[p] != ']') return false;
  r.pos = p + 1;
  return true;
}
}  // namespace

std::optional<PdfRect> pdf_parse_rect(PdfReader& r, const PdfObjectContext& ctx) {
  size_t s = r.pos;
  float v[4];
  if (plain_rect(r, v)) return rect_of(v);
  auto a = pdf_parse_array(r, ctx);
  if (!a) {
    r.pos = s;
    return std::nullopt;
  }
  if (!ctx.content() && std::memchr(a->bytes, 'R', a->len)) {
    PdfArrayIter it(*a);
    for (float& x : v) {
      auto f = it.next_f32();
      if (!f) return std::nullopt;
      x = *f;
    }
  } else {
    // Without an "R" no element is a reference (nor in content): the numbers are read as they
    // stand, as the iterator would read them.
    PdfReader e(a->bytes, a->len);
    for (float& x : v) {
      pdf_skip_ws_and_comments(e);
      if (e.at_end()) return std::nullopt;
      auto f = pdf_read_number_f32(e);
      if (!f) return std::nullopt;
      x = *f;
    }
  }
  return rect_of(v);
}

// ---- resolution ----

namespace {
template <class R>
using Result = std::optional<PdfMaybeRef<typename R::T>>;

template <class R>
Result<R> value_result(std::optional<typename R::T> v) {
  if (!v) return std::nullopt;
  return PdfMaybeRef<typename R::T>(std::move(*v));
}

// Whether a stream's filter chain is one Flate filter without parameters, given directly: its
// decoding then resolves nothing.
bool inflates_alone(const PdfDict& d) {
  if (d.contains("DP") || d.contains("DecodeParms") || d.contains("F")) return false;
  auto f = pdf_dict_get_name_or_ref(d, "Filter");
  return f && f->index() == 1 && std::get<1>(*f).text() == "FlateDecode";
}

// An object stream is inflated only as far as its members are asked for (a page list reads the
// page objects of a stream and rarely the fonts and links after them): at least this much at
// first, then as much again as there is each time more is needed (the part so far is copied
// when other readers hold it).
constexpr size_t kFirstPart = 4 << 10;
size_t grown(size_t have) { return have * 2; }

enum class Part : uint8_t { More, End, Failed };

// Inflates on into out until it holds `until` bytes or the data ends, and then, `to_end`, on to
// the end in steps that double it (each makes no more room than it fills).
Part inflate_on(ObjStmResume& r, UnclearedBytes& out, size_t until, bool to_end = false) {
  while (true) {
    if (until > out.size()) inflate_stream_step(r.st, r.in, out, until);
    // Data that ends early or is damaged: the filter chain decodes it whole, as it decodes any.
    if (r.st.damaged) return Part::Failed;
    if (r.st.finished) return Part::End;
    if (!to_end) return Part::More;
    until = std::max(2 * out.size(), kFirstPart);
  }
}

// The inflater of a stream that decodes as the filter chain would decode it (a plain zlib header
// is read here and the deflate data after it inflated raw, as the chain does); none when the
// stream has no plain zlib header (the chain decodes those whole). `owner` holds the raw bytes
// when the file does not.
std::unique_ptr<ObjStmResume> resume_start(ByteView in, std::shared_ptr<const void> owner) {
  if (!is_plain_zlib_header(in)) return nullptr;
  auto r = std::make_unique<ObjStmResume>();
  r->st = InflateState::whole_after_header();
  r->in = in;
  r->owned = std::move(owner);
  return r;
}

struct ObjStmData {
  // Provided: one is made on every first resolution of a member, and one whose constructor is
  // not provided is cleared whole (with a string instruction) before its fields are set.
  ObjStmData() {}
  ObjStmData(std::shared_ptr<const UnclearedBytes> b, bool w,
             std::optional<std::pair<uint64_t, uint64_t>> c)
      : bytes(std::move(b)), whole(w), counts(c) {}
  std::shared_ptr<const UnclearedBytes> bytes;
  bool whole = true;  // the stream's whole decoded bytes, not a part of them
  // /N and /First, when the stream's dictionary was read just now from a copy and gives both
  // directly (read again, it would be read through the mapping).
  std::optional<std::pair<uint64_t, uint64_t>> counts;
};

// Room past the data for the line end, "endstream" and the byte after it.
constexpr size_t kCopiedStreamTail = 256;
// At most this is read ahead of knowing a stream's length (a large stream among small ones would
// make the reads of the next ones large).
constexpr size_t kCopiedGuessMost = 64 << 10;

// Object stream stm as its entry's offset in the file reads, parsed in a copy of the bytes there
// (see FileBytes::StreamReads); none when the file is not read so or when the stream does not
// read cleanly within the copy: its own header, a dictionary, data of exactly /Length and
// "endstream" ending before the copy's end. A clean read reads nothing past that keyword, so it
// is the read of the mapping; anything else (a repair, an end found by searching) depends on the
// bytes beyond and is left to the mapping. `copy` holds the bytes the stream's data lies in.
Result<ReadStream> objstm_copied(PdfXref* x, uint32_t stm, const PdfObjectContext& owner,
                                 std::shared_ptr<UnclearedBytes>& copy) {
  const FileBytes* f = x->file.get();
  if (!f || !f->copies_streams()) return std::nullopt;
  auto e = x->lookup(PdfObjRef{stm, 0});
  const size_t size = f->view().size();
  if (!e || e->kind != PdfXrefEntry::InFile || e->offset >= size) return std::nullopt;
  const auto at = static_cast<size_t>(e->offset);
  // As much as the streams read lately took, and a quarter more: a longer one reads the rest.
  std::atomic<size_t>& extent = x->objstm.copied_extent;
  const size_t guess = std::min(extent.load(std::memory_order_relaxed), kCopiedGuessMost);
  size_t want = std::min(guess + guess / 4 + kCopiedStreamTail, size - at);
  copy = std::make_shared<UnclearedBytes>(want);
  if (f->copy_out(at, want, copy->data()) != want) return std::nullopt;
  for (bool again = false;; again = true) {
    PdfReader r(*copy);
    auto h = pdf_parse_obj_header(r);
    if (!h || h->num != stm || h->gen != 0) return std::nullopt;
    PdfReader t = r;
    pdf_skip_ws_and_comments(t);
    if (pdf_parse_ref(t)) return std::nullopt;
    // The context the resolution of the stream's entry reads it in.
    PdfObjectContext c = owner;
    if (c.is_shared()) {
      if (c.get()->visited.contains(*h)) return std::nullopt;
      PdfParseContext& p = c.make_private();
      p.current = *h;
      p.content = false;
      p.in_objstm = false;
      p.visited.push(*h);
    } else {
      c.set_content(false);
    }
    pdf_skip_ws_and_comments(r);
    const size_t dict_at = r.pos;
    if (auto s = pdf_parse_stream_exact(r, c); s && r.pos < copy->size()) {
      extent.store((3 * guess + r.pos) / 4, std::memory_order_relaxed);
      return PdfMaybeRef<PdfStream>(std::move(*s));
    }
    // Longer than the first read: the rest as far as its direct /Length says, once, when that
    // lies within the file (beyond it the mapping does not read it exactly either).
    if (again) return std::nullopt;
    PdfReader d(*copy, dict_at);
    auto dict = pdf_parse_dict(d, c);
    auto len = dict ? dict_get_or_ref<ReadU32>(**dict, "Length") : std::nullopt;
    if (!len || len->index() != 1 || std::get<1>(*len) > size - at - d.pos) return std::nullopt;
    want = std::min(d.pos + std::get<1>(*len) + kCopiedStreamTail, size - at);
    const size_t have = copy->size();
    if (want <= have) return std::nullopt;
    copy->resize(want);
    if (f->copy_out(at + have, want - have, copy->data() + have) != want - have)
      return std::nullopt;
  }
}

// The decoded bytes of object stream stm, decoding it when it is not decoded (or was given back):
// at least its first `need` bytes, or the whole when it is shorter; none when the stream cannot be
// decoded. `slot` is its slot.
ObjStmData xref_objstm_data(PdfXref* x, uint32_t stm, PdfObjStmTable::Slot* slot,
                            const PdfObjectContext& ctx, size_t need = SIZE_MAX) {
  std::optional<std::pair<uint64_t, uint64_t>> counts;
  // Decoded bytes handed to the slot (with the inflater that goes on from them, when they are a
  // part); the table then may give back those of older streams.
  auto publish = [&](UnclearedBytes bytes, std::unique_ptr<ObjStmResume> resume) {
    auto data = std::make_shared<UnclearedBytes>(std::move(bytes));
    const bool whole = !resume;
    if (resume) {
      resume->of = data.get();
      std::lock_guard<std::mutex> g(slot->grow_lock);
      slot->resume = std::move(resume);
    }
    {
      std::lock_guard<std::mutex> lk(slot->data_lock);
      slot->data = data;
      slot->data_part = !whole;
      slot->state.store(1, std::memory_order_release);
    }
    x->objstm.note_decoded(slot, data->size());
    return ObjStmData{std::move(data), whole, counts};
  };
  // Decoded by the filter chain: streams of other filters or parameters, and those the inflater
  // found damaged (the chain makes the best of them).
  auto decode = [&](const PdfStream& s, ByteView raw) -> std::optional<UnclearedBytes> {
    Bytes out;
    if (!filter_decode_chain_into(*s.dict, raw, kNoLimit, out)) return std::nullopt;
    return UnclearedBytes(out.begin(), out.end());
  };
  // The bytes of `have` (a part) carried on to `need`. None when the slot's bytes changed
  // meanwhile (given back, or carried on by another thread), and when the inflater fails: the
  // slot is then given back, to be decoded whole by the chain as any stream is.
  auto carry_on =
      [&](const std::shared_ptr<const UnclearedBytes>& have) -> std::optional<ObjStmData> {
    std::lock_guard<std::mutex> g(slot->grow_lock);
    ObjStmResume* r = slot->resume.get();
    if (!r || r->of != have.get()) return std::nullopt;
    const size_t until = std::max(need, grown(have->size()));
    const size_t first = until == SIZE_MAX ? grown(have->size()) : until;
    // A part that only the slot and this caller hold goes on in place, the data lock held
    // throughout: nobody else reads it, and nobody can take it meanwhile (copying it moved about
    // as many bytes as the page list inflates). A part readers hold is copied, and inflated
    // unlocked.
    std::unique_lock<std::mutex> lk(slot->data_lock);
    const bool alone = slot->data.get() == have.get() && have.use_count() == 2;
    UnclearedBytes copy;
    if (alone) {
      // Pairs with the release of the last other holder's count: its reads end before these
      // writes.
      std::atomic_thread_fence(std::memory_order_acquire);
    } else {
      lk.unlock();
      copy = x->objstm.spare_buffer();
      // With room for the few bytes the inflater may write past its target: without it the
      // buffer would be moved once more, all of it copied again.
      copy.reserve(first + kInflateOverrun);
      copy.assign(have->begin(), have->end());
    }
    // The slot's bytes were made by publish above as a plain vector: writing them is sound.
    UnclearedBytes& out = alone ? const_cast<UnclearedBytes&>(*have) : copy;
    const Part p = inflate_on(*r, out, first, until == SIZE_MAX);
    if (!lk.owns_lock()) lk.lock();
    if (p == Part::Failed) {
      slot->resume.reset();
      slot->whole_next.store(true, std::memory_order_relaxed);
      int decoded = 1;
      if (slot->data.get() == have.get() &&
          slot->state.compare_exchange_strong(decoded, 0, std::memory_order_acq_rel))
        slot->data.reset();
      return std::nullopt;
    }
    if (slot->data.get() != have.get()) return std::nullopt;
    const bool whole = p != Part::More;
    std::shared_ptr<const UnclearedBytes> data = have;
    if (!alone) {
      auto fresh = std::make_shared<UnclearedBytes>(std::move(copy));
      slot->data = fresh;
      r->of = fresh.get();
      data = std::move(fresh);
    }
    slot->data_part = !whole;
    if (whole) slot->resume.reset();
    return ObjStmData{std::move(data), whole, std::nullopt};
  };

  while (true) {
    int st = slot->state.load(std::memory_order_acquire);
    if (st == 3) {
      // A stream inflates in tens of microseconds: wait that long awake before sleeping.
      for (int spin = 0; spin < 64 && st == 3; ++spin) {
        std::this_thread::yield();
        st = slot->state.load(std::memory_order_acquire);
      }
      if (st == 3) slot->state.wait(3, std::memory_order_acquire);
      continue;
    }
    if (st == 1 || st == 4) {
      // Given back meanwhile: decoded again below.
      bool part = false;
      if (auto d = PdfObjStmTable::data_of(slot, &part)) {
        if (st == 1) x->objstm.note_used(slot);
        if (!part || (d->size() >= need && need != SIZE_MAX))
          return ObjStmData{d, !part, std::nullopt};
        if (auto more = carry_on(d)) {
          x->objstm.note_grown(slot, more->bytes->size());
          return *more;
        }
      }
      continue;
    }
    if (st == 2) return ObjStmData{};
    auto tok = x->guard.enter(stm);
    if (!tok) {
      PdfSpeculation::refuse(ctx);
      return ObjStmData{};
    }
    st = slot->state.load(std::memory_order_acquire);
    if (st != 0) continue;  // decoded, failed, or being inflated by another thread meanwhile
    std::shared_ptr<UnclearedBytes> copy;
    auto res = objstm_copied(x, stm, ctx, copy);
    if (res) {
      const PdfDict& d = *std::get<1>(*res).dict;
      auto n = dict_get_or_ref<ReadU64>(d, "N");
      auto first = dict_get_or_ref<ReadU64>(d, "First");
      if (n && first && n->index() == 1 && first->index() == 1)
        counts.emplace(std::get<1>(*n), std::get<1>(*first));
    } else {
      res = xref_resolve<ReadStream>(x, stm, 0, ctx);
    }
    if (PdfSpeculation::failed(ctx)) return ObjStmData{};
    std::optional<UnclearedBytes> decoded;
    if (res && res->index() == 1) {
      const PdfStream& s = std::get<1>(*res);
      const RawData raw = pdf_stream_raw_data(s);
      if (inflates_alone(*s.dict)) {
        // Nothing of the chain resolves: other threads resolve meanwhile, and whoever needs
        // this stream waits for its bytes.
        slot->state.store(3, std::memory_order_release);
        tok.reset();
        // An inflater that stops at a part goes on in the raw bytes later, held by the copy
        // they were read into when the file does not hold them. A stream wanted whole is
        // inflated here too: at first into room for text's usual ratio.
        std::unique_ptr<ObjStmResume> resume =
            slot->whole_next.load(std::memory_order_relaxed)
                ? nullptr
                : resume_start(raw.view, raw.owned ? std::shared_ptr<const void>(raw.owned)
                                                   : std::shared_ptr<const void>(copy));
        std::optional<UnclearedBytes> d;
        if (resume) {
          UnclearedBytes out = x->objstm.spare_buffer();
          const size_t first = need == SIZE_MAX ? std::max(kFirstPart, 4 * raw.view.size())
                                                : std::max(need, kFirstPart);
          const Part p = inflate_on(*resume, out, first, need == SIZE_MAX);
          if (p == Part::More) {
            d = std::move(out);
          } else {
            resume.reset();
            if (p == Part::End) d = std::move(out);
            if (p == Part::Failed) slot->whole_next.store(true, std::memory_order_relaxed);
          }
        }
        if (!d) d = decode(s, raw.view);
        ObjStmData data;
        if (d) {
          data = publish(std::move(*d), std::move(resume));
        } else {
          slot->state.store(2, std::memory_order_release);
        }
        slot->state.notify_all();
        return data;
      }
      decoded = decode(s, raw.view);
    }
    if (PdfSpeculation::failed(ctx)) return ObjStmData{};
    if (!decoded) {
      slot->state.store(2, std::memory_order_release);
      return ObjStmData{};
    }
    return publish(std::move(*decoded), nullptr);
  }
}

// The bytes member k of a stream is parsed from, copied out of the decoded bytes once: its value
// (a reference first, as it is read; the parser finds a value's end by the same skipping) and the
// byte after it, so that its last token ends as it does in the whole bytes. A member whose value
// cannot be skipped there is parsed in the whole decoded bytes, which are then kept.
const ObjStmMemberBytes* objstm_member_exact(PdfXref* x, PdfObjStmTable::Slot* slot, size_t off,
                                             const std::shared_ptr<const UnclearedBytes>& data) {
  PdfReader r(data->data(), data->size(), off);
  pdf_skip_ws_and_comments(r);
  const size_t from = r.pos;
  if (skip_value(r, false)) {
    const size_t len = std::min(r.pos + 1, data->size()) - from;
    uint8_t* at = x->member_bytes.allocate(sizeof(ObjStmMemberBytes) + len);
    std::memcpy(at + sizeof(ObjStmMemberBytes), data->data() + from, len);
    return new (at) ObjStmMemberBytes{at + sizeof(ObjStmMemberBytes), len, 0};
  }
  // The stream stays decoded from now on, so that its other members of this kind share the
  // bytes kept (decoded again, they would each keep a copy).
  {
    std::lock_guard<std::mutex> lk(slot->data_lock);
    int decoded = 1;
    if (slot->data.get() == data.get())
      slot->state.compare_exchange_strong(decoded, 4, std::memory_order_acq_rel);
  }
  x->member_bytes.keep(data);
  uint8_t* at = x->member_bytes.allocate(sizeof(ObjStmMemberBytes));
  return new (at) ObjStmMemberBytes{data->data(), data->size(), off};
}

// Member k's bytes, copied once. Members lie one after the other, so the next member's offset
// (`next`, when it lies beyond this one's) bounds this one's value: the bytes up to it, and the
// byte there, are copied without the skip over the value that finds its end. A parse in them
// that reads to their end may have read further in the whole bytes; the resolution then parses
// the exact copy instead (see resolve_in_objstm).
const ObjStmMemberBytes* objstm_member_bytes(PdfXref* x, PdfObjStmTable::Slot* slot,
                                             const ObjStmMembers::Member& m, size_t next,
                                             const std::shared_ptr<const UnclearedBytes>& data) {
  if (const ObjStmMemberBytes* b = m.bytes.load(std::memory_order_acquire)) return b;
  const size_t off = static_cast<size_t>(m.offset);
  const ObjStmMemberBytes* b;
  if (next > off && next <= data->size()) {
    const size_t len = std::min(next + 1, data->size()) - off;
    uint8_t* at = x->member_bytes.allocate(sizeof(ObjStmMemberBytes) + len);
    std::memcpy(at + sizeof(ObjStmMemberBytes), data->data() + off, len);
    b = new (at) ObjStmMemberBytes{at + sizeof(ObjStmMemberBytes), len, 0, true};
  } else {
    b = objstm_member_exact(x, slot, off, data);
  }
  // A thread that copied the member meanwhile wins; this copy stays unused in the arena.
  const ObjStmMemberBytes* none = nullptr;
  if (!m.bytes.compare_exchange_strong(none, b, std::memory_order_acq_rel)) return none;
  return b;
}

// Whether a parse in member bytes read nothing beyond what it was given: always for exact bytes;
// for bounded ones, when it neither reached their end nor failed at it.
bool parse_stayed_within(const ObjStmMemberBytes& b, const PdfReader& r) {
  return !b.bounded || (!r.eod && r.hw + 1 < b.len && r.pos + 1 < b.len);
}

template <class R>
Result<R> resolve_in_objstm(PdfXref* x, uint32_t num, uint32_t gen, uint32_t stm, uint64_t k,
                            bool repaired, PdfObjectContext local) {
  if (gen == 0 && stm == num) return std::nullopt;
  // The stream's own entry is looked up once for the index as it stands (before or after its
  // one repair), not again for every member.
  const int checked = repaired ? 2 : 1;
  PdfObjStmTable::Slot* slot = x->objstm.slot_for(stm);
  if (!slot) return std::nullopt;
  if (slot->entry_checked.load(std::memory_order_acquire) != checked) {
    auto se = x->lookup(PdfObjRef{stm, 0});
    if (!se || se->kind != PdfXrefEntry::InFile) return std::nullopt;
    slot->entry_checked.store(checked, std::memory_order_release);
  }
  const ObjStmMembers* table = slot->offsets.load(std::memory_order_acquire);
  const ObjStmMemberBytes* bytes = nullptr;
  // A member read before is parsed again from its own bytes, without the stream.
  if (table && k < table->count) bytes = table->members[k].bytes.load(std::memory_order_acquire);
  if (!bytes) {
    // Only the front of a stream is decoded for its table, and then as much as the member needs.
    ObjStmData data;
    if (!table) {
      auto [found, cached] = pdf_object_cache_get(*x, stm);
      if (found && !cached) return std::nullopt;
      if (found) table = cached.get();
    }
    if (!table) {
      data = xref_objstm_data(x, stm, slot, local, kFirstPart);
      if (!data.bytes) return std::nullopt;
      auto tok = x->guard.enter(stm);
      if (!tok) {
        PdfSpeculation::refuse(local);
        return std::nullopt;
      }
      std::optional<uint64_t> n, first;
      if (data.counts) {
        n = data.counts->first;
        first = data.counts->second;
      } else {
        auto d = xref_resolve<ReadDict>(x, stm, 0, local);
        if (!d || d->index() != 1) return std::nullopt;
        const DictRef& dict = std::get<1>(*d);
        n = pdf_dict_get_u64(*dict, "N");
        first = pdf_dict_get_u64(*dict, "First");
      }
      // The table is read from the decoded bytes alone: other threads may resolve meanwhile.
      tok.reset();
      // Without /N or /First the table is as unreadable as a damaged one: kept empty, so later
      // members do not read the stream's dictionary again.
      std::shared_ptr<ObjStmMembers> v;
      if (n && first) {
        bool reached_end = false;
        v = read_members(*n, *first, *data.bytes, &reached_end);
        // A table read to the end of a part may read on in the whole bytes.
        if (!data.whole && (!v || reached_end)) {
          data = xref_objstm_data(x, stm, slot, local);
          if (!data.bytes) return std::nullopt;
          v = read_members(*n, *first, *data.bytes, &reached_end);
        }
      }
      if (PdfSpeculation::failed(local)) return std::nullopt;
      auto kept = pdf_object_cache_insert(*x, stm, std::move(v));
      if (!kept) return std::nullopt;
      table = kept.get();
    }
    if (!slot->offsets.load(std::memory_order_relaxed))
      slot->offsets.store(table, std::memory_order_release);
    if (k >= table->count) return std::nullopt;
    // The member's bytes run to the next member's offset (and the byte there), when that lies
    // beyond its own; any other member needs the whole stream.
    const auto off = static_cast<size_t>(table->members[k].offset);
    const size_t next =
        k + 1 < table->count ? static_cast<size_t>(table->members[k + 1].offset) : SIZE_MAX;
    const size_t need = next > off && next != SIZE_MAX ? next + 1 : SIZE_MAX;
    if (!data.bytes || (!data.whole && (need == SIZE_MAX || data.bytes->size() < need))) {
      // The part held here is let go first, so that the stream may go on in place.
      data.bytes.reset();
      data = xref_objstm_data(x, stm, slot, local, need);
    }
    if (!data.bytes) return std::nullopt;
    if (off > data.bytes->size()) return std::nullopt;
    bytes = objstm_member_bytes(x, slot, table->members[k],
                                next == SIZE_MAX ? data.bytes->size() : next, data.bytes);
  }
  // The member takes over the private context (no second copy).
  PdfObjectContext mctx = std::move(local);
  if (mctx.is_shared()) mctx.make_private().in_objstm = true;
  // A reference first, as a member is read; `within`: the parse read nothing beyond the bytes.
  auto parse = [&](const ObjStmMemberBytes& b, bool& within) -> Result<R> {
    PdfReader r(b.data, b.len, b.start);
    pdf_skip_ws_and_comments(r);
    PdfReader t = r;
    if (auto ref = pdf_parse_ref(t)) {
      within = parse_stayed_within(b, t);
      return PdfMaybeRef<typename R::T>(*ref);
    }
    within = parse_stayed_within(b, t);
    if (!within) return std::nullopt;
    auto v = value_result<R>(R::read(r, mctx));
    within = parse_stayed_within(b, r);
    return v;
  };
  bool within = true;
  auto v = parse(*bytes, within);
  if (within) return v;
  // The bounded copy was not enough: the member's own bytes, found in the decoded stream.
  std::shared_ptr<const UnclearedBytes> data = xref_objstm_data(x, stm, slot, mctx).bytes;
  if (!data || !table || k >= table->count || table->members[k].offset > data->size())
    return std::nullopt;
  const ObjStmMemberBytes* exact =
      objstm_member_exact(x, slot, static_cast<size_t>(table->members[k].offset), data);
  return parse(*exact, within);
}
}  // namespace

template <class R>
std::optional<PdfMaybeRef<typename R::T>> xref_resolve(PdfXref* x, uint32_t num, uint32_t gen,
                                                       const PdfObjectContext& owner) {
  if (!x) return std::nullopt;
  bool repaired = false;
  auto e = x->lookup(PdfObjRef{num, gen}, &repaired);
  if (!e) return std::nullopt;
  auto private_context = [&] {
    PdfObjectContext c = owner.is_shared() ? owner.private_copy() : owner;
    if (c.is_shared()) {
      PdfParseContext& p = c.make_private();
      p.current = PdfObjRef{num, gen};
      p.content = false;
      if (e->kind == PdfXrefEntry::InFile) p.in_objstm = false;
    } else {
      c.set_content(false);
    }
    return c;
  };
  PdfObjectContext local = private_context();
  if (e->kind == PdfXrefEntry::InObjStm)
    return resolve_in_objstm<R>(x, num, gen, e->stm, e->index, repaired, std::move(local));

  ByteView file = x->bytes();
  if (e->offset >= file.size()) {
    if (!repaired) {
      if (PdfSpeculation::refuse(owner)) return std::nullopt;
      xref_repair_once(*x);
      return xref_resolve<R>(x, num, gen, owner);
    }
    return std::nullopt;
  }
  const size_t off = static_cast<size_t>(e->offset);
  PdfReader r(file, off);
  auto h = pdf_parse_obj_header(r);
  bool local_spent = false;
  if (h) {
    if (h->num == num && h->gen == gen) {
      PdfReader t = r;
      pdf_skip_ws_and_comments(t);
      if (auto ref = pdf_parse_ref(t)) return PdfMaybeRef<typename R::T>(*ref);
    }
    if (!(local.is_shared() && local.get()->visited.contains(*h))) {
      // The read takes over the private context; the fallback below makes a fresh one.
      PdfObjectContext c2 = std::move(local);
      local_spent = true;
      if (c2.is_shared()) {
        PdfParseContext& p = c2.make_private();
        p.current = *h;
        p.visited.push(*h);
      }
      pdf_skip_ws_and_comments(r);
      auto v = R::read(r, c2);
      if (v) {
        if (h->num == num && h->gen == gen) return PdfMaybeRef<typename R::T>(std::move(*v));
        if (repaired) {
          if (h->num == num) return PdfMaybeRef<typename R::T>(std::move(*v));
          return std::nullopt;
        }
        if (PdfSpeculation::refuse(owner)) return std::nullopt;
        xref_repair_once(*x);
        return xref_resolve<R>(x, num, gen, owner);
      }
    }
  }
  if (local_spent) local = private_context();
  // Fallback at the offset.
  PdfReader f(file, off);
  if (repaired) {
    auto lh = pdf_read_obj_header_lenient(f);
    if (!lh || lh->num != num) return std::nullopt;
    PdfObjectContext c3 = local;
    PdfObjRef want{num, gen};
    if (c3.is_shared()) {
      if (c3.get()->visited.contains(want)) return std::nullopt;
      PdfParseContext& p = c3.make_private();
      p.current = want;
      p.visited.push(want);
    }
    pdf_skip_ws_and_comments(f);
    return value_result<R>(R::read(f, c3));
  }
  if (pdf_skip_indirect_object(f)) return std::nullopt;
  if (PdfSpeculation::refuse(owner)) return std::nullopt;
  xref_repair_once(*x);
  return xref_resolve<R>(x, num, gen, owner);
}

#define FOLARIA_RESOLVE_INSTANCE(R)                                                                \
  template std::optional<PdfMaybeRef<typename R::T>> xref_resolve<R>(PdfXref*, uint32_t, uint32_t, \
                                                                     const PdfObjectContext&);
FOLARIA_RESOLVE_INSTANCE(ReadDict)
FOLARIA_RESOLVE_INSTANCE(ReadStream)
FOLARIA_RESOLVE_INSTANCE(ReadArray)
FOLARIA_RESOLVE_INSTANCE(ReadObject)
FOLARIA_RESOLVE_INSTANCE(ReadString)
FOLARIA_RESOLVE_INSTANCE(ReadName)
FOLARIA_RESOLVE_INSTANCE(ReadRect)
FOLARIA_RESOLVE_INSTANCE(ReadBool)
FOLARIA_RESOLVE_INSTANCE(ReadI64)
FOLARIA_RESOLVE_INSTANCE(ReadU64)
FOLARIA_RESOLVE_INSTANCE(ReadI32)
FOLARIA_RESOLVE_INSTANCE(ReadU32)
FOLARIA_RESOLVE_INSTANCE(ReadU16)
FOLARIA_RESOLVE_INSTANCE(ReadU8)
FOLARIA_RESOLVE_INSTANCE(ReadF64)
FOLARIA_RESOLVE_INSTANCE(ReadF32)
#undef FOLARIA_RESOLVE_INSTANCE

}  // namespace folaria::syntax
