#pragma once
// Project files handed to the program (command line, second launch, opened with the app),
// waiting for the page to take them.

#include <string>
#include <string_view>
#include <vector>

namespace project {

// Skips the first element (the program); keeps existing regular files ending in ".vornproject"
// or ".vornd" (any case) that do not start with "-", each once, in order.
void remember_opened(const std::vector<std::string>& args);
// Empties the pending list and answers what it held.
std::vector<std::string> take_pending();

}  // namespace project
