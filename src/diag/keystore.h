#pragma once
// The user's account key for the maker's server, read where the user stored it.

#include <string>

namespace keystore {

// The stored key exactly as stored; empty when none is stored or it cannot be read. Looks in the
// desktop's secret store first, then in the 0600 file "account.key" of the configuration folder.
// The key is never logged.
std::string account_key();

}  // namespace keystore
