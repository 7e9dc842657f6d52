/*
 * Keeps the account key in the desktop's secret store or, failing that, in a private file, and the
 * hub token in the store alone. Every store access goes through secret_api(), which gives null
 * without a session bus or the module; the account key then falls back to the file, while the hub
 * token functions report empty or false. Lookups ask the store before the file, so a writer that
 * puts the key in one place also tries to empty the other.
 */
#include "src/diag/keystore.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

#include "src/core/fileio.h"
#include "src/diag/isolation.h"
#include "src/diag/secret_module.h"
#include "src/platform/module.h"
#include "src/platform/paths.h"

namespace keystore {

namespace {

constexpr const char* KEY_FILE = "account.key";
constexpr const char* KEY_LABEL = "Vorn Rozirari account key";

// The fallback file counts only when nobody else can read it.
KeyRead key_from_file() {
  auto dir = isolation::config_dir();
  if (!dir) return {};
  auto path = *dir / KEY_FILE;
  struct stat st {};
  // A failed stat counts as no key at all, not as an unreadable one. stat follows links, so a link
  // is judged by its target.
  if (::stat(path.c_str(), &st) != 0) return {};
  // The mask covers every group and other bit: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and
  // marks the file unreadable.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) return {{}, true};
  auto text = storage::read_if_readable(path);
  if (!text) return {{}, true};
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return {*text, false};
}

bool is_socket(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Loaded once, and only when a session bus is there, so that no lookup starts a bus.
const secret_module::Api* secret_api() {
  if (!session_bus_present()) return nullptr;
  // The bus is checked on every call, but the load runs once: a failed load is remembered too, and
  // is not tried again before the program restarts.
  static const auto api =
      platform::load_module("libvorn-secret.so", "vorn_secret_api", "VORN_SECRET_MODULE");
  return api ? static_cast<const secret_module::Api*>(*api) : nullptr;
}

}  // namespace

bool session_bus_present() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) {
    std::string_view a(address);
    // An address that would start a bus (autolaunch, launchd) counts as none.
    if (a.starts_with("autolaunch:") || a.starts_with("launchd:")) return false;
    if (a.starts_with("unix:path=")) {
      // Cuts the path out between the prefix of 10 characters and the first comma: in
      // "unix:path=/run/user/1000/bus,guid=ab" the comma is at 28, so 18 characters are taken,
      // "/run/user/1000/bus".
      std::string path(a.substr(10, a.find(',') == a.npos ? a.npos : a.find(',') - 10));
      return is_socket(path.c_str());
    }
    // Other address forms count as present without being probed.
    return true;
  }
  const auto runtime = platform::xdg_dir("XDG_RUNTIME_DIR");
  return runtime && is_socket((*runtime / "bus").c_str());
}

std::string account_key() {
  return read_account_key().key;
}

KeyRead read_account_key() {
  if (const auto* secret = secret_api())
    if (auto key = secret->lookup(secret_module::KIND); key && !key->empty()) return {*key, false};
  return key_from_file();
}

// Must keep the order and the empty-value rule of read_account_key(), or the place named would not
// be the one the key is read from.
KeyPlace account_key_place() {
  if (const auto* secret = secret_api())
    if (auto key = secret->lookup(secret_module::KIND); key && !key->empty())
      return KeyPlace::SecretStore;
  return key_from_file().key.empty() ? KeyPlace::None : KeyPlace::File;
}

std::expected<KeyPlace, std::string> keep_account_key(const std::string& key) {
  const auto dir = isolation::config_dir();
  const std::optional<std::filesystem::path> file =
      dir ? std::optional(*dir / KEY_FILE) : std::nullopt;
  const auto* secret = secret_api();
  if (secret && secret->store(secret_module::KIND, KEY_LABEL, key)) {
    // One place only: a file left behind would come back once the store's item is removed.
    if (file) {
      std::error_code ec;
      std::filesystem::remove(*file, ec);
    }
    return KeyPlace::SecretStore;
  }
  if (!file)
    return std::unexpected(std::string("папка настроек программы не известна — ключ некуда записать"));
  if (int err = storage::create_dir_all(*dir))
    return std::unexpected("папка настроек не создалась: " + storage::os_error(err));
  // The newline added here is stripped again by key_from_file(), so the key reads back without it.
  if (auto written = storage::atomic_write(*file, key + "\n"); !written)
    return std::unexpected("файл ключа не записан: " + written.error());
  // An item the store still holds would be read ahead of the new file.
  if (secret) secret->clear(secret_module::KIND);
  return KeyPlace::File;
}

// Both places are tried even when the first fails. A missing file sets no error code, so having
// nothing to forget is a success; the last lookup confirms that neither place still yields a key.
bool forget_account_key() {
  bool ok = true;
  if (const auto* secret = secret_api()) ok = secret->clear(secret_module::KIND);
  if (auto dir = isolation::config_dir()) {
    std::error_code ec;
    std::filesystem::remove(*dir / KEY_FILE, ec);
    if (ec) ok = false;
  }
  return ok && account_key().empty();
}

std::string hub_token() {
  const auto* secret = secret_api();
  if (!secret) return {};
  return secret->lookup(secret_module::HUB_TOKEN).value_or(std::string());
}

// There is no file fallback here: without a store the token is not kept, and the caller learns it
// from false.
bool keep_hub_token(const std::string& token) {
  const auto* secret = secret_api();
  return secret && secret->store(secret_module::HUB_TOKEN, "Vorn Rozirari model hub token", token);
}

bool forget_hub_token() {
  const auto* secret = secret_api();
  return secret && secret->clear(secret_module::HUB_TOKEN);
}

bool delete_account_item(const std::string& account) {
  const auto* secret = secret_api();
  return secret && secret->delete_account(account.c_str());
}

}  // namespace keystore
