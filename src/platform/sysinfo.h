#pragma once
// Facts of this machine read from the kernel's files, with no child process.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

#if defined(__x86_64__)
inline constexpr std::string_view ARCH = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view ARCH = "aarch64";
#else
inline constexpr std::string_view ARCH = "unknown";
#endif

// The fields of /etc/os-release (else /usr/lib/os-release), quotes removed, values made valid
// UTF-8; empty when neither can be read.
std::map<std::string, std::string> os_release();

}  // namespace platform
