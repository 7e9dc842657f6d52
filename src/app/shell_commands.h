#pragma once
// Small page commands of the shell: ending the program, desktop questions and clipboard views.

#include <cstdint>
#include <string>
#include <vector>

#include "src/core/app.h"
#include "src/shell/ipc.h"

namespace lib {

inline constexpr std::uint64_t CLIPBOARD_IMAGE_LIMIT = 256ull << 20;

std::nullptr_t quit_app(App& app);
bool spellcheck_supported(std::string lang);
std::string titlebar_double_click_action(App& app);
std::uint32_t clipboard_seq(App& app);
std::vector<std::string> read_clipboard_file_paths(App& app);
// Reads only image files that the clipboard lists right now, up to CLIPBOARD_IMAGE_LIMIT.
shell::Reply read_clipboard_image_file(App& app, std::string path);
// screen_pick_available and models_local_gen_supported: neither exists in this build.
bool capability_off();

// The extension rule of read_clipboard_image_file, lower-cased; empty when there is none.
std::string image_extension(const std::string& path);

}  // namespace lib
