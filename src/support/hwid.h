#pragma once
// The machine fingerprint: SHA-256 of the primary network interface's hardware address and the
// machine id, so that reports from one machine can be told apart without sending either value.
// Read from sysfs and /etc/machine-id; no program is started.

#include <filesystem>
#include <string>
#include <string_view>

namespace hwid {

// Where the two values are read; tests point them at their own files.
struct Sources {
  std::filesystem::path route = "/proc/net/route";
  std::filesystem::path net = "/sys/class/net";
  std::filesystem::path machine_id = "/etc/machine-id";
};

// The interface of the IPv4 default route (lowest metric), else the first other interface by
// name with a usable hardware address; "" when there is none.
std::string primary_interface(const Sources& from);
// 12 lower-case hex digits of an address text ("a4:83:e7:0b:1c:2d"); "" when unusable.
std::string mac_text(std::string_view address);
// The upper-case id when it has at least 32 of "-", 0-9, A-F, a-f and nothing else; else "".
std::string id_text(std::string_view machine_id);
// "|MAC|ID" and its digest as 64 lower-case hex characters.
std::string fingerprint_text(const Sources& from);
std::string hash_of(const Sources& from);

// This run's fingerprint, computed once; never empty.
const std::string& hardware_hash();

}  // namespace hwid
