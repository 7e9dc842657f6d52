#pragma once
// The terms the user accepted (legal.json), the view the page reads, the acceptance and
// revocation commands, and their delivery to the maker's server.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/shell/json.h"

namespace lib {
class App;
}

namespace legal {

using json = jsonx::json;

// The version of the texts of the terms and the offer that the page carries.
inline constexpr std::string_view EMBEDDED = "1.1";

struct Acceptance {
  std::string version, ui_text_sha256, lang, at;
  bool operator==(const Acceptance&) const = default;
};

struct Pending {
  std::string action, doc, version, ui_text_sha256, lang, app_version, at, email;
  bool operator==(const Pending&) const = default;
};

// std::string orders its keys byte by byte, as the file lists them.
struct LegalFile {
  std::map<std::string, Acceptance> accepted;
  std::map<std::string, std::string> models;
  std::vector<Pending> queue;
  std::map<std::string, std::optional<std::string>> versions;
  std::map<std::string, std::string> urls;
  std::string versions_at;
  std::optional<bool> crash_anon;
  std::map<std::string, std::string> asked;
  // Documents whose acceptance the server took, with that acceptance's time: a later
  // revocation must reach the server even when a newer acceptance never did. Written only
  // when not empty.
  std::map<std::string, std::string> delivered;
  bool operator==(const LegalFile&) const = default;
};

inline constexpr std::size_t QUEUE_CAP = 64;

// The file's text: two-space indentation, all eight keys, no line break at the end.
std::string file_text(const LegalFile& file);
// Nothing when the text is not a usable legal file (a missing required field, a wrong type, a key
// twice, anything after the value).
std::optional<LegalFile> parse_file(std::string_view text);

// Loads legal.json from the application data folder (once, at start).
void load(lib::App& app);
// Loads from a given path; an empty path gives the empty state with nothing ever written (tests).
void load_from(const std::filesystem::path& path);
LegalFile snapshot();

std::optional<std::vector<std::uint64_t>> version_numbers(std::string_view version);
bool is_newer(std::string_view a, std::string_view b);
bool needs_acceptance(const LegalFile& file, std::string_view doc);
std::string current_version(const std::map<std::string, std::optional<std::string>>& versions,
                            std::string_view doc);
std::expected<void, std::string> require_offer();

// The view the page reads, in its compact JSON form.
json view_of(const LegalFile& file);

// Seams to the wings above and beside: telemetry's consent notice and the model catalogue.
void set_consent_hook(std::function<void(bool on)> hook);
void set_model_known(std::function<bool(const std::string& id)> known);

// Page commands.
json legal_state();
std::expected<std::string, std::string> notices_path(lib::App& app);
std::expected<json, std::string> legal_accept(std::string doc, std::string text, std::string lang,
                                              std::optional<std::string> email);
std::expected<json, std::string> legal_revoke(std::string doc, std::string lang);
json legal_reask_done(std::vector<std::string> docs, std::string lang);
json legal_set_crash_anon(bool on);
json legal_ack_models(std::vector<std::string> ids);

// Delivery.
inline std::atomic<bool> FLUSHING{false};
json accept_body(const Pending& entry, const std::string& key);
struct ParsedVersions {
  std::map<std::string, std::optional<std::string>> versions;
  std::map<std::string, std::string> urls;
};
ParsedVersions parse_versions(const json& answer);
// One pass over the queue; the number of entries still waiting.
std::uint64_t send_pending();
// A pass on the blocking pool; its count is dropped.
void spawn_send();
std::uint64_t legal_flush();
std::expected<json, std::string> legal_versions();

// The time text of now: RFC 3339 UTC with "+00:00".
std::string now_text();

}  // namespace legal
