#pragma once
// The main window's navigation guard and project files opened with the program.

#include <filesystem>
#include <string>
#include <vector>

#include "src/core/app.h"

namespace lib {

// The page's own origin in its http form (the custom scheme form is APP_ORIGIN).
inline constexpr std::string_view APP_HTTP_HOST = "vorn.localhost";

bool main_navigation_allowed(const std::string& window_label, const std::string& url);

// A second launch handed over its arguments (program path first) and working folder.
void open_project_files(App& app, std::vector<std::string> args, const std::filesystem::path& cwd);
// The system opens URLs with the running program.
void open_urls(App& app, const std::vector<std::string>& urls);

}  // namespace lib
