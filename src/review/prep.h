#pragma once
// The exchange's media preparation: one worker thread per upload job that renders its version
// through the hooks the start-up installs, the housekeeping of the tmp folder (a job's clean-up,
// the start-up sweep, the asset folders sent versions still need), and two helpers of staging
// and montage: linking or copying a file, and swapping nested-composition references.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "src/review/journal.h"
#include "src/review/records.h"
#include "src/review/store.h"

namespace fb::prep {

// What the preparation needs of the layers below and of the engine, handed in by the start-up.
struct Hooks {
  std::function<std::expected<void, std::string>(const std::string& job_id, const Prep& prep)>
      render;
  std::function<void()> spawn;
  // The latest progress (0..1) of a running FFmpeg job by name; none while it has reported none.
  std::function<std::optional<double>(const std::string& job_name)> job_known;
  std::function<bool()> user_exports;
};

// The one slot of the hooks: empty until the start-up fills it; a later set replaces it.
struct HookSlot {
  std::mutex mu;
  std::optional<Hooks> hooks;

  void install(Hooks h);
  std::optional<Hooks> get();
  void clear();  // tests
};
inline HookSlot HOOKS;

// The upload jobs whose worker runs.
struct RunningSet {
  std::mutex mu;
  std::set<std::string> ids;
};
inline RunningSet RUNNING;

// The wait between two looks at the user's exports before a preparation starts.
inline constexpr std::chrono::seconds EXPORT_POLL{2};

// Called by every pass while the job's preparation is not done: starts its worker unless one
// runs. False only without hooks (nothing starts; the job waits for a later pass).
bool ensure(const FbDirs& dirs, const UpJob& job);

// The worker's body: waits out the user's exports, renders into `out` (which must lie strictly
// inside tmp), makes the file the job's one source and marks it done, or marks the job stuck
// with "prep:failed"; then notes, tells the network log of a failure's reason, leaves RUNNING
// and wakes the engine.
void worker(Prep prep, std::filesystem::path root, std::filesystem::path files, std::string id,
            Hooks hooks);

// The montage asset folder a preparation names, when its snapshot has one.
std::optional<std::string> assets_of(const Prep& prep);

// Removes what the job left inside tmp: its sources, its prepared file, their folders once
// empty, and its asset folder unless a sent version still names it. Nothing outside tmp.
void cleanup(const FbDirs& dirs, const UpJob& job);

// The asset folders the sent versions of registry.json name.
std::set<std::string> referenced_paths(const FbDirs& dirs);

// The start-up's sweep of tmp: removes each entry older than a day (by its own modification
// time, seconds since 1970) that neither the journal nor the registry names, nor holds something
// they name. The count of removed entries.
std::uint64_t sweep_tmp(const FbDirs& dirs, const Journal& journal, std::int64_t now);

// Puts the source's content at target: an existing target is removed, then a hard link is made
// (to what a link at the source leads to), and where the volume refuses one the store's checked
// copy is made instead. The copy's error text on failure. The target's folder must exist.
std::expected<void, std::string> link_or_copy(const std::filesystem::path& source,
                                              const std::filesystem::path& target);

// Swaps each clip path "fbnested:<id>" for the path of that rendered composition; "nested" for
// an id the map lacks (the clips swapped before it stay swapped). A value that is not an array
// is left alone.
std::expected<void, std::string> remap_paths(json& clips,
                                             const std::map<std::string, std::string>& paths);

}  // namespace fb::prep

namespace fb::engine {

// Whether the job's preparation worker runs.
bool is_running(const std::string& job_id);

}  // namespace fb::engine
