#pragma once
// A minisign key pair made for a test (Ed25519 through OpenSSL): its public-key file and
// signature files, each as the base64 text the updater's settings and feeds carry.
#include <cstdint>
#include <string>
#include <vector>

namespace orvanta::testing {

std::string base64_of(const std::vector<std::uint8_t>& data);
std::string base64_of(const std::string& text);

class MinisignKey {
 public:
  MinisignKey();
  ~MinisignKey();
  MinisignKey(const MinisignKey&) = delete;
  MinisignKey& operator=(const MinisignKey&) = delete;

  std::vector<std::uint8_t> sign_raw(const std::vector<std::uint8_t>& msg) const;
  std::string public_file_b64() const;
  // prehashed: the "ED" form over BLAKE2b-512 of the data
  std::string signature_b64(const std::vector<std::uint8_t>& data, bool prehashed = true,
                            std::string comment = "timestamp:1700000000\tfile:orvanta") const;

 private:
  void* key_ = nullptr;  // EVP_PKEY
  std::vector<std::uint8_t> id_ = std::vector<std::uint8_t>(8);
};

}  // namespace orvanta::testing
