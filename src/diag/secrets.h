#pragma once
// The removal of model providers' API keys that older versions kept in the desktop's secret
// store: the chat sends no such key any more, so none should stay lying there.

#include <array>
#include <string_view>

namespace secrets {

// The providers whose keys were kept, in the order they are removed and named.
inline constexpr std::array<std::string_view, 5> LEGACY_PROVIDERS = {"anthropic", "openai",
                                                                     "gemini", "deepseek", "grok"};

// Deletes the items with account "api-key-" + provider under the program's service and writes
// one line to standard error naming the providers whose key went, when any did. Every failure
// is silent, and without a session bus nothing is asked. Blocks: the setup hook runs it on a
// thread of its own.
void purge_legacy_keys_on_start();

}  // namespace secrets
