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

// True for the entries of a project document that the project code does not own itself (all but
// "manifest.json", "elements.json", "media.json", "items.json" and "areas/…"), which a rewrite
// carries over from the previous document.
bool is_extra_entry(std::string_view name);

}  // namespace project
