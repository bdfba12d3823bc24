#pragma once
// Shared-memory blocks that carry scheme response bodies to one view's page (see
// app/shell/body_protocol.h). A block is a memfd mapped here and in the web process, written
// here and read there; the extension's release puts it back in the pool, so that later bodies
// land in memory that both processes have already faulted in. Block ids are unique in the process,
// so that a view's new pool (a new page) never meets an id of the pool before it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace orvanta::shell {

class BodyBlocks {
 public:
  struct Block {
    std::uint64_t id = 0;
    int fd = -1;
    std::uint8_t* addr = nullptr;
    std::size_t capacity = 0;
    std::size_t populated = 0;  // faulted in here, from the start
    bool writing = false;       // this process is still writing it
    bool held = false;          // handed to the page, not yet released
    bool busy() const { return writing || held; }
    ~Block();
  };

  // Free blocks above this many bytes in all are closed as the page releases them.
  explicit BodyBlocks(std::size_t keep_bytes = std::size_t{64} << 20) : keep_(keep_bytes) {}
  BodyBlocks(const BodyBlocks&) = delete;
  BodyBlocks& operator=(const BodyBlocks&) = delete;

  // A block of at least n bytes, being written and held by the page, with its first n bytes
  // faulted in; the smallest free one that fits, else a new one. Null when no block can be made.
  std::shared_ptr<Block> acquire(std::size_t n);
  // Back to the pool: a block that was never handed to the page.
  void give_back(std::uint64_t id);
  // This process has written the block; it is free once the page has released it too (the page
  // may give up on a body before its end).
  void written(std::uint64_t id);
  // The web process is done with these blocks. Ids of other views' blocks, or of free ones, do
  // nothing.
  void release(const std::vector<std::uint64_t>& ids);
  // The blocks closed since the last call: the page's process unmaps them.
  std::vector<std::uint64_t> take_dropped();

  std::size_t block_count() const;

 private:
  void trim_locked();
  mutable std::mutex m_;
  std::size_t keep_;
  std::vector<std::shared_ptr<Block>> blocks_;
  std::vector<std::uint64_t> dropped_;
};

}  // namespace orvanta::shell
