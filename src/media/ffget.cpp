/*
 * Finds out which FFmpeg build to use, fetches it into a folder beside the install, tests it there
 * and renames it into place. Both the offer and the fetch start at resolve_triple, whose answer
 * may still be a build that must not be fetched, so each of them asks downloadable again. The
 * staging folder carries state from one fetch to the next: an archive part and a note of the
 * version it belongs to, which let a cut download resume. Failures travel as short code strings
 * such as "ffmpeg:sum".
 */
#include "src/media/ffget.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "src/core/fileio.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/net/dl.h"
#include "src/net/netlog.h"
#include "src/net/server.h"
#include "src/net/testnet.h"
#include "src/net/unpack.h"
#include "src/platform/paths.h"
#include "src/platform/process.h"
#include "src/store/dlhash.h"
#include "src/store/storage.h"

namespace ffget {
namespace fs = std::filesystem;
using jsonx::json;

namespace {

constexpr std::string_view AGENT_HEADER = "User-Agent: Vorn-Rozirari";
constexpr std::string_view FALLBACK_LINE = "ffmpeg: ручка не ответила — берётся встроенная тройка";
// Far above any FFmpeg build; a server that names no size still cannot fill the disk.
constexpr std::uint64_t MAX_ARCHIVE = std::uint64_t{1} << 30;

// Two fetches would share the staging folder: the second waits for the first.
std::mutex g_fetch_mu;

bool blank(std::string_view s) {
  return text::trim_unicode(s).empty();
}

// Appends to the whole name instead of replacing an extension: "ffmpeg" with "next" gives
// "ffmpeg.next". The result is a sibling of dir, which lets swap_in work by plain renames.
fs::path with_ext(const fs::path& dir, std::string_view ext) {
  return fs::path(dir.string() + "." + std::string(ext));
}

// Best effort: the error is dropped, so a caller that needs the folder gone finds out from its
// next step.
void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Reads both accepted shapes into one triple. Each type is checked before its get, and a negative
// or fractional size is refused. The version may be blank and the size may be 0; the address and
// the digest may not be blank.
std::optional<FfmpegTriple> triple_of(const json& v) {
  FfmpegTriple t;
  if (v.is_array()) {
    if (v.size() != 4 || !v[0].is_string() || !v[1].is_string() || !v[2].is_string() ||
        !v[3].is_number_unsigned())
      return std::nullopt;
    t = {v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::string>(),
         v[3].get<std::uint64_t>()};
  } else if (v.is_object()) {
    const bool has_size = v.contains("size");
    const bool has_bytes = v.contains("bytes");
    // Equal flags mean both names or neither. Exactly one must be present, so an object with
    // "size" and "bytes" is refused even when the two agree.
    if (has_size == has_bytes) return std::nullopt;
    const json& n = has_size ? v["size"] : v["bytes"];
    // Presence is tested before the index, because indexing a const object with a missing key is
    // undefined.
    for (const char* k : {"version", "url", "sha256"})
      if (!v.contains(k) || !v[k].is_string()) return std::nullopt;
    if (!n.is_number_unsigned()) return std::nullopt;
    t = {v["version"].get<std::string>(), v["url"].get<std::string>(),
         v["sha256"].get<std::string>(), n.get<std::uint64_t>()};
  } else {
    return std::nullopt;
  }
  if (blank(t.url) || blank(t.sha256)) return std::nullopt;
  return t;
}

// The test network's catalogue file stands in for the built-in triple (its "ffmpeg" member). A
// member that is no whole triple (a blank digest, say) stands for a build that cannot be
// verified, so nothing is offered or fetched; it never brings the built-in build back.
std::optional<FfmpegTriple> catalogue_triple() {
  const net::TestNet* test = net::test_net();
  // Without a test network, or when its file is unreadable or has no "ffmpeg" member, nothing is
  // returned and fallback goes on to the built-in triple.
  if (!test || test->catalogue.empty()) return std::nullopt;
  auto bytes = storage::read_bytes(test->catalogue);
  if (!bytes) return std::nullopt;
  auto doc = jsonx::parse_strict(*bytes);
  if (!doc || !doc->is_object() || !doc->contains("ffmpeg")) return std::nullopt;
  const json& member = (*doc)["ffmpeg"];
  if (auto t = triple_of(member)) return t;
  // The address and digest stay empty, which makes downloadable refuse it; the version is kept so
  // the offer can still show it.
  FfmpegTriple unverified;
  if (member.is_object() && member.contains("version") && member["version"].is_string())
    unverified.version = member["version"].get<std::string>();
  return unverified;
}

// Follows the entry that last worked. With none recorded yet, the general client is used.
const llm::Client& client() {
  const auto good = net::last_good();
  return good && *good == net::Entry::Pinned ? net::pinned_client() : net::general_client();
}

// The ratio runs from 0.0 to 1.0, or is -1.0 when the whole size is unknown.
void tick(lib::App& app, double ratio) {
  app.shell().emit("models:progress",
                   dl::progress_event("ffmpeg", "FFmpeg", ratio, 0, 1, std::nullopt));
}

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::expected<fs::path, std::string> ffmpeg_dir() {
  return platform::app_data_dir() / "ffmpeg";
}

std::optional<fs::path> legacy_ffmpeg_dir() {
  return std::nullopt;
}

std::optional<std::string> have_version(const fs::path& dir) {
  auto bytes = storage::read_bytes(dir / "version.txt");
  if (!bytes) return std::nullopt;
  std::string v(text::trim_unicode(*bytes));
  if (v.empty()) return std::nullopt;
  return v;
}

std::string ask_url() {
  return net::server_base() + "/v1/ffmpeg/linux/x86_64";
}

FfmpegTriple fallback() {
  if (auto t = catalogue_triple()) return *t;
  // Stands for the digest of the archive as published; an archive that does not match it is
  // never installed.
  return {"8.0-linux", net::server_base() + "/assets/ffmpeg/ffmpeg-linux-x86_64-gpl-8.0.zip",
          "5d3b5f0c2f4e1b7c9a8e6d4c2b0a9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a", 0};
}

std::optional<FfmpegTriple> parse_triple(std::string_view body) {
  auto v = jsonx::parse_strict(body);
  if (!v) return std::nullopt;
  return triple_of(*v);
}

bool downloadable(const FfmpegTriple& t) {
  const std::string_view url = text::trim_unicode(t.url);
  const std::string_view sum = text::trim_unicode(t.sha256);
  if (!url.starts_with("https://") || sum.size() != 64) return false;
  for (char c : sum)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// A failed exchange, a status outside 200 to 299, a broken or oversized body and a triple that
// cannot be downloaded all end at the fallback. The fallback itself is not checked here, so
// callers have to ask downloadable about the result.
FfmpegTriple resolve_triple() {
  llm::Request req;
  req.url = ask_url();
  req.headers.emplace_back(AGENT_HEADER);
  auto got = client().exchange(req);
  if (got && (got->status < 200 || got->status > 299))
    net::log_line("ffmpeg: сервер ответил " + std::to_string(got->status));
  else if (got && !got->body_error && !got->too_big)
    if (auto t = parse_triple(got->body); t && downloadable(*t)) return *t;
  net::log_line(FALLBACK_LINE);
  return fallback();
}

// The text is used only for errors outside the two named groups: ENOSPC gives "ffmpeg:disk"
// whatever the text says, while EIO with "x" gives "ffmpeg:io:x".
std::string disk_err_text(int err, std::string_view text) {
  if (err == ENOSPC || err == EDQUOT || err == EFBIG) return "ffmpeg:disk";
  if (err == EACCES || err == EPERM) return "ffmpeg:denied";
  return "ffmpeg:io:" + std::string(text);
}

std::string disk_err(int err) {
  return disk_err_text(err, storage::os_error(err));
}

int rename_retry(const fs::path& from, const fs::path& to) {
  int err = 0;
  for (int attempt = 1; attempt <= 12; ++attempt) {
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    // Saved at once, since the sleep below may change errno.
    err = errno;
    if (err != EACCES && err != EPERM && err != EBUSY) return err;
    // No sleep after the last attempt, so a target that stays busy costs 11 pauses, about 2.75
    // seconds.
    if (attempt < 12) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return err;
}

// Two renames with a way back: install to "old", then staging to install. If the first fails, the
// install is untouched; if the second fails, the old folder is renamed back as far as possible.
// The old copy is deleted only after the new one is in place.
std::expected<void, std::string> swap_in(const fs::path& install, const fs::path& staging) {
  const fs::path old = with_ext(install, "old");
  // A leftover from an earlier swap must go first, because a folder cannot be renamed onto one
  // that is not empty.
  remove_tree(old);
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link at the install path counts as
  // present and is itself moved aside.
  const bool had = fs::exists(fs::symlink_status(install, ec));
  if (had)
    if (int err = rename_retry(install, old)) return std::unexpected(disk_err(err));
  if (int err = rename_retry(staging, install)) {
    if (had) (void)::rename(old.c_str(), install.c_str());
    return std::unexpected(disk_err(err));
  }
  remove_tree(old);
  return {};
}

// Holds the lock from the question to the swap, so a waiting fetch resolves the build anew once it
// gets its turn. Returns the path of the installed program, or an error code. Whether a failure
// keeps the staging folder decides if the next fetch can resume.
std::expected<std::string, std::string> ffmpeg_fetch_body(lib::App& app, FfmpegState& state) {
  std::lock_guard one_at_a_time(g_fetch_mu);
  const FfmpegTriple triple = resolve_triple();
  auto install = ffmpeg_dir();
  if (!install) return std::unexpected(install.error());
  const fs::path staging = with_ext(*install, "next");
  const fs::path part = staging / "_archive.part";
  const fs::path version_file = staging / "_version";

  // Tested before any folder is touched, so a refusal leaves an earlier partial download as it
  // was.
  if (!downloadable(triple)) {
    // Nothing is run that could not be verified.
    net::log_line(
        "ffmpeg: у предложенной сборки нет защищённого адреса или контрольной суммы, поэтому "
        "она не скачивается");
    return std::unexpected(std::string("ffmpeg:sum"));
  }
  // The staging folder is the program's own beside the install: a link there would lead the
  // download and the unpacking into a folder of the user's own, so it is refused, left alone.
  const fs::path base = install->parent_path();
  fs::path at;
  if (int err = storage::create_dirs_below(base, staging.filename(), &at))
    return std::unexpected(
        disk_err_text(err, storage::path_text(at) + ": " + storage::os_error(err)));
  // The note ties the partial archive to its build. With another version, or no readable note, the
  // folder is emptied so that bytes of two builds are not joined.
  auto staged = storage::read_bytes(version_file, storage::Links::Refuse);
  if (!staged || text::trim_unicode(*staged) != triple.version) {
    remove_tree(staging);
    if (int err = storage::create_dirs_below(base, staging.filename(), &at))
      return std::unexpected(
          disk_err_text(err, storage::path_text(at) + ": " + storage::os_error(err)));
  }
  (void)storage::plain_write(version_file, triple.version);
  tick(app, 0.0);

  // Once the staging folder matches the version, the part file in it may already hold bytes from a
  // cut download.
  dl::Spec spec;
  spec.url = std::string(text::trim_unicode(triple.url));
  spec.part = part;
  spec.label = "ffmpeg";
  spec.headers.emplace_back(AGENT_HEADER);
  spec.client = &client();
  spec.expected_sha256 = triple.sha256;
  // The bytes never pass the size the build names, or a bound when it names none.
  spec.expected_size = triple.size;
  spec.size_cap = MAX_ARCHIVE;
  spec.make_hasher = sha256::download_hasher;
  // The server's total wins over the size in the triple. With total 0, a named size of 200 and 50
  // bytes done, the ratio is 0.25; with both at 0 it is -1.0. The captures are by reference, so
  // spec must not outlive this call.
  spec.on_progress = [&](std::uint64_t done, std::uint64_t total) {
    const std::uint64_t whole = total ? total : triple.size;
    tick(app, whole ? static_cast<double>(done) / static_cast<double>(whole) : -1.0);
  };
  auto fetched = dl::fetch(spec);
  if (!fetched) {
    const dl::DlErr& e = fetched.error();
    // Disk errors are sorted out first, because they carry an errno that disk_err_text needs.
    if (e.kind == dl::DlErr::Kind::Io) return std::unexpected(disk_err_text(e.os_errno, e.io_text));
    const std::string code = e.code();
    // The staging folder stays, with its part and version note, so the next fetch of the same
    // version can go on from there.
    if (code == dl::CUT) {
      net::log_line("ffmpeg: сервер отдал " + std::to_string(e.done) + " из " +
                    std::to_string(e.total) + " — докачается");
      return std::unexpected(std::string("net:timeout"));
    }
    if (code == dl::SIZE) {
      // More than the build holds, or another size: what came is gone, the next fetch is clean.
      remove_tree(staging);
      return std::unexpected(code);
    }
    // The bytes are wrong as a whole, so keeping them would only make the next fetch resume a bad
    // archive.
    if (code.starts_with("dl:sum:") || code == dl::EMPTY) {
      net::log_line("ffmpeg: сумма не сошлась, скачанное удалено");
      remove_tree(staging);
      return std::unexpected(std::string("ffmpeg:sum"));
    }
    // Other codes pass through unchanged and leave the staging folder in place.
    return std::unexpected(code);
  }

  auto count = tools::unpack_flat_only(part, staging, std::nullopt);
  if (!count) {
    // A broken archive is not fetched again in pieces: the next fetch starts clean.
    remove_tree(staging);
    return std::unexpected(count.error());
  }
  (void)::unlink(part.c_str());
  (void)::unlink(version_file.c_str());
  // By now the archive and the version note are gone, so they do not end up in the install. Both
  // programs must be there as regular files; one alone counts as an empty build.
  if (*count == 0 || !is_regular(staging / "ffmpeg") || !is_regular(staging / "ffprobe")) {
    remove_tree(staging);
    return std::unexpected(std::string("ffmpeg:empty"));
  }

  // The test run has a limit; a program that hangs is killed with its whole group.
  const fs::path exe = staging / "ffmpeg";
  // Run from staging, before the swap, so a build that cannot start does not replace a working
  // install. Only the error stream is kept, for the log.
  auto run = platform::run_collect({exe.string(), "-version"}, {.out = platform::Stream::Null,
                                                                .err = platform::Stream::Pipe,
                                                                .limit = ffmpeg::version_limit()});
  if (!run || run->timed_out || !run->exit.success()) {
    if (run) ffmpeg::log_dyld_failure(exe, text::to_valid_utf8(run->err));
    net::log_line("ffmpeg: скачанный файл не запускается, убран");
    remove_tree(staging);
    return std::unexpected(std::string("ffmpeg:norun"));
  }

  (void)storage::plain_write(staging / "LICENSE.txt", ffmpeg::ffmpeg_license());
  (void)storage::plain_write(staging / "version.txt", triple.version);
  // If the swap fails, the staging folder may remain, but its version note is already removed, so
  // the next fetch starts it afresh.
  if (auto ok = swap_in(*install, staging); !ok) return std::unexpected(ok.error());
  if (auto legacy = legacy_ffmpeg_dir()) remove_tree(*legacy);
  // Placed after the swap, so that a failed fetch leaves the state alone.
  ffmpeg::forget(state);
  tick(app, 1.0);
  return text::to_valid_utf8((*install / "ffmpeg").string());
}

// Asks the server on each call through resolve_triple. A missing version.txt gives a null
// "have_version", and "bytes" is 0 when the build names no size.
std::expected<json, std::string> ffmpeg_offer(FfmpegState& state) {
  auto install = ffmpeg_dir();
  if (!install) return std::unexpected(install.error());
  std::optional<std::string> have_ver = have_version(*install);
  if (!have_ver)
    if (auto legacy = legacy_ffmpeg_dir()) have_ver = have_version(*legacy);
  // Comes from the tool lookup and not from version.txt, so "have" can be true while
  // "have_version" is null, in which case no update is offered.
  const bool have = ffmpeg::tools(state).has_value();
  const FfmpegTriple t = resolve_triple();
  const bool can = downloadable(t);
  // Any difference counts, with no ordering of versions: "7.1-linux" against an offered
  // "8.0-linux" is an update, and so is the reverse.
  const bool update = can && have_ver && !t.version.empty() && *have_ver != t.version;
  json out = json::object();
  out["have"] = have;
  out["can_download"] = can;
  out["version"] = t.version;
  out["bytes"] = t.size;
  out["have_version"] = have_ver ? json(*have_ver) : json(nullptr);
  out["update"] = update;
  return out;
}

std::expected<std::string, std::string> ffmpeg_fetch(lib::App& app, FfmpegState& state) {
  return ffmpeg_fetch_body(app, state);
}

}  // namespace ffget
