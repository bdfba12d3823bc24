#pragma once
// The session's two tokens: kept in the desktop keyring (Secret Service, service
// "com.orvanta.desktop", entries "access-token" and "refresh-token") and, once read, answered
// from memory. The keyring sits behind KeyringBackend so tests can use an in-memory store.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/expected.h"

namespace orvanta {

inline constexpr std::string_view kKeyringService = "com.orvanta.desktop";
inline constexpr std::string_view kAccessTokenEntry = "access-token";
inline constexpr std::string_view kRefreshTokenEntry = "refresh-token";

class KeyringBackend {
 public:
  virtual ~KeyringBackend() = default;
  // The stored text; none on any failure (missing entry, no keyring, locked keyring).
  virtual std::optional<std::string> read(std::string_view user) = 0;
  // Replaces the stored text, or the keyring's error text.
  virtual Status write(std::string_view user, std::string_view secret) = 0;
  // Removes the entry; a missing entry is success. The keyring's error text on failure.
  virtual Status remove(std::string_view user) = 0;
};

// The Secret Service through libsecret (the default backend).
std::shared_ptr<KeyringBackend> make_secret_service_keyring();

// Replaces the backend (tests, tools). Does not touch the cache.
void set_keyring_backend(std::shared_ptr<KeyringBackend> backend);
std::shared_ptr<KeyringBackend> keyring_backend();

// Keyring operations on this application's entries.
std::optional<std::string> keyring_read_entry(std::string_view user);
Status keyring_write_entry(std::string_view user, std::string_view secret);
// Deletes the entry; a failure is retried once and then reported.
Status keyring_delete_entry(std::string_view user);

// TokenCache operations.
void load_tokens();
std::optional<std::string> access_token();
std::optional<std::string> refresh_token();
Status set_access_token(const std::string& token);
Status set_refresh_token(const std::string& token);
// Stores a new session: both tokens, or neither (a failure puts the previous ones back).
Status store_session_tokens(const std::string& access, const std::string& refresh);
// Deletes both entries and empties the cache. The cache is emptied even when a delete failed;
// the failure is then reported (after one retry) so no caller takes it for a clean removal.
Status clear_tokens();

}  // namespace orvanta
