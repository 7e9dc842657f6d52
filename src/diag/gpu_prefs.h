#pragma once
// The GPU preference: gpu.json in the configuration folder and its three page commands.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/shell/json.h"

namespace gpu_prefs {

using json = jsonx::json;

// The content of gpu.json.
struct PrefFile {
  std::optional<std::string> pref;
  std::optional<std::string> warned_for;
};

struct GpuAdapter {
  std::string name;
  std::uint64_t vram_mb = 0;
  std::uint32_t vendor = 0;
  bool software = false;
};

struct GpuChoice {
  std::string pref;
  std::vector<GpuAdapter> adapters;
  bool choice = false;
  std::optional<std::string> warned_for;
};
json to_json(const GpuChoice& choice);

// "save" and "system" stay, anything else (unset included) is "power"; exact bytes.
std::string normalise(const std::optional<std::string>& pref);

// Never fails: no folder, a missing file or any malformed content give both fields unset.
PrefFile load();
// The file from a parsed object; nothing when a known member is not a text.
std::optional<PrefFile> from_json(const json& object);
// Writes the whole file atomically, creating the folder; "нет папки настроек" without one.
std::expected<void, std::string> save(const PrefFile& file);

// Page commands.
json gpu_choice();
std::expected<void, std::string> gpu_set_pref(std::string pref);
std::expected<void, std::string> gpu_note_warned(std::string renderer);

}  // namespace gpu_prefs
