#pragma once
// The download job: the files of one received version or answer fetched into its entry folder,
// each resumed from its part file and checked against its SHA-256 while it arrives, then the
// registry entry, the service told and the page told.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/review/loop.h"
#include "src/review/records.h"

namespace fb::engine {

// After this many digest mismatches the job waits for the user's re-download.
inline constexpr std::uint32_t SUM_TRIES = 5;
// Kept free on the volume on top of what the files still need.
inline constexpr std::uint64_t SPACE_RESERVE = 1ull << 30;

Outcome run_download(const FbCtx& ctx, DlKind kind, std::int64_t id);

// What a file's progress events count against, in memory only.
struct DlProgress {
  std::uint64_t total = 0;
  std::uint64_t done_before = 0;
  std::int64_t last_pct = -1;
  const FbCtx* ctx = nullptr;
  DlKind kind = DlKind::Version;
  std::int64_t id = 0;
};
// "progress" when the whole percentage of (done before + got) of total changed.
void dl_progress(DlProgress& progress, std::uint64_t got);

// One local name per file, in order: the safe name, prefixed with "<file_id>-" when files share
// it, and prefixed again until no two files of the list share a name.
std::vector<std::string> local_names(const std::vector<DlFile>& files);

// (files, bytes) below a folder; a folder that cannot be listed counts nothing.
std::pair<std::uint64_t, std::uint64_t> dir_bytes(const std::filesystem::path& folder);

}  // namespace fb::engine
