#include "app/shell/body_blocks.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace orvanta::shell {
namespace {

constexpr std::size_t kMinCapacity = std::size_t{1} << 20;
std::atomic<std::uint64_t> next_id{1};

// Powers of two, so that bodies of a similar size (pages of one document) share blocks.
std::size_t capacity_for(std::size_t n) {
  std::size_t c = kMinCapacity;
  while (c < n && c <= (SIZE_MAX >> 1)) c <<= 1;
  return c < n ? n : c;
}

bool populate(BodyBlocks::Block& b, std::size_t n) {
  if (n <= b.populated) return true;
  // One call faults the range in; first touches page by page cost far more.
  if (::madvise(b.addr + b.populated, n - b.populated, MADV_POPULATE_WRITE) != 0) return false;
  b.populated = n;
  return true;
}

}  // namespace

BodyBlocks::Block::~Block() {
  if (addr) ::munmap(addr, capacity);
  if (fd >= 0) ::close(fd);
}

std::shared_ptr<BodyBlocks::Block> BodyBlocks::acquire(std::size_t n) {
  std::shared_ptr<Block> pick;
  {
    std::lock_guard<std::mutex> l(m_);
    for (const auto& b : blocks_)
      if (!b->busy() && b->capacity >= n && (!pick || b->capacity < pick->capacity)) pick = b;
    if (pick) pick->writing = pick->held = true;
  }
  if (!pick) {
    auto b = std::make_shared<Block>();
    b->capacity = capacity_for(n);
    b->fd = ::memfd_create("orvanta-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // Sealed at its size: the web process, which gets the descriptor, cannot shrink the block
    // under this process's writes (that would end this process with a bus error).
    if (b->fd < 0 || ::ftruncate(b->fd, static_cast<off_t>(b->capacity)) != 0 ||
        ::fcntl(b->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
      return nullptr;
    void* a = ::mmap(nullptr, b->capacity, PROT_READ | PROT_WRITE, MAP_SHARED, b->fd, 0);
    if (a == MAP_FAILED) return nullptr;
    b->addr = static_cast<std::uint8_t*>(a);
    b->writing = b->held = true;
    b->id = next_id++;
    std::lock_guard<std::mutex> l(m_);
    blocks_.push_back(b);
    pick = b;
  }
  // Faulting in happens outside the lock: the block is ours while busy.
  if (!populate(*pick, n)) {
    give_back(pick->id);
    return nullptr;
  }
  return pick;
}

void BodyBlocks::give_back(std::uint64_t id) {
  std::lock_guard<std::mutex> l(m_);
  for (const auto& b : blocks_)
    if (b->id == id) b->writing = b->held = false;
  trim_locked();
}

void BodyBlocks::written(std::uint64_t id) {
  std::lock_guard<std::mutex> l(m_);
  for (const auto& b : blocks_)
    if (b->id == id) b->writing = false;
  trim_locked();
}

void BodyBlocks::release(const std::vector<std::uint64_t>& ids) {
  std::lock_guard<std::mutex> l(m_);
  for (auto id : ids)
    for (const auto& b : blocks_)
      if (b->id == id) b->held = false;
  trim_locked();
}

void BodyBlocks::trim_locked() {
  std::size_t free_bytes = 0;
  for (const auto& b : blocks_)
    if (!b->busy()) free_bytes += b->capacity;
  // The largest free blocks go first: they hold the most memory.
  while (free_bytes > keep_) {
    auto it = blocks_.end();
    for (auto i = blocks_.begin(); i != blocks_.end(); ++i)
      if (!(*i)->busy() && (it == blocks_.end() || (*i)->capacity > (*it)->capacity)) it = i;
    if (it == blocks_.end()) break;
    free_bytes -= (*it)->capacity;
    dropped_.push_back((*it)->id);
    blocks_.erase(it);
  }
}

std::vector<std::uint64_t> BodyBlocks::take_dropped() {
  std::lock_guard<std::mutex> l(m_);
  return std::exchange(dropped_, {});
}

std::size_t BodyBlocks::block_count() const {
  std::lock_guard<std::mutex> l(m_);
  return blocks_.size();
}

}  // namespace orvanta::shell
