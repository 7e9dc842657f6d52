/*
 * Keeps the user's GPU preference and the renderer last warned about in gpu.json, and answers the
 * page's questions about them. Both setters follow the same path: take the file lock, load, change
 * their field, save. Reading is forgiving, with unusable content treated as unset, while a failed
 * save is returned to the caller.
 */
#include "src/diag/gpu_prefs.h"

#include <mutex>

#include "src/diag/isolation.h"

namespace gpu_prefs {
namespace {

constexpr const char* kFileName = "gpu.json";

// Spans every load-change-save of gpu.json, so overlapping setters lose no field.
std::mutex gpu_file_mu;

json optional_text(const std::optional<std::string>& v) {
  return v ? json(*v) : json(nullptr);
}

// Absent and null both succeed and leave `out` as it was; only a value of another type fails.
bool text_member(const json& object, const char* name, std::optional<std::string>& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

json to_json(const GpuChoice& c) {
  json adapters = json::array();
  for (const auto& a : c.adapters) {
    json entry = json::object();
    entry["name"] = a.name;
    entry["vram_mb"] = a.vram_mb;
    entry["vendor"] = a.vendor;
    entry["software"] = a.software;
    adapters.push_back(std::move(entry));
  }
  json out = json::object();
  out["pref"] = c.pref;
  out["adapters"] = std::move(adapters);
  out["choice"] = c.choice;
  out["warned_for"] = optional_text(c.warned_for);
  return out;
}

std::string normalise(const std::optional<std::string>& pref) {
  // The match is exact, so "Save" becomes "power" just like an unset value.
  if (pref && (*pref == "save" || *pref == "system")) return *pref;
  return "power";
}

std::optional<PrefFile> from_json(const json& object) {
  if (!object.is_object()) return std::nullopt;
  PrefFile f;
  // One member of the wrong type rejects the whole object, so a valid pref beside a numeric
  // warned_for is lost as well.
  if (!text_member(object, "pref", f.pref) || !text_member(object, "warned_for", f.warned_for))
    return std::nullopt;
  return f;
}

PrefFile load() {
  auto object = isolation::read_config_object(kFileName);
  if (!object) return {};
  return from_json(*object).value_or(PrefFile{});
}

std::expected<void, std::string> save(const PrefFile& f) {
  // The object is built afresh, so any other member found in the file is not carried over.
  json out = json::object();
  out["pref"] = optional_text(f.pref);
  out["warned_for"] = optional_text(f.warned_for);
  return isolation::write_config_object(kFileName, out);
}

json gpu_choice() {
  // Reads without gpu_file_mu: save replaces the file atomically, so this sees either the old
  // content or the new.
  PrefFile f = load();
  // No adapter list is gathered: the page offers no choice between adapters.
  return to_json(GpuChoice{normalise(f.pref), {}, false, f.warned_for});
}

std::expected<void, std::string> gpu_set_pref(std::string pref) {
  std::string value = normalise(pref);
  std::lock_guard lock(gpu_file_mu);
  PrefFile f = load();
  f.pref = std::move(value);
  // A new preference also forgets the renderer already warned about.
  f.warned_for.reset();
  return save(f);
}

std::expected<void, std::string> gpu_note_warned(std::string renderer) {
  std::lock_guard lock(gpu_file_mu);
  PrefFile f = load();
  f.warned_for = std::move(renderer);
  return save(f);
}

}  // namespace gpu_prefs
