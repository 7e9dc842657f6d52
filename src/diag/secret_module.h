#pragma once
// What the key stores need of the desktop's secret store (libsecret), in the module
// libvorn-secret.so, loaded on the first lookup so that a start maps neither libsecret nor GIO.

#include <optional>
#include <string>

namespace secret_module {

inline constexpr const char* SERVICE = "com.mavrel.quorbapp";
// Items are told apart by their "kind" attribute.
inline constexpr const char* KIND = "account-key";
inline constexpr const char* HUB_TOKEN = "hub-token";

struct Api {
  // The stored secret of the item with the attributes service=SERVICE, kind=kind; none when
  // there is no such item or no secret store answers.
  std::optional<std::string> (*lookup)(const char* kind);
  // Creates or replaces that item; false when no secret store took it.
  bool (*store)(const char* kind, const char* label, const std::string& secret);
  // Deletes that item; true when it is gone (also when there was none).
  bool (*clear)(const char* kind);
  // Deletes the items with the attributes service=SERVICE, account=account (as other programs'
  // keychain layers store a generic password); true only when one was deleted.
  bool (*delete_account)(const char* account);
};

}  // namespace secret_module
