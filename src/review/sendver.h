#pragma once
// Sending a version: the page's request checked, a montage's exported assets pinned into the
// staging folder, every file hashed once into an upload source, the account's limits applied,
// and one upload job queued for the engine.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/review/jobs.h"
#include "src/review/records.h"

namespace fb {

// A media preparation asked for with a version.
struct PrepReq {
  std::string kind;  // "transcode", "montage" or empty
  json snapshot;
  double dur = 0;
};

// The page's request.
struct SendVersion {
  std::string kind;
  std::string session;
  std::int64_t link_id = 0;
  std::optional<std::int64_t> thread_id;
  bool new_thread = false;
  std::string title;
  json layout;
  std::optional<std::string> source;
  std::optional<std::string> preset;
  std::vector<SendFile> files;
  std::optional<PrepReq> prep;
};

// Reads the request by key (SendFile and PrepReq also as arrays in their fields' order, trailing
// optional values left off); the text names the key that did not fit.
std::expected<SendVersion, std::string> read_send_version(const json& req);

// Whether the page may have this file sent: a regular file (links resolved) under the storage
// root, in the exchange's staging or files folder, or one an open dialog answered in this run.
bool sendable_path(const std::filesystem::path& path, const std::filesystem::path& engine_dir);

// The page command: the new job's id, or the refusal.
std::expected<json, json> fb_send_version(json req);

}  // namespace fb
