/*
 * Finds the per-user configuration folder, reads and writes JSON objects in it, and keeps the
 * engine preferences in one such file. The folder is worked out anew on each call and is missing
 * until APP_IDENTIFIER has been set; until then a read gives unset fields and a write gives an
 * error. A change of preferences runs as read, merge and write under one mutex, and the file is
 * replaced only when some field differs from what was read.
 */
#include "src/diag/isolation.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/core/fileio.h"

namespace isolation {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileName = "engine.json";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Spans every read-merge-write of engine.json, so overlapping calls lose no field.
std::mutex engine_file_mu;

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to the empty string counts as unset, so an empty XDG_CONFIG_HOME falls through
  // to HOME.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}


// Reads one member: absent or null leaves it unset; false when the value has another type.
template <class T>
bool member(const json& object, const char* name, std::optional<T>& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_string()) return false;
  }
  // Reached only after the type check, so a false return leaves out as it was.
  out = it->template get<T>();
  return true;
}

json optional_value(const auto& v) {
  return v ? json(*v) : json(nullptr);
}

}  // namespace

std::optional<fs::path> config_dir_for(std::optional<std::string_view> identifier) {
  if (!identifier || identifier->empty()) return std::nullopt;
  fs::path base;
  if (auto xdg = env_nonempty("XDG_CONFIG_HOME")) {
    base = *xdg;
  } else if (auto home = env_nonempty("HOME")) {
    base = fs::path(*home) / ".config";
  } else {
    // An empty HOME would put the folder under whatever the working folder happens to be.
    return std::nullopt;
  }
  return base / std::string(*identifier);
}

std::optional<fs::path> config_dir() {
  return config_dir_for(APP_IDENTIFIER.get());
}

std::optional<json> read_config_object(const std::string& file_name) {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  auto bytes = storage::read_if_readable(*dir / file_name);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  std::string_view rest = *bytes;
  while (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
  // Anything but an object is refused below, so callers may look up members without checking the
  // kind again.
  auto value = jsonx::parse_strict(rest);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::expected<void, std::string> write_config_object(const std::string& file_name,
                                                     const json& object) {
  auto dir = config_dir();
  if (!dir) return std::unexpected(NO_CONFIG_DIR);
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(storage::os_error(ec.value()));
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw out of this function.
  std::string body = object.dump(2, ' ', false, json::error_handler_t::replace);
  return storage::atomic_write(*dir / file_name, std::string_view(body));
}

std::optional<EngineFile> from_json(const json& object) {
  if (!object.is_object()) return std::nullopt;
  EngineFile f;
  // One wrong type discards the whole record: {"isolation": true, "render": "yes"} gives nothing,
  // and read() then reports isolation as unset too. Unknown members are ignored.
  if (!member(object, "isolation", f.isolation) || !member(object, "render", f.render) ||
      !member(object, "canvas", f.canvas) || !member(object, "neuroAvoid", f.neuroAvoid))
    return std::nullopt;
  return f;
}

json to_file_json(const EngineFile& f) {
  json out = json::object();
  // An unset flag is written as null, which member() reads back as unset, so writing and reading
  // again keeps the three states apart.
  out["isolation"] = optional_value(f.isolation);
  out["render"] = optional_value(f.render);
  if (f.canvas) out["canvas"] = *f.canvas;
  if (f.neuroAvoid) out["neuroAvoid"] = *f.neuroAvoid;
  return out;
}

EngineFile read() {
  auto object = read_config_object(kFileName);
  if (!object) return {};
  return from_json(*object).value_or(EngineFile{});
}

std::expected<json, std::string> engine_prefs(std::optional<Flag> isolation,
                                              std::optional<Flag> render,
                                              std::optional<Flag> canvas,
                                              std::optional<std::string> neuroAvoid) {
  std::lock_guard lock(engine_file_mu);
  EngineFile f = read();
  bool changed = false;
  if (neuroAvoid) {
    // A blank text is the way to clear the field; an argument left out keeps what the file holds.
    if (!text::trim_unicode(*neuroAvoid).empty()) {
      // The comparison has to come before the move on the next line, which empties the argument's
      // text.
      changed |= f.neuroAvoid != neuroAvoid;
      f.neuroAvoid = std::move(neuroAvoid);
    } else {
      changed |= f.neuroAvoid.has_value();
      f.neuroAvoid.reset();
    }
  }
  auto apply = [&](std::optional<bool>& field, std::optional<Flag> given) {
    if (!given) return;
    // An unset field differs from an explicit false, so the first false given for a flag counts as
    // a change and is written, though the reply looks the same either way.
    changed |= field != given->value;
    field = given->value;
  };
  apply(f.isolation, isolation);
  apply(f.render, render);
  apply(f.canvas, canvas);
  if (changed) {
    if (auto written = write_config_object(kFileName, to_file_json(f)); !written)
      return std::unexpected(std::move(written.error()));
  }
  // The reply folds unset flags into false, unlike the file; only neuroAvoid still shows unset, as
  // null.
  json out = json::object();
  out["isolation"] = f.isolation.value_or(false);
  out["render"] = f.render.value_or(false);
  out["canvas"] = f.canvas.value_or(false);
  out["neuroAvoid"] = optional_value(f.neuroAvoid);
  return out;
}

bool neuro_other_failed() {
  EngineFile f = read();
  return f.neuroAvoid && !text::trim_unicode(*f.neuroAvoid).empty();
}

}  // namespace isolation
