#pragma once
// The decoded-image cache that the page jobs of one document share.
#include <cstdint>
#include <mutex>

namespace folaria::interpret {

class DecodedImageCache {
 public:
  uint64_t decodes() const {
    std::lock_guard<std::mutex> g(m_);
    return decodes_;
  }

 private:
  mutable std::mutex m_;
  uint64_t total_cost_ = 0;
  uint64_t decodes_ = 0;
  uint64_t plane_decodes_ = 0;
};

}  // namespace folaria::interpret
