/*
 * An update passes through check, download and install, tied together by a rid that names an entry
 * in a table guarded by a mutex. check records what the server offers, download fetches the
 * archive and verifies its signature before noting the file in the entry, and install verifies it
 * again and swaps the program's folder by renames. Unpacking happens in a locked folder beside the
 * installed tree, so leftovers of a killed install can be recognised and removed. The replaced
 * tree is kept under another name until clean_old_trees deletes it.
 */
#include "src/support/updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "src/core/app.h"
#include "src/core/context.h"
#include "src/core/fileio.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/net/dl.h"
#include "src/net/netlog.h"
#include "src/net/server.h"
#include "src/platform/paths.h"
#include "src/platform/process.h"
#include "src/support/sign.h"
#include "src/support/update.h"

#ifndef VORN_UPDATER_PUBKEY
#define VORN_UPDATER_PUBKEY ""
#endif

namespace updater {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds REQUEST_TIMEOUT{15};
// Passed to the tar run as its limit; when it expires the install fails before the installed tree
// has been touched.
constexpr std::chrono::seconds UNPACK_LIMIT{300};
// Far above any release of the program; the entry names no size, and a server that sends on
// and on still cannot fill the disk.
constexpr std::uint64_t MAX_RELEASE = std::uint64_t{1} << 30;

// Handed around as copies. The file is set only by download, so its presence is what tells install
// that a download has succeeded.
struct Found {
  std::string version, url, signature, date, body;
  std::optional<fs::path> file;  // downloaded and verified
};

std::mutex MU;
// Ids only grow, so the last entry is the newest one found.
std::map<std::int64_t, Found> FOUND;  // guarded by MU
std::int64_t NEXT_RID = 1;            // guarded by MU

std::string platform_key() {
  return std::string(update::OS_WORD) + "-" + std::string(update::ARCH_WORD);
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  // The search goes on behind the inserted text, so a replacement that contains the pattern cannot
  // make the loop run forever.
  for (std::size_t at = s.find(what); at != s.npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

// Returns a copy so that callers work without the lock during slow steps. A copy does not follow
// later changes, so each step looks its entry up again. Without a rid the newest entry is taken.
std::expected<Found, std::string> found(std::optional<std::int64_t> rid) {
  std::lock_guard lk(MU);
  if (!rid) {
    if (FOUND.empty()) return std::unexpected(std::string("обновление не найдено: сначала проверьте обновления"));
    return FOUND.rbegin()->second;
  }
  auto it = FOUND.find(*rid);
  if (it == FOUND.end()) return std::unexpected(std::string("обновление не найдено: сначала проверьте обновления"));
  return it->second;
}

void emit(lib::App& app, std::string_view step, json data) {
  json payload = json::object();
  payload["event"] = std::string(step);
  if (!data.is_null()) payload["data"] = std::move(data);
  app.shell().emit(PROGRESS_EVENT, payload);
}

// The folder an install unpacks into, beside the tree: "." + the tree's name + ".update-" + six
// letters. It is held under a lock while the install runs, so one a killed install left behind
// (nobody holds it) can be told from one being filled now.
constexpr std::string_view STAGING_TAIL = ".update-";
// Must equal the number of X characters in the mkdtemp pattern of swap_in, or the search for stale
// folders finds none.
constexpr std::size_t STAGING_RANDOM = 6;

// The lock belongs to the open descriptor: closing it lets go, and so does the end of the process,
// however it ends. Copying is forbidden because two destructors would close the same number.
struct HeldFolder {
  int fd = -1;
  HeldFolder() = default;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the folder without following a link and takes its lock, waiting or not: true when held
// and the name still leads to the folder locked.
bool hold(const fs::path& dir, HeldFolder& out, bool wait) {
  // O_CLOEXEC keeps the started tar from inheriting the descriptor, and with it the lock.
  out.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (out.fd < 0) return false;
  int rc;
  // Only an interrupting signal repeats the call. Without waiting, a lock held elsewhere ends the
  // loop with an error.
  while ((rc = ::flock(out.fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
  }
  struct stat held {
  }, there{};
  // A cleaner may have removed the folder between the open and the lock; the lock would then be on
  // a folder that no longer has this name. Comparing device and inode detects that. On failure the
  // descriptor may still be open in out.
  return rc == 0 && ::fstat(out.fd, &held) == 0 && ::lstat(dir.c_str(), &there) == 0 &&
         held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

// Removes the staging folders beside the tree that no install holds any more.
void remove_stale_stagings(const fs::path& tree) {
  const fs::path parent = tree.parent_path();
  const std::string prefix = "." + tree.filename().string() + std::string(STAGING_TAIL);
  for (const std::string& name : storage::names_in(parent)) {
    // For a tree named "app" the prefix ".app.update-" has 12 characters, so only names of exactly
    // 18 are considered.
    if (name.size() != prefix.size() + STAGING_RANDOM || !name.starts_with(prefix)) continue;
    HeldFolder held;
    // Does not wait: a folder that an install is filling right now is skipped.
    if (!hold(parent / name, held, false)) continue;
    std::error_code ec;
    // Removed while the lock is held, so an install waiting for this folder gets the lock only
    // afterwards, sees that the name is gone and makes another.
    fs::remove_all(parent / name, ec);
  }
}

// Replaces slashes among other characters, so the result is a single file name: "1.2+b/3" becomes
// "1.2_b_3".
std::string safe_name(std::string_view version) {
  std::string out;
  for (char c : version)
    out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
  return out.empty() ? "release" : out;
}

}  // namespace

std::string endpoint_template() {
  // The double braces are literal text here; endpoint_for finds and replaces them.
  return net::server_base() + "/v1/updater/{{target}}/{{arch}}/{{current_version}}";
}

std::string_view public_key() { return VORN_UPDATER_PUBKEY; }

std::string endpoint_for(std::string_view target, std::string_view arch, std::string_view current) {
  std::string url = endpoint_template();
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{arch}}", arch);
  replace_all(url, "{{current_version}}", current);
  return url;
}

std::expected<json, std::string> check(lib::App&) {
  if (auto tree = installed_tree()) remove_stale_stagings(*tree);
  // The base address is cut off again because send_to_server supplies it to the callback.
  const std::string path = endpoint_for(update::OS_WORD, update::ARCH_WORD, lib::APP_VERSION)
                               .substr(net::server_base().size());
  auto answer = net::send_to_server(
      "обновление программы",
      [&](const std::string& base, const llm::Client&) -> std::expected<llm::Request, std::string> {
        llm::Request r;
        r.url = base + path;
        r.timeout = REQUEST_TIMEOUT;
        return r;
      });
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 204) return json(nullptr);
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected("http:" + std::to_string(answer->status));
  auto value = answer->body_error ? std::nullopt : jsonx::parse_strict(answer->body);
  if (!value || !value->is_object()) return std::unexpected(std::string("net:parse"));
  auto text_of = [](const json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text_of(*value, "version");
  if (!version) return std::unexpected(std::string("net:parse"));
  // Tested before the platform entry, so an up-to-date program gets null even if that release has
  // no build for it.
  if (!update::newer(lib::APP_VERSION, *version)) return json(nullptr);
  auto platforms = value->find("platforms");
  // Points into value, which has to stay alive and unchanged while entry is in use.
  const json* entry = nullptr;
  if (platforms != value->end() && platforms->is_object())
    if (auto it = platforms->find(platform_key()); it != platforms->end() && it->is_object())
      entry = &*it;
  if (!entry)
    return std::unexpected("в выпуске " + *version + " нет сборки для " + platform_key());
  auto url = text_of(*entry, "url");
  auto signature = text_of(*entry, "signature");
  // A missing signature is an error here, whereas update_offer answers null for it.
  if (!url || !signature || text::trim_unicode(*signature).empty())
    return std::unexpected("в выпуске " + *version + " нет подписанной сборки для " + platform_key());
  Found f{*version, *url, *signature, text_of(*value, "pub_date").value_or(""),
          text_of(*value, "notes").value_or(""), std::nullopt};
  std::int64_t rid;
  {
    // Held only for the table. Each successful check adds an entry with a new rid, even for a
    // version already found.
    std::lock_guard lk(MU);
    rid = NEXT_RID++;
    FOUND[rid] = f;
  }
  json out = json::object();
  out["rid"] = rid;
  out["currentVersion"] = std::string(lib::APP_VERSION);
  out["version"] = f.version;
  out["date"] = f.date;
  out["body"] = f.body;
  out["rawJson"] = *value;
  return out;
}

std::expected<json, std::string> download(lib::App& app, std::optional<std::int64_t> rid) {
  auto f = found(rid);
  if (!f) return std::unexpected(f.error());
  if (!f->url.starts_with("https://"))
    return std::unexpected("обновление не скачано: адрес выпуска не https (" + f->url + ")");
  if (public_key().empty())
    return std::unexpected(std::string("обновление не скачано: в этой сборке нет ключа проверки"));
  const fs::path dir = platform::cache_dir() / "updates";
  if (int e = storage::create_dir_all(dir); e != 0)
    return std::unexpected("обновление не скачано: " + storage::os_error(e));
  const fs::path part = dir / (safe_name(f->version) + ".part");
  bool started = false;
  std::uint64_t last = 0;
  dl::Spec spec;
  spec.url = f->url;
  spec.part = part;
  spec.label = "обновление " + f->version;
  spec.size_cap = MAX_RELEASE;
  // Captures locals by reference, which works because the fetch finishes before this function goes
  // on.
  spec.on_progress = [&](std::uint64_t done, std::uint64_t total) {
    if (!started) {
      started = true;
      json data = json::object();
      // A total of 0 is passed to the page as null, meaning the length is not known.
      data["contentLength"] = total ? json(total) : json(nullptr);
      emit(app, "Started", std::move(data));
    }
    // done is a running total while the page gets differences: totals of 1000 and 2500 are sent as
    // 1000 and 1500. A total that has not grown sends nothing.
    if (done > last) {
      json data = json::object();
      data["chunkLength"] = done - last;
      emit(app, "Progress", std::move(data));
      last = done;
    }
  };
  auto got = dl::fetch(spec);
  if (!got) return std::unexpected("обновление не скачано: " + got.error().code());
  // Nothing unverified is kept: a bad signature removes the file, so the next try starts clean.
  if (auto ok = sign::verify_file(part, f->signature, public_key()); !ok) {
    std::error_code ec;
    fs::remove(part, ec);
    return std::unexpected(ok.error());
  }
  const fs::path ready = dir / (safe_name(f->version) + ".tar.gz");
  std::error_code ec;
  // Both names are in one folder, so the rename replaces an earlier archive in one step, and the
  // ".tar.gz" name is given only to a file that passed verification.
  fs::rename(part, ready, ec);
  if (ec) return std::unexpected("обновление не скачано: " + storage::os_error(ec.value()));
  emit(app, "Finished", json(nullptr));
  {
    std::lock_guard lk(MU);
    // Repeated checks may have stored the same release under several ids; each of them becomes
    // installable.
    for (auto& [id, item] : FOUND)
      if (item.version == f->version && item.url == f->url) item.file = ready;
  }
  return json(nullptr);
}

// Takes the folder of the running executable, with links resolved, and accepts it only if it holds
// the marker file. A program started from elsewhere therefore never has its folder replaced.
std::expected<fs::path, std::string> installed_tree() {
  std::error_code ec;
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return std::unexpected("обновление не установлено: " + storage::os_error(ec.value()));
  const fs::path tree = exe.parent_path();
  if (!fs::is_regular_file(tree / TREE_MARKER, ec))
    return std::unexpected("обновление не установлено: программа запущена не из своей папки "
                           "установки (" + tree.string() + ")");
  return tree;
}

namespace {

// Both renames happen in the tree's parent folder: without the right to write there nothing
// starts.
std::expected<void, std::string> writable(const fs::path& tree) {
  const fs::path parent = tree.parent_path();
  if (::access(parent.c_str(), W_OK | X_OK) != 0 || ::access(tree.c_str(), W_OK | X_OK) != 0)
    return std::unexpected("обновление не установлено: нет права записи в папку программы (" +
                           parent.string() + ")");
  return {};
}

}  // namespace

// Unpacks beside the tree, checks the result, moves the tree aside and moves the new one into its
// place. Staying in the same parent lets plain renames do the swap without copying. A failure
// before the first rename leaves the installed tree as it was.
std::expected<void, std::string> swap_in(const fs::path& archive, const fs::path& tree) {
  const fs::path parent = tree.parent_path();
  const std::string name = tree.filename().string();
  if (auto w = writable(tree); !w) return w;
  // Held while it is filled; a cleaner that took the folder between its making and the lock
  // has removed it, and another one is made.
  HeldFolder held;
  fs::path staging;
  // Up to four folders are tried, with tries running from 0 to 3.
  for (int tries = 0; held.fd < 0; ++tries) {
    std::string pattern = (parent / ("." + name + std::string(STAGING_TAIL) + "XXXXXX")).string();
    // mkdtemp writes the chosen name back into pattern, which is why the string must be writable.
    if (!::mkdtemp(pattern.data()))
      return std::unexpected("обновление не установлено: " + storage::os_error(errno));
    staging = pattern;
    if (hold(staging, held, true)) break;
    ::close(held.fd);
    // Back to -1 so that the loop continues and the destructor does not close the same number a
    // second time.
    held.fd = -1;
    if (tries == 3) return std::unexpected("обновление не установлено: папку распаковки убрали");
  }
  std::error_code ec;
  // The reason is taken by value, so its text is complete before remove_all overwrites ec.
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    fs::remove_all(staging, ec);
    return std::unexpected("обновление не установлено: " + why);
  };
  // The archive's signature was checked before this point; tar keeps members inside the folder.
  platform::CollectOptions opts;
  opts.limit = UNPACK_LIMIT;
  // --no-same-owner gives the unpacked files to the running user, even when that is root.
  auto run = platform::run_collect({"/usr/bin/tar", "-xzf", archive.string(), "-C", staging.string(),
                                    "--no-same-owner", "--delay-directory-restore"},
                                   opts);
  if (!run) return fail("архив не распаковался (" + storage::os_error(run.error()) + ")");
  if (run->timed_out || !run->exit.success())
    return fail("архив не распаковался (" + std::string(text::trim_unicode(run->err)) + ")");
  // A release holds the tree itself, or one folder holding it.
  fs::path root = staging;
  {
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(staging, ec)) entries.push_back(e.path());
    // If "app-2.0" is the only entry and a real folder, it becomes the root; with several entries
    // the staging folder itself is the root. A lone symbolic link is not followed.
    if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0], ec))) root = entries[0];
  }
  // The new tree must hold the marker and a program file with the running one's name, or the swap
  // would leave nothing to start under the known path.
  const fs::path exe_name = fs::canonical("/proc/self/exe", ec).filename();
  if (!fs::is_regular_file(fs::symlink_status(root / TREE_MARKER, ec)) ||
      !fs::is_regular_file(fs::symlink_status(root / exe_name, ec)))
    return fail("в выпуске нет программы");
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::gmtime(&now));
  fs::path old = parent / (name + ".old-" + stamp);
  // A second install within the same second finds the name taken and gets "-2" at the end, then
  // "-3".
  for (int n = 2; fs::exists(fs::symlink_status(old, ec)); ++n)
    old = parent / (name + ".old-" + stamp + "-" + std::to_string(n));
  fs::rename(tree, old, ec);
  if (ec) return fail(storage::os_error(ec.value()));
  fs::rename(root, tree, ec);
  if (ec) {
    // Saved first, so the message reports why the new tree could not be moved in and not how the
    // move back went.
    const int err = ec.value();
    std::error_code back;
    fs::rename(old, tree, back);
    return fail(storage::os_error(err));
  }
  // Clears the emptied outer folder when the tree came from inside it; if the staging folder
  // itself was moved, nothing is left under this name.
  fs::remove_all(staging, ec);
  // The running program keeps its files open from the old tree, which goes at the next start.
  std::ofstream(tree / ".vorn-old-tree") << old.filename().string();
  return {};
}

void clean_old_trees() {
  auto tree = installed_tree();
  if (!tree) return;
  remove_stale_stagings(*tree);
  std::error_code ec;
  const fs::path note = *tree / ".vorn-old-tree";
  auto name = storage::read_if_readable(note);
  // No readable note means no replaced tree is on record, so there is nothing more to do.
  if (!name) return;
  const std::string old(text::trim_unicode(*name));
  // Only a sibling of the tree's own name, never a path.
  if (old.starts_with(tree->filename().string() + ".old-") && old.find('/') == std::string::npos)
    fs::remove_all(tree->parent_path() / old, ec);
  // The note goes even if the old tree was refused or could not be fully deleted, so the removal
  // is tried once.
  fs::remove(note, ec);
}

std::expected<json, std::string> install(lib::App&, std::optional<std::int64_t> rid) {
  auto f = found(rid);
  if (!f) return std::unexpected(f.error());
  // Depends on an earlier download having stored the path in this entry.
  if (!f->file) return std::unexpected(std::string("обновление не установлено: сначала скачайте его"));
  auto tree = installed_tree();
  if (!tree) return std::unexpected(tree.error());
  // The file was checked when it arrived; it is checked again in case it changed on disk since.
  if (auto ok = sign::verify_file(*f->file, f->signature, public_key()); !ok)
    return std::unexpected(ok.error());
  if (auto ok = swap_in(*f->file, *tree); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  // Reached only after a successful swap; a failed one leaves the archive in place for another
  // attempt.
  fs::remove(*f->file, ec);
  net::log_line("обновление " + f->version + " установлено");
  return json(nullptr);
}

std::expected<json, std::string> download_and_install(lib::App& app,
                                                      std::optional<std::int64_t> rid) {
  // Nothing is downloaded when it could not be installed.
  auto tree = installed_tree();
  if (!tree) return std::unexpected(tree.error());
  // swap_in tests this again, since the rights may change while the download runs.
  if (auto w = writable(*tree); !w) return std::unexpected(w.error());
  if (auto d = download(app, rid); !d) return d;
  // Looks the entry up afresh, which is how it sees the file path that download has just stored.
  return install(app, rid);
}

}  // namespace updater
