#pragma once
// Byte buffers of the engine's codecs and every layer above them.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace folaria::codec {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// An allocator whose vectors grow without clearing the new room: for storage that is written
// whole before it is read (clearing it first would write every byte twice).
template <class T>
struct UnclearedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnclearedAllocator<U>;
  };
  UnclearedAllocator() = default;
  template <class U>
  UnclearedAllocator(const UnclearedAllocator<U>&) {}  // NOLINT: implicit, as allocators convert
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(static_cast<A&&>(a)...);
  }
};
// Decoded bytes whose room the decoder writes as it makes it (object streams).
using UnclearedBytes = std::vector<uint8_t, UnclearedAllocator<uint8_t>>;

}  // namespace folaria::codec
