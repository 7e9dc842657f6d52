#pragma once
// Files the user named in a save dialog during this run: commands that write where the page
// says may write there, and nowhere else outside the program's own folders. Likewise what an
// open dialog answered: commands that send a file where the page says may send that one.

#include <filesystem>
#include <string_view>

namespace grants {

// Remembers a path a save dialog answered.
void note_save_choice(std::string_view path);
// True when the path, lexically normalised, is one a save dialog answered in this run.
bool save_chosen(const std::filesystem::path& path);

// Remembers a file or folder an open dialog answered.
void note_open_choice(std::string_view path);
// True when the path, lexically normalised, is one an open dialog answered in this run or lies
// inside a folder one answered.
bool open_chosen(const std::filesystem::path& path);

}  // namespace grants
