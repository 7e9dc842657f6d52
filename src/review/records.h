#pragma once
// The records of the journal and the registry: upload, download and message jobs, the media
// preparation, received and sent entries and their files, each with its strict reader and its
// writer (every field always written, in its declared order).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/review/store.h"

namespace fb {

// What a download fetches or a received entry holds: "version" or "answer", exactly.
enum class DlKind { Version, Answer };
std::string_view kind_text(DlKind kind);
std::optional<DlKind> kind_of(std::string_view text);

// The state of a received entry's local copy: "ok", "missing" or "gone" (never checked again).
enum class LocalState { Ok, Missing, Gone };
std::string_view local_text(LocalState state);
std::optional<LocalState> local_of(std::string_view text);

// The media preparation of an outgoing version.
struct Prep {
  std::string kind;  // "transcode" or "montage", as the page asked; required
  json snapshot;     // what to render, kept as given
  double dur = 0;    // the page's duration; written as 0 unless finite and not negative
  std::string out;   // the file the preparation makes
  bool done = false;

  bool operator==(const Prep&) const = default;
};

// The upload slot of one file on the server.
struct UpFile {
  std::int64_t file_id = 0;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value, in the grant's order
  std::int64_t expires_at = 0;
  bool done = false;
  bool renew = false;

  bool operator==(const UpFile&) const = default;
};

// One file of an upload job.
struct UpSrc {
  std::string path;  // required, like the five after it
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  std::string sha256;
  std::string role;
  std::optional<std::string> item_id;
  std::optional<std::string> group_id;
  UpFile up;  // always written whole

  bool operator==(const UpSrc&) const = default;
};

// One upload job: a version or an answer to send.
struct UpJob {
  std::string id;  // required
  std::string idem;
  std::string kind;  // "version" or "answer"; required
  std::string session;
  std::int64_t link_id = 0;
  std::string title;
  std::string thread_kind;
  std::optional<std::int64_t> version_id;
  bool share_effect_settings = false;
  std::optional<std::int64_t> addition;
  std::optional<std::string> source;
  std::optional<std::string> preset;
  json layout;
  std::optional<std::int64_t> thread_id;
  std::optional<std::int64_t> declared_id;
  std::optional<std::int64_t> n;
  std::vector<UpSrc> files;  // required
  bool committed = false;
  std::int64_t created_at = 0;
  std::uint32_t fails = 0;
  std::string last_err;
  bool stuck = false;
  bool new_thread = false;
  std::optional<Prep> prep;
  std::optional<std::int64_t> reupload;

  bool operator==(const UpJob&) const = default;
};

// One file of a download job, in the server's listing order.
struct DlFile {
  std::int64_t file_id = 0;  // required
  std::string name;          // required
  std::string mime;
  std::string role;
  std::optional<std::string> item_id;
  std::optional<std::string> group_id;
  std::uint64_t size = 0;  // required
  std::string sha256;      // required
  bool done = false;

  bool operator==(const DlFile&) const = default;
};

// One received version or answer to fetch.
struct DlJob {
  DlKind kind = DlKind::Version;  // required, like the three after it
  std::int64_t id = 0;
  std::int64_t thread_id = 0;
  std::int64_t n = 0;
  std::vector<DlFile> files;
  std::optional<std::int64_t> expires_at;
  json layout;
  std::int64_t created_at = 0;
  std::uint32_t fails = 0;
  std::string last_err;
  bool no_space = false;

  bool operator==(const DlJob&) const = default;
};

// One thread message waiting to be posted.
struct MsgJob {
  std::string id;  // required, like the three after it
  std::string idem;
  std::int64_t thread_id = 0;
  std::string text;
  std::optional<std::int64_t> version_id;
  json anchor;  // null: no anchor
  std::int64_t created_at = 0;
  std::uint32_t fails = 0;
  std::string last_err;
  bool stuck = false;

  bool operator==(const MsgJob&) const = default;
};

// One file of a received or sent entry.
struct RegFile {
  std::string name;  // required, like the three after it
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::string role;
  std::optional<std::string> item_id;
  std::optional<std::string> group_id;

  bool operator==(const RegFile&) const = default;
};

// One received version or answer.
struct RegEntry {
  DlKind kind = DlKind::Version;  // required, like the five after it
  std::int64_t id = 0;
  std::int64_t thread_id = 0;
  std::int64_t n = 0;
  std::string dir;
  std::vector<RegFile> files;
  json layout;
  std::optional<std::int64_t> expires_at;
  bool server_expired = false;
  LocalState local = LocalState::Ok;  // required
  std::int64_t downloaded_at = 0;

  bool operator==(const RegEntry&) const = default;
};

// One version the user has sent.
struct SentEntry {
  std::int64_t version_id = 0;  // required, like the two after it
  std::int64_t thread_id = 0;
  std::int64_t n = 0;
  std::string session;
  std::vector<RegFile> files;  // required
  std::int64_t link_id = 0;
  std::string thread_kind;
  json layout;
  std::optional<std::string> source;
  std::optional<std::string> preset;
  std::optional<Prep> prep;

  bool operator==(const SentEntry&) const = default;
};

namespace store {

// Where keys may repeat inside each record (store.h): the free values and the records below.
extern const Shape PREP_SHAPE, UP_JOB_SHAPE, DL_JOB_SHAPE, MSG_JOB_SHAPE, REG_ENTRY_SHAPE,
    SENT_ENTRY_SHAPE;

// Each reader takes one record's JSON value: false for a value that breaks the record's rules
// (the whole document is then unparsable). Unknown keys are skipped.
bool read(json& v, Prep& out);
bool read(json& v, UpJob& out);
bool read(json& v, DlJob& out);
bool read(json& v, MsgJob& out);
bool read(json& v, RegEntry& out);
bool read(json& v, SentEntry& out);

void write(jsonx::PrettyWriter& w, const Prep& p);
void write(jsonx::PrettyWriter& w, const UpJob& job);
void write(jsonx::PrettyWriter& w, const DlJob& job);
void write(jsonx::PrettyWriter& w, const MsgJob& job);
void write(jsonx::PrettyWriter& w, const RegEntry& entry);
void write(jsonx::PrettyWriter& w, const SentEntry& entry);

}  // namespace store
}  // namespace fb
