#include "src/ai/gpu.h"

#include <charconv>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "src/core/runtime.h"
#include "src/core/text.h"
#include "src/platform/process.h"

namespace llm {
namespace {

// A driver that hangs would hold the plan (and the diagnostics dump) for good.
constexpr std::chrono::seconds NVIDIA_SMI_LIMIT{10};

std::optional<std::uint64_t> memory_field(std::string_view field) {
  field = text::trim_unicode(field);
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
  if (ec != std::errc() || end != field.data() + field.size() || n == 0) return std::nullopt;
  return n;
}

// The lines of a text split at line feeds, a carriage return before one dropped with it; a last
// line without a line feed counts.
std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const std::size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

json to_json(const GpuInfo& gpu) {
  json out = json::object();
  out["vram_mb"] = gpu.vram_mb;
  out["name"] = gpu.name;
  out["source"] = gpu.source;
  return out;
}

GpuInfo parse_nvidia_smi(std::string_view out) {
  GpuInfo best;
  for (std::string_view line : lines_of(out)) {
    const std::size_t comma = line.find(',');
    const auto mb = memory_field(line.substr(0, comma));
    if (!mb || *mb < best.vram_mb) continue;
    std::string_view name;
    if (comma != std::string_view::npos) {
      name = line.substr(comma + 1);
      name = name.substr(0, name.find(','));
    }
    best = GpuInfo{*mb, std::string(text::trim_unicode(name)), "nvidia-smi"};
  }
  return best;
}

GpuInfo gpu_info_sync() {
  platform::CollectOptions options;
  options.out = platform::Stream::Pipe;
  options.err = platform::Stream::Null;
  options.limit = NVIDIA_SMI_LIMIT;
  auto ran = platform::run_collect(
      {"nvidia-smi", "--query-gpu=memory.total,name", "--format=csv,noheader,nounits"}, options);
  if (!ran || ran->timed_out || !ran->exit.success()) return {};
  return parse_nvidia_smi(text::to_valid_utf8(ran->out));
}

GpuInfo gpu_info() {
  auto done = std::make_shared<std::promise<GpuInfo>>();
  auto answer = done->get_future();
  try {
    rt::spawn_blocking([done] {
      try {
        done->set_value(gpu_info_sync());
      } catch (...) {
        done->set_value(GpuInfo{});
      }
    });
    return answer.get();
  } catch (...) {
    // The task never ran: the pool took no more work.
    return {};
  }
}

json gpu_info_command() {
  return to_json(gpu_info());
}

}  // namespace llm
