#pragma once
// Parts of the program that bring large libraries with them (the web engine, the document readers,
// the HTTP client) live in modules of their own, loaded on first use: a start maps only what it
// needs. A module resolves the program's own symbols from the executable that loads it.

#include <expected>
#include <string>

namespace platform {

// dlopens file_name (the path in the environment variable override when set, else beside the
// executable, else one folder up, where test and benchmark programs find it) and returns what its
// entry point returns; the error names the reason. Callers keep the answer in a static, so a
// module is loaded once per run.
std::expected<const void*, std::string> load_module(const char* file_name, const char* entry,
                                                    const char* override_variable);

}  // namespace platform
