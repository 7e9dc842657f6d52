#pragma once
// The graphics card's description for planning the local model server: its memory and name as
// nvidia-smi reports them; and the page command gpu_info. Nothing is cached: every call asks
// again.

#include <cstdint>
#include <string>
#include <string_view>

#include "src/shell/json.h"

namespace llm {

using json = jsonx::json;

// {vram_mb, name, source}: the memory of the chosen card in MiB and its name; the empty
// description (0, "", "") when nothing is known.
struct GpuInfo {
  std::uint64_t vram_mb = 0;
  std::string name;
  std::string source;  // "nvidia-smi", or empty
};
// {"vram_mb", "name", "source"} in that order.
json to_json(const GpuInfo& gpu);

// nvidia-smi's answer to the query below: one line per card, the memory in MiB, a comma, the
// name. The card with the most memory (the last of equals); lines whose memory is not a whole
// number above 0 are skipped; the empty description when none is left.
GpuInfo parse_nvidia_smi(std::string_view out);

// Runs nvidia-smi from PATH and blocks while it runs (at most 10 s): not on a worker thread.
// Never fails: anything but a clean exit with a usable line is the empty description.
GpuInfo gpu_info_sync();
// The same run on the blocking pool and waited for; the empty description when that task fails.
GpuInfo gpu_info();

// Page command gpu_info.
json gpu_info_command();

}  // namespace llm
