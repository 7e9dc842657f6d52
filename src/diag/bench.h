#pragma once
// The page's measuring harness: its switch, plan, media, report writer and readings.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

inline constexpr const char* BENCH_OFF = "стенд выключен";
// Past this many entries no further folders are queued.
inline constexpr std::size_t MEDIA_LIST_BOUND = 4000;

// "size|path" for each media file under the folder, walking folders through links; each
// folder (device and inode) is listed once, so a link cycle ends.
std::vector<std::string> media_walk(const std::filesystem::path& root);
// Every character but an ASCII letter, a digit, "_", "-" or "." becomes one "_".
std::string safe_file_name(std::string_view name);

// Page commands; every variable is read afresh.
bool bench_on();
std::string bench_plan();
std::string bench_media_dir();
std::vector<std::string> bench_media_list();
std::expected<std::string, std::string> bench_write(std::string name, std::string text);
// bench_gpu, bench_power and bench_workset: no readings on this system.
std::string bench_readings();
std::string bench_machine();

}  // namespace bench
