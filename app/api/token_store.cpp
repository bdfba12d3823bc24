/*
 * Keeps the session's two tokens in the desktop keyring with a copy in memory in front. Reads go
 * through load_tokens, which fills the cache from both entries; writes go to the keyring first and
 * reach the cache when that succeeded, while clear_tokens empties the cache even if a delete
 * fails. Keyring calls go through a replaceable backend that is created on first use. The backend
 * pointer, the cache and the two-entry session write have separate locks, and no keyring call is
 * made while the cache lock is held.
 */
#include "app/api/token_store.h"

#include <libsecret/secret.h>

#include <mutex>

#include "app/api/api_control.h"
#include "app/core/log.h"
#include "app/core/poison_lock.h"

namespace orvanta {
namespace {

const SecretSchema* schema() {
  // The attribute list ends at the entry with the null name. Lookup, store and clear must pass the
  // same service and username pair to reach the same item. With SECRET_SCHEMA_NONE libsecret
  // matches the schema name too, so changing it would hide entries already stored.
  static const SecretSchema s = {"com.orvanta.desktop.Token",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Frees e, so the caller must not use it afterwards. e may be null, as when a store returns false
// without an error; the fallback is the text then.
std::string take_error(GError* e, const char* fallback) {
  std::string text = e && e->message ? e->message : fallback;
  if (e) g_error_free(e);
  return text;
}

class SecretServiceKeyring final : public KeyringBackend {
 public:
  std::optional<std::string> read(std::string_view user) override {
    std::string u(user);
    GError* err = nullptr;
    // The attributes are variadic arguments and must end with a null pointer. The temporary
    // service string lives until the call returns, so its c_str() stays valid for the whole
    // lookup.
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service",
                                            std::string(kKeyringService).c_str(), "username",
                                            u.c_str(), nullptr);
    // The error text is dropped: to the caller, a locked keyring and a missing entry both read as
    // no token.
    if (err) g_error_free(err);
    if (!pw) return std::nullopt;
    // Copied first, because pw belongs to libsecret's allocator and has to go back through
    // secret_password_free.
    std::string out(pw);
    secret_password_free(pw);
    return out;
  }

  Status write(std::string_view user, std::string_view secret) override {
    std::string u(user), s(secret);
    std::string label(kKeyringService);
    label.push_back(' ');
    label.append(u);
    GError* err = nullptr;
    gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), s.c_str(), nullptr, &err, "service",
        std::string(kKeyringService).c_str(), "username", u.c_str(), nullptr);
    if (!ok || err) return Err(take_error(err, "the keyring refused to store the entry"));
    return {};
  }

  Status remove(std::string_view user) override {
    std::string u(user);
    GError* err = nullptr;
    // The returned flag is ignored because it is also false when nothing matched. Judging by err
    // alone is what makes removing a missing entry a success.
    secret_password_clear_sync(schema(), nullptr, &err, "service",
                               std::string(kKeyringService).c_str(), "username", u.c_str(),
                               nullptr);
    if (err) return Err(take_error(err, "the keyring refused to delete the entry"));
    return {};
  }
};

std::mutex& backend_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<KeyringBackend>& backend_slot() {
  static std::shared_ptr<KeyringBackend> b;
  return b;
}

// loaded tells "not read yet" from "read, and no token there". Without it, a signed-out session
// would go back to the keyring on each request for a token.
struct Tokens {
  std::optional<std::string> access;
  std::optional<std::string> refresh;
  bool loaded = false;
};

PoisonRwLock<Tokens>& cache() {
  static PoisonRwLock<Tokens> c("token cache lock poisoned");
  return c;
}

// Serialises whole-session writes so two sign-ins cannot interleave their entries.
std::mutex& session_write_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::shared_ptr<KeyringBackend> make_secret_service_keyring() {
  return std::make_shared<SecretServiceKeyring>();
}

void set_keyring_backend(std::shared_ptr<KeyringBackend> backend) {
  std::lock_guard l(backend_mutex());
  backend_slot() = std::move(backend);
}

std::shared_ptr<KeyringBackend> keyring_backend() {
  std::lock_guard l(backend_mutex());
  if (!backend_slot()) backend_slot() = make_secret_service_keyring();
  // The caller gets its own reference, so a backend replaced by set_keyring_backend lives on until
  // calls already using it are done.
  return backend_slot();
}

std::optional<std::string> keyring_read_entry(std::string_view user) {
  return keyring_backend()->read(user);
}

Status keyring_write_entry(std::string_view user, std::string_view secret) {
  return keyring_backend()->write(user, secret);
}

Status keyring_delete_entry(std::string_view user) {
  // Taken once, so the retry goes to the same backend even if another is installed in between.
  auto backend = keyring_backend();
  if (backend->remove(user)) return {};
  auto again = backend->remove(user);
  if (again) return {};
  return Err("could not delete the keyring entry \"" + std::string(user) + "\": " + again.error());
}

void load_tokens() {
  {
    auto r = cache().read();
    if (!r || (*r)->loaded) return;
  }
  // Read with no cache lock held, so a slow keyring does not hold up threads that use the cache.
  auto access = keyring_read_entry(kAccessTokenEntry);
  auto refresh = keyring_read_entry(kRefreshTokenEntry);
  auto w = cache().write();
  // loaded is checked again because another thread may have filled the cache or stored a new token
  // during the keyring reads; the values read here may be older and must not replace it.
  if (!w || (*w)->loaded) return;
  (*w)->access = std::move(access);
  (*w)->refresh = std::move(refresh);
  (*w)->loaded = true;
}

std::optional<std::string> access_token() {
  load_tokens();
  auto r = cache().read();
  if (!r) return std::nullopt;
  return (*r)->access;
}

std::optional<std::string> refresh_token() {
  load_tokens();
  auto r = cache().read();
  if (!r) return std::nullopt;
  return (*r)->refresh;
}

Status set_access_token(const std::string& token) {
  // On failure this returns before the cache is touched, so the earlier token keeps being
  // answered.
  OV_TRY(keyring_write_entry(kAccessTokenEntry, token));
  if (auto w = cache().write()) {
    (*w)->access = token;
    (*w)->loaded = true;
  }
  return {};
}

Status set_refresh_token(const std::string& token) {
  OV_TRY(keyring_write_entry(kRefreshTokenEntry, token));
  if (auto w = cache().write()) {
    (*w)->refresh = token;
    (*w)->loaded = true;
  }
  return {};
}

Status store_session_tokens(const std::string& access, const std::string& refresh) {
  std::lock_guard l(session_write_mutex());
  // What the keyring holds now is what a failure must leave behind.
  std::optional<std::string> old_access = keyring_read_entry(kAccessTokenEntry);
  OV_TRY(keyring_write_entry(kAccessTokenEntry, access));
  auto second = keyring_write_entry(kRefreshTokenEntry, refresh);
  // Example: with a1 and r1 stored, a2 is written and r2 refused; a1 is then put back, and the
  // cache was not touched. With no earlier access token, the new entry is deleted instead.
  if (!second) {
    Status undo = old_access ? keyring_write_entry(kAccessTokenEntry, *old_access)
                             : keyring_delete_entry(kAccessTokenEntry);
    // A failed undo is just logged; the caller gets the error of the refresh write, which caused
    // it.
    if (!undo) log_line("api", "could not restore the previous access token in the keyring");
    return Err(second.take_error());
  }
  if (auto w = cache().write()) {
    (*w)->access = access;
    (*w)->refresh = refresh;
    (*w)->loaded = true;
  }
  return {};
}

Status clear_tokens() {
  // Both deletes run before either result is looked at, so a failure on the access entry does not
  // leave the refresh entry untried.
  auto a = keyring_delete_entry(kAccessTokenEntry);
  auto r = keyring_delete_entry(kRefreshTokenEntry);
  // loaded is set so that later reads answer "no token" from memory instead of fetching back an
  // entry whose delete failed.
  if (auto w = cache().write()) {
    (*w)->access.reset();
    (*w)->refresh.reset();
    (*w)->loaded = true;
  }
  // If both deletes failed, the access entry's error is the one logged and returned.
  if (!a) {
    log_line("api", a.error());
    return Err(a.take_error());
  }
  if (!r) {
    log_line("api", r.error());
    return Err(r.take_error());
  }
  return {};
}

void control::reset_token_cache() {
  // Also sets loaded back to false, so the next read goes to the keyring again.
  if (auto w = cache().write()) **w = Tokens{};
}

}  // namespace orvanta
