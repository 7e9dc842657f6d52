/*
 * Trims and checks a typed account key, hands it to the keystore, and answers the page with a
 * small JSON state. Setting, clearing and querying share one builder for that answer, which reads
 * the key back from the keystore rather than taking it from the caller.
 */
#include "src/support/account.h"

#include "src/core/text.h"
#include "src/diag/keystore.h"
#include "src/net/report.h"

namespace account {

namespace {

jsonx::json state_of(keystore::KeyPlace place) {
  jsonx::json out = jsonx::json::object();
  if (place == keystore::KeyPlace::None) {
    out["tail"] = nullptr;
    out["place"] = nullptr;
    return out;
  }
  out["tail"] = net::key_tail(keystore::account_key());
  out["place"] = place == keystore::KeyPlace::SecretStore ? "secret" : "file";
  return out;
}

}  // namespace

std::expected<std::string, std::string> checked_key(std::string_view typed) {
  std::string key(text::trim_unicode(typed));
  if (key.empty()) return std::unexpected(std::string("account:empty"));
  if (key.size() > MAX_KEY || !text::is_valid_utf8(key))
    return std::unexpected(std::string("account:bad"));
  // Unsigned, because a signed char would make UTF-8 bytes from 0x80 up negative and so below
  // 0x20: "é" passes, an inner tab (0x09) does not.
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7f) return std::unexpected(std::string("account:bad"));
  return key;
}

jsonx::json account_key_state() {
  return state_of(keystore::account_key_place());
}

std::expected<jsonx::json, std::string> account_key_set(std::string key) {
  auto checked = checked_key(key);
  if (!checked) return std::unexpected(checked.error());
  auto place = keystore::keep_account_key(*checked);
  if (!place) return std::unexpected("account:not_kept:" + place.error());
  // Asks the keystore again, so the answer reflects what it now reports.
  return state_of(keystore::account_key_place());
}

std::expected<jsonx::json, std::string> account_key_clear() {
  if (!keystore::forget_account_key()) return std::unexpected(std::string("account:not_removed"));
  return state_of(keystore::KeyPlace::None);
}

}  // namespace account
