#pragma once
// The user's account key for the maker's server, read where the user stored it.

#include <string>

namespace keystore {

// The stored key exactly as stored; empty when none is stored or it cannot be read. Looks in the
// desktop's secret store first (only when a session bus is there), then in the 0600 file
// "account.key" of the configuration folder. The key is never logged.
std::string account_key();

// A session bus can be reached without starting one: DBUS_SESSION_BUS_ADDRESS (not an address
// that would launch a bus, and for a socket path the socket exists), else $XDG_RUNTIME_DIR/bus.
bool session_bus_present();

}  // namespace keystore
