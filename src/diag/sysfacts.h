#pragma once
// The diagnostics dump: facts of this machine (processor, memory, system, time zone, graphics
// card) with the page's filtered context and the recent action log, bounded in size.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/diag/actionlog.h"
#include "src/shell/json.h"

namespace cpuinfo {

struct CpuInfo {
  std::optional<std::string> model;
  std::optional<std::uint32_t> cores, threads, base_mhz, max_mhz, perf_cores, eff_cores;
};

// The files the description is read from; tests point them elsewhere.
struct Sources {
  std::string cpuinfo = "/proc/cpuinfo";
  std::string sys_cpu = "/sys/devices/system/cpu";
  std::string sys_devices = "/sys/devices";  // cpu_core/cpus and cpu_atom/cpus on hybrid parts
};
CpuInfo read(const Sources& from);
// This run's description, computed on the first call; every caller sees the same.
const CpuInfo& info();
// The body of the warm-up thread.
void warm();

}  // namespace cpuinfo

namespace actionlog {

inline constexpr std::size_t DIAG_MAX_BYTES = 262'144;
inline constexpr std::size_t DIAG_MAX_ACTIONS = 500;

struct GpuInfo {
  std::string name;
  std::uint64_t vram_mb = 0;
};
// The GPU probe; a stand-in that finds nothing until the models' probe is handed in.
using GpuProbe = std::function<GpuInfo()>;
void set_gpu_probe(GpuProbe probe);
GpuInfo gpu_info();
// "name, N ГБ", the name alone without a memory figure, "" without a name.
std::string gpu_text(const GpuInfo& gpu);

// The system as "NAME VERSION_ID arch" from os-release (the version only when it is digits and
// dots), "Linux arch" without one.
std::string os_string_from(const std::map<std::string, std::string>& os_release);
std::string os_string();
// Bytes of MemTotal in /proc/meminfo, none when unreadable.
std::optional<std::uint64_t> mem_total_bytes();
// Minutes east of UTC now.
std::int64_t tz_minutes();

struct Facts {
  std::string os, gpu;
  cpuinfo::CpuInfo cpu;
  std::optional<std::uint64_t> mem_bytes;
  std::int64_t tz_minutes = 0;
};
json diag_json(std::string_view area, const json& context, const Facts& facts,
               std::vector<Entry> entries);

// Page command (also awaited by the crash-report sender): the dump of this moment.
json actionlog_diag(std::string area, json context);

}  // namespace actionlog
