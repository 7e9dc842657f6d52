#include "src/diag/secrets.h"

#include <cstdio>
#include <string>

#include "src/diag/keystore.h"

namespace secrets {

void purge_legacy_keys_on_start() {
  // Without a bus no store can answer, and asking would start one.
  if (!keystore::session_bus_present()) return;
  std::string gone;
  for (std::string_view provider : LEGACY_PROVIDERS) {
    if (!keystore::delete_account_item("api-key-" + std::string(provider))) continue;
    if (!gone.empty()) gone += ", ";
    gone += provider;
  }
  if (gone.empty()) return;
  const std::string line = "старые API-ключи удалены из хранилища ОС: " + gone + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace secrets
