#pragma once
// Files the user named in a save dialog during this run: commands that write where the page
// says may write there, and nowhere else outside the program's own folders.

#include <filesystem>
#include <string_view>

namespace grants {

// Remembers a path a save dialog answered.
void note_save_choice(std::string_view path);
// True when the path, lexically normalised, is one a save dialog answered in this run.
bool save_chosen(const std::filesystem::path& path);

}  // namespace grants
