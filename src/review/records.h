#pragma once
// The records of the journal and the registry: upload, download and message jobs, the media
// preparation, received and sent entries and their files, each with its table of fields (read
// strictly, every field written in this order).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/review/codec.h"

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

template <>
struct Codec<DlKind> {
  static bool read(json& v, DlKind& out);
  static void write(jsonx::PrettyWriter& w, DlKind kind) { w.text(kind_text(kind)); }
};
template <>
struct Codec<LocalState> {
  static bool read(json& v, LocalState& out);
  static void write(jsonx::PrettyWriter& w, LocalState state) { w.text(local_text(state)); }
};

// A duration that is not a finite number of seconds ≥ 0 is written as 0: the writer would put
// a null there, which the reader refuses with the whole journal.
bool read_dur(json& v, Prep& out);
void write_dur(jsonx::PrettyWriter& w, const Prep& p);

constexpr auto REQ = Need::Required;

template <>
struct Record<Prep> {
  static constexpr auto fields = std::to_array<Field<Prep>>({
      member<&Prep::kind>("kind", REQ),
      member<&Prep::snapshot>("snapshot"),
      {"dur", false, &read_dur, &write_dur, &ShapeOf<double>::value},
      member<&Prep::out>("out"),
      member<&Prep::done>("done"),
  });
};
template <>
struct Record<UpFile> {
  static constexpr auto fields = std::to_array({
      member<&UpFile::file_id>("file_id"),
      member<&UpFile::url>("url"),
      member<&UpFile::headers>("headers"),
      member<&UpFile::expires_at>("expires_at"),
      member<&UpFile::done>("done"),
      member<&UpFile::renew>("renew"),
  });
};
template <>
struct Record<UpSrc> {
  static constexpr auto fields = std::to_array({
      member<&UpSrc::path>("path", REQ),
      member<&UpSrc::name>("name", REQ),
      member<&UpSrc::mime>("mime", REQ),
      member<&UpSrc::size>("size", REQ),
      member<&UpSrc::sha256>("sha256", REQ),
      member<&UpSrc::role>("role", REQ),
      member<&UpSrc::item_id>("item_id"),
      member<&UpSrc::group_id>("group_id"),
      member<&UpSrc::up>("up"),
  });
};
template <>
struct Record<UpJob> {
  static constexpr auto fields = std::to_array({
      member<&UpJob::id>("id", REQ),
      member<&UpJob::idem>("idem"),
      member<&UpJob::kind>("kind", REQ),
      member<&UpJob::session>("session"),
      member<&UpJob::link_id>("link_id"),
      member<&UpJob::title>("title"),
      member<&UpJob::thread_kind>("thread_kind"),
      member<&UpJob::version_id>("version_id"),
      member<&UpJob::share_effect_settings>("share_effect_settings"),
      member<&UpJob::addition>("addition"),
      member<&UpJob::source>("source"),
      member<&UpJob::preset>("preset"),
      member<&UpJob::layout>("layout"),
      member<&UpJob::thread_id>("thread_id"),
      member<&UpJob::declared_id>("declared_id"),
      member<&UpJob::n>("n"),
      member<&UpJob::files>("files", REQ),
      member<&UpJob::committed>("committed"),
      member<&UpJob::created_at>("created_at"),
      member<&UpJob::fails>("fails"),
      member<&UpJob::last_err>("last_err"),
      member<&UpJob::stuck>("stuck"),
      member<&UpJob::new_thread>("new_thread"),
      member<&UpJob::prep>("prep"),
      member<&UpJob::reupload>("reupload"),
  });
};
template <>
struct Record<DlFile> {
  static constexpr auto fields = std::to_array({
      member<&DlFile::file_id>("file_id", REQ),
      member<&DlFile::name>("name", REQ),
      member<&DlFile::mime>("mime"),
      member<&DlFile::role>("role"),
      member<&DlFile::item_id>("item_id"),
      member<&DlFile::group_id>("group_id"),
      member<&DlFile::size>("size", REQ),
      member<&DlFile::sha256>("sha256", REQ),
      member<&DlFile::done>("done"),
  });
};
template <>
struct Record<DlJob> {
  static constexpr auto fields = std::to_array({
      member<&DlJob::kind>("kind", REQ),
      member<&DlJob::id>("id", REQ),
      member<&DlJob::thread_id>("thread_id", REQ),
      member<&DlJob::n>("n", REQ),
      member<&DlJob::files>("files"),
      member<&DlJob::expires_at>("expires_at"),
      member<&DlJob::layout>("layout"),
      member<&DlJob::created_at>("created_at"),
      member<&DlJob::fails>("fails"),
      member<&DlJob::last_err>("last_err"),
      member<&DlJob::no_space>("no_space"),
  });
};
template <>
struct Record<MsgJob> {
  static constexpr auto fields = std::to_array({
      member<&MsgJob::id>("id", REQ),
      member<&MsgJob::idem>("idem", REQ),
      member<&MsgJob::thread_id>("thread_id", REQ),
      member<&MsgJob::text>("text", REQ),
      member<&MsgJob::version_id>("version_id"),
      member<&MsgJob::anchor>("anchor"),
      member<&MsgJob::created_at>("created_at"),
      member<&MsgJob::fails>("fails"),
      member<&MsgJob::last_err>("last_err"),
      member<&MsgJob::stuck>("stuck"),
  });
};
template <>
struct Record<RegFile> {
  static constexpr auto fields = std::to_array({
      member<&RegFile::name>("name", REQ),
      member<&RegFile::path>("path", REQ),
      member<&RegFile::size>("size", REQ),
      member<&RegFile::sha256>("sha256", REQ),
      member<&RegFile::role>("role"),
      member<&RegFile::item_id>("item_id"),
      member<&RegFile::group_id>("group_id"),
  });
};
template <>
struct Record<RegEntry> {
  static constexpr auto fields = std::to_array({
      member<&RegEntry::kind>("kind", REQ),
      member<&RegEntry::id>("id", REQ),
      member<&RegEntry::thread_id>("thread_id", REQ),
      member<&RegEntry::n>("n", REQ),
      member<&RegEntry::dir>("dir", REQ),
      member<&RegEntry::files>("files", REQ),
      member<&RegEntry::layout>("layout"),
      member<&RegEntry::expires_at>("expires_at"),
      member<&RegEntry::server_expired>("server_expired"),
      member<&RegEntry::local>("local", REQ),
      member<&RegEntry::downloaded_at>("downloaded_at"),
  });
};
template <>
struct Record<SentEntry> {
  static constexpr auto fields = std::to_array({
      member<&SentEntry::version_id>("version_id", REQ),
      member<&SentEntry::thread_id>("thread_id", REQ),
      member<&SentEntry::n>("n", REQ),
      member<&SentEntry::session>("session"),
      member<&SentEntry::files>("files", REQ),
      member<&SentEntry::link_id>("link_id"),
      member<&SentEntry::thread_kind>("thread_kind"),
      member<&SentEntry::layout>("layout"),
      member<&SentEntry::source>("source"),
      member<&SentEntry::preset>("preset"),
      member<&SentEntry::prep>("prep"),
  });
};

}  // namespace store
}  // namespace fb
