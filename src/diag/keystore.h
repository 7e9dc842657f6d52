#pragma once
// The user's account key for the maker's server, read where the user stored it, and the model
// hub's token kept in the desktop's secret store.

#include <expected>
#include <string>

namespace keystore {

// Where the account key is kept: the desktop's secret store, the 0600 file, or nowhere.
enum class KeyPlace { None, SecretStore, File };

// The stored key exactly as stored; empty when none is stored or it cannot be read. Looks in the
// desktop's secret store first (only when a session bus is there), then in the 0600 file
// "account.key" of the configuration folder. The key is never logged.
std::string account_key();
// The same, telling why there is none: `unreadable` when the file is there but cannot be used
// (not a plain file, open to other users, or failing to read).
struct KeyRead {
  std::string key;
  bool unreadable = false;
};
KeyRead read_account_key();
// Where account_key() finds a key now (None when it finds none).
KeyPlace account_key_place();
// Keeps key as the account key: in the secret store when one takes it (the file then goes), else
// in the 0600 file "account.key". The place it went, or a Russian text saying why it did not.
std::expected<KeyPlace, std::string> keep_account_key(const std::string& key);
// Forgets the account key in both places; false when something that holds it could not be
// emptied.
bool forget_account_key();

// The model hub's access token kept in the desktop's secret store (only there: never in a file,
// the tracker document or a log); empty when none is kept, no session bus is there or the store
// does not answer.
std::string hub_token();
// Keeps token as the hub token, replacing an older one; false when no secret store took it.
bool keep_hub_token(const std::string& token);
// Forgets the kept hub token; false when the store did not answer.
bool forget_hub_token();

// Deletes the secret-store items of the program's service under this account; true only when
// one was deleted. Without a session bus nothing is asked and nothing is started.
bool delete_account_item(const std::string& account);

// A session bus can be reached without starting one: DBUS_SESSION_BUS_ADDRESS (not an address
// that would launch a bus, and for a socket path the socket exists), else $XDG_RUNTIME_DIR/bus.
bool session_bus_present();

}  // namespace keystore
