/*
 * Turns the machine id file into a device identifier: read, check as UTF-8, trim, hash with a
 * fixed prefix, encode. The cached accessor runs that chain on first use and keeps its result.
 */
#include "app/commands/device_id.h"

#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/core/base64.h"
#include "app/core/paths.h"
#include "app/core/utf8.h"

namespace orvanta {
namespace {

Result<std::string> read_machine_id(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return Err(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (!is_valid_utf8(text)) return Err("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

std::string device_id_from_machine_id(std::string_view machine_id) {
  // Trimming keeps the id the same whether or not the file ends in a newline.
  std::string input = "orvanta:" + trim_unicode_whitespace(machine_id);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::string> compute_device_id() {
  auto text = read_machine_id("/var/lib/dbus/machine-id");
  // Tried after a missing, unreadable or non-UTF-8 first file; if both fail, the caller gets this
  // second error.
  if (!text) text = read_machine_id("/etc/machine-id");
  if (!text) return Err(text.take_error());
  return device_id_from_machine_id(*text);
}

const std::string& device_id_cached() {
  // A failure is cached too, so there is no retry within the process.
  static const std::string cached = [] {
    auto r = compute_device_id();
    return r ? *r : std::string();
  }();
  return cached;
}

}  // namespace orvanta
