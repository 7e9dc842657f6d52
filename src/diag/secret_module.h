#pragma once
// What the account-key store needs of the desktop's secret store (libsecret), in the module
// libvorn-secret.so, loaded on the first key lookup so that a start maps neither libsecret nor GIO.

#include <optional>
#include <string>

namespace secret_module {

inline constexpr const char* SERVICE = "com.mavrel.quorbapp";
inline constexpr const char* KIND = "account-key";

struct Api {
  // The stored secret of the item with the attributes service=SERVICE, kind=KIND; none when
  // there is no such item or no secret store answers.
  std::optional<std::string> (*lookup)();
};

}  // namespace secret_module
