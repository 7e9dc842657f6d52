#pragma once
// Engine preferences: the configuration folder, engine.json and its two page commands.

#include <atomic>
#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/args.h"
#include "src/shell/json.h"

namespace isolation {

using json = jsonx::json;

// A process-wide text written once; later writes are ignored, reads are safe from any thread.
class OnceText {
 public:
  void set(std::string_view value) {
    std::call_once(once_, [&] {
      value_ = std::string(value);
      ready_.store(true, std::memory_order_release);
    });
  }
  std::optional<std::string_view> get() const {
    if (!ready_.load(std::memory_order_acquire)) return std::nullopt;
    return std::string_view(value_);
  }

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  std::string value_;
};

// The bundle identifier, filled by start-up right after the context is built.
inline OnceText APP_IDENTIFIER;

inline constexpr const char* NO_CONFIG_DIR = "нет папки настроек";

// $XDG_CONFIG_HOME (non-empty) or $HOME/.config, joined with the identifier in APP_IDENTIFIER;
// nothing while the slot is empty or neither variable gives a base. Creates nothing.
std::optional<std::filesystem::path> config_dir();
// The same rule for a given identifier.
std::optional<std::filesystem::path> config_dir_for(std::optional<std::string_view> identifier);

// The object held in a file of the configuration folder: leading U+FEFF skipped, strict JSON
// (no key twice, nothing but white space after it). Nothing when missing or malformed.
std::optional<json> read_config_object(const std::string& file_name);
// Writes the object over several lines with two-space indentation through the atomic writer,
// creating the folder first.
std::expected<void, std::string> write_config_object(const std::string& file_name,
                                                     const json& object);

// The content of engine.json; unset is a state of its own.
struct EngineFile {
  std::optional<bool> isolation;
  std::optional<bool> render;
  std::optional<bool> canvas;
  std::optional<std::string> neuroAvoid;
};

// Never fails: whatever goes wrong gives all fields unset.
EngineFile read();
// The record from a parsed object; nothing when a known member has the wrong type.
std::optional<EngineFile> from_json(const json& object);
// The file form: isolation and render always, canvas and neuroAvoid only when set.
json to_file_json(const EngineFile& file);

// A boolean argument of engine_prefs. A plain optional<bool> argument trips a false
// maybe-uninitialized warning of g++ 12 inside the nested optional.
struct Flag {
  bool value = false;
};

// Page commands.
std::expected<json, std::string> engine_prefs(std::optional<Flag> isolation,
                                              std::optional<Flag> render,
                                              std::optional<Flag> canvas,
                                              std::optional<std::string> neuroAvoid);
bool neuro_other_failed();

}  // namespace isolation

template <>
struct args::Reader<isolation::Flag> {
  static constexpr std::string_view expected = Reader<bool>::expected;
  static std::optional<isolation::Flag> read(const json& v, std::string& cause) {
    auto b = Reader<bool>::read(v, cause);
    if (!b) return std::nullopt;
    return isolation::Flag{*b};
  }
};
