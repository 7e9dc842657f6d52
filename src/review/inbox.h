#pragma once
// The inbox round: the poll that merges the server's changes into cache.json, the download plan
// drawn from the cached threads and the registry, the release of held prepared media, the
// expiry records of received entries and the notes on status texts this side does not know.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/review/engine.h"
#include "src/review/registry.h"

namespace fb::engine {

struct InboxPlan {
  struct Download {
    DlKind kind = DlKind::Version;
    std::int64_t id = 0, thread_id = 0, n = 0;
    std::optional<std::int64_t> expires_at;
    bool operator==(const Download&) const = default;
  };
  struct Expired {
    DlKind kind = DlKind::Version;
    std::int64_t id = 0, thread_id = 0, n = 0;
    bool operator==(const Expired&) const = default;
  };
  std::vector<Download> downloads;
  std::vector<Expired> expired;
};

using LocalCheck = std::function<LocalState(const RegEntry&)>;

// Fetches the changes since the last look and acts on them: {server_time, threads} with every
// cached thread, or the request's error with nothing touched. "fb_off" while switched off.
std::expected<json, FbError> poll_inbox(const FbCtx& ctx);

InboxPlan plan_inbox(const std::vector<json>& threads,
                     const std::map<std::string, RegEntry>& received, const LocalCheck& check);

// Clears `prep` of sent versions that can no longer be sent again, removing their staging
// folder when it lies strictly inside tmp; every failure swallowed.
void release_held(const FbDirs& dirs);

// A sent version's (status, can_reupload) as the cache shows it.
std::optional<std::pair<std::string, bool>> can_reupload(const std::map<std::string, json>& threads,
                                                         std::int64_t thread_id,
                                                         std::int64_t version_id);

// Records the entry as expired on the server; gone when its files are broken, a new gone entry
// when none is registered.
void mark_server_expired(const FbDirs& dirs, DlKind kind, std::int64_t id, std::int64_t thread_id,
                         std::int64_t n);
// Copies the cached expiry dates and "expired" statuses into the received entries.
void note_expired_from_cache(const FbDirs& dirs);
// Tells the network and action logs of every status text outside the known ones.
void note_unknown_statuses(const std::vector<json>& threads);
// The logged form of an unknown status: ASCII letters, digits and "_" only, at most 40.
std::string clean_status(std::string_view text);

}  // namespace fb::engine
