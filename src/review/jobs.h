#pragma once
// The journal's job operations: queueing a message or a download, looking a job up, recording a
// download's failure, dropping jobs, the seen mark of a thread, the check of received entries
// against the disk, the upload source of a chosen file, its media type and a received entry's
// folder. Each change is one load, change and save under the engine lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/review/loop.h"
#include "src/review/records.h"

namespace fb {

// A message the page wants posted to a thread.
struct MsgRequest {
  std::int64_t thread_id = 0;
  std::string text;  // 1 to 4000 characters, kept as given
  std::optional<std::int64_t> version_id;
  json anchor;  // null: none
};

// One file the page chose for an upload.
struct SendFile {
  std::string path;
  std::string role;
  std::string mime;  // blank: from the file's name
  std::optional<std::string> item_id;
  std::optional<std::string> group_id;
};

namespace engine {

// The folder of a received entry in the files folder: "<thread>/v<n>", an answer's
// "<thread>/v<n>/answer-<id>".
std::filesystem::path dir_of(const FbDirs& dirs, bool is_answer, std::int64_t thread_id,
                             std::int64_t n, std::int64_t answer_id);

std::optional<DlJob> get_dl(const FbDirs& dirs, DlKind kind, std::int64_t id);
std::optional<UpJob> get_up(const FbDirs& dirs, const std::string& id);

// Counts the failure on the download job (when it is still queued), sends "dl-fail" and gives
// the pass its outcome: transient for the exchange's transient rule and for "disk:…" codes.
Outcome dl_fail(const FbCtx& ctx, DlKind kind, std::int64_t id, const FbError& error);

// Remove every job of that identity; the journal is saved either way, a failed save not told.
void drop_dl(const FbDirs& dirs, DlKind kind, std::int64_t id);
void drop_up(const FbDirs& dirs, const std::string& id);
void drop_msg(const FbDirs& dirs, const std::string& id);

// Raises the thread's seen mark to `at` and clears its cached unread counters.
void mark_seen(const FbDirs& dirs, std::int64_t thread_id, std::int64_t at);

// Queues a download unless one of that kind and id is queued already (false then).
bool enqueue_dl(const FbDirs& dirs, DlKind kind, std::int64_t id, std::int64_t thread_id,
                std::int64_t n, std::optional<std::int64_t> expires_at);

// Queues a message: its job id, or "bad_request" (text outside 1..4000 characters, thread id
// not above 0) or "disk:io" (the journal not saved; nothing queued then).
std::expected<std::string, FbError> enqueue_message(const std::filesystem::path& engine_dir,
                                                    MsgRequest request);

// Marks the received entries whose files no longer match the disk ("missing", or "gone" once
// the server expired them). The lock is held for a load and for the marks only, never while
// hashing: an entry changed meanwhile keeps what it became.
void audit_registry(const std::filesystem::path& engine_dir);

// The upload source of a chosen file: its size and SHA-256 now, its safe name, its media type;
// "local:changed" when it is not a readable regular file.
std::expected<UpSrc, FbError> source_of(const SendFile& file);

// The media type of a file name by its extension (case aside); "application/octet-stream" for
// any other.
std::string_view mime_for_name(std::string_view name);

}  // namespace engine
}  // namespace fb
