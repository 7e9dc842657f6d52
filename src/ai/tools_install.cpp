// The engine-tool installer: the archive from the maker's server or the release site with
// resume and a digest check, a flat unpack into a staging folder, a test run there, and only
// then the move into the tool folder with the build marker.

#include <sys/stat.h>

#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "src/ai/busy.h"
#include "src/ai/tools.h"
#include "src/core/abort.h"
#include "src/core/app.h"
#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/net/dl.h"
#include "src/net/netlog.h"
#include "src/net/testnet.h"
#include "src/net/unpack.h"
#include "src/store/dlhash.h"
#include "src/store/storage.h"

namespace tools {
namespace {

using Refusal = std::unexpected<std::string>;

constexpr int MAX_ATTEMPTS = 30;
constexpr std::chrono::milliseconds RETRY_WAIT{1500};

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::uint64_t length_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The third "/"-separated piece of an address: host and port.
std::string host_of(std::string_view url) {
  std::size_t at = 0;
  for (int i = 0; i < 2 && at != std::string_view::npos; ++i) {
    at = url.find('/', at);
    if (at != std::string_view::npos) ++at;
  }
  if (at == std::string_view::npos) return {};
  return std::string(url.substr(at, url.find('/', at) - at));
}

bool is_sum_error(const std::string& code, const ToolBuild& b) {
  return code == dl::sum_code(b.archive);
}

// Tries the addresses in order; the part file is resumed only when the side file names the same
// address.
std::expected<void, std::string> fetch_archive(lib::App& app, const ToolDef& def,
                                               const ToolBuild& b, const fs::path& folder,
                                               const rt::CancelToken& cancel) {
  const fs::path part = folder / "_archive.part";
  const fs::path side = folder / "_archive.url";
  std::string last_error;
  for (const std::string& url : urls_of(def, b)) {
    const auto had = storage::read_if_readable(side, storage::Links::Refuse);
    if (!had || text::trim_unicode(*had) != url) remove_quietly(part);
    (void)storage::plain_write(side, url);

    dl::Spec spec;
    spec.url = url;
    spec.part = part;
    spec.label = b.archive;
    spec.headers = {"User-Agent: Vorn-Rozirari"};
    spec.expected_size = b.size;
    spec.expected_sha256 = b.sha256;
    spec.make_hasher = sha256::download_hasher;
    spec.cancel = cancel;
    spec.on_progress = [&](std::uint64_t done, std::uint64_t total) {
      tick(app, def.id, def.title, 0,
           total ? static_cast<double>(done) / static_cast<double>(total) : -1.0, 1);
    };
    std::string error;
    for (int attempt = 1;; ++attempt) {
      const std::uint64_t before = length_of(part);
      auto got = dl::fetch(spec);
      if (got) {
        remove_quietly(side);
        net::log_line(b.archive + ": получен с " + host_of(url) + ", sha256 сошлась");
        return {};
      }
      error = got.error().code();
      // A whole archive of another length is one whose digest cannot match.
      if (error == dl::SIZE) error = dl::sum_code(b.archive);
      // Stopped by the user: the part file stays for the next install, no other address is tried.
      if (cancel.cancelled()) return Refusal(std::string(dl::CANCELLED));
      if (error == "net:cert") return Refusal(error);
      if (got.error().kind == dl::DlErr::Kind::Status || is_sum_error(error, b)) break;
      if (length_of(part) > before && attempt < MAX_ATTEMPTS) {
        if (cancel.wait_for(net::scaled_wait(RETRY_WAIT)))
          return Refusal(std::string(dl::CANCELLED));
        continue;
      }
      break;
    }
    if (is_sum_error(error, b)) {
      remove_quietly(part);
      remove_quietly(side);
    }
    last_error = error;
    net::log_line(b.archive + ": " + host_of(url) + " не отдал (" + error + "), следующий адрес");
  }
  // The side file only names where a part file came from.
  std::error_code ec;
  if (!fs::exists(part, ec)) remove_quietly(side);
  return Refusal(last_error);
}

}  // namespace

std::expected<std::string, std::string> install(lib::App& app, std::string_view id,
                                                Aborts* aborts) {
  const ToolDef* def = tool_def(id);
  if (!def) return Refusal("неизвестный инструмент: " + std::string(id));
  if (!def->build) return Refusal("mac:soon");
  const ToolBuild& b = *def->build;
  auto dir = tools_dir();
  if (!dir) return Refusal(dir.error());
  const fs::path place = *dir / def->id;
  // Native code runs in the program's name: without a digest fixed here it is not installed.
  // Trying again does not change that, so the refusal says where the program looks for it.
  if (text::trim_unicode(b.sha256).empty())
    return Refusal("«" + def->title +
                   "»: контрольная сумма сборки не закреплена — автоматически не ставится, "
                   "поставьте вручную: " +
                   def->page + " — программа в папку " + storage::path_text(place / def->exe));
  auto made = ensure_tool_dir(*def);
  if (!made) return Refusal(made.error());
  const fs::path folder = *made;
  auto held = ai::busy_tools().take(def->id);
  if (!held) return Refusal("«" + def->title + "» уже устанавливается");
  // Taken after the busy mark, so a second request for the same tool cannot cancel the first.
  rt::CancelToken cancel;
  std::uint64_t seq = 0;
  const std::string key = cancel_key(def->id);
  if (aborts) std::tie(seq, cancel) = aborts->start_id(key);
  struct Release {
    Aborts* aborts;
    const std::string& key;
    std::uint64_t seq;
    ~Release() {
      if (aborts) aborts->done_own(key, seq);
    }
  } release{aborts, key, seq};

  tick(app, def->id, def->title, 0, 0.0, 1);
  if (auto got = fetch_archive(app, *def, b, folder, cancel); !got) {
    const std::string& e = got.error();
    if (e.starts_with("http:"))
      return Refusal("сервер ответил " + e.substr(5) + " — поставьте вручную: " + def->page);
    return Refusal(e);
  }

  // Unpacked and tried out aside, so a failed unpack or test run leaves the tool as it was.
  const fs::path part = folder / "_archive.part";
  const fs::path staging = folder / "_staging";
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (auto fresh = ensure_tool_dir(*def, "_staging"); !fresh) {
    remove_quietly(part);
    return Refusal(fresh.error());
  }
  const auto cleanup = [&] {
    remove_quietly(part);
    remove_quietly(folder / "_archive.url");
  };
  const std::string lower = text::to_lower(b.archive);
  const bool tar = lower.ends_with(".tar.gz") || lower.ends_with(".tgz");
  auto unpacked = tar ? unpack_tar_flat(part, staging, def->exe)
                      : unpack_flat_only(part, staging, def->exe);
  cleanup();
  const auto fail = [&](std::string text) {
    fs::remove_all(staging, ec);
    return Refusal(std::move(text));
  };
  if (!unpacked) return fail(unpacked.error());
  if (*unpacked == 0) return fail("в архиве не нашлось программ — поставьте вручную: " + def->page);
  const fs::path staged_exe = staging / def->exe;
  if (!fs::is_regular_file(staged_exe, ec))
    return fail("в архиве нет " + def->exe + " — поставьте вручную: " + def->page);
  ::chmod(staged_exe.c_str(), 0755);
  // A stop pressed after the download still holds: nothing is tried out or put in place.
  if (cancel.cancelled()) return fail(std::string(dl::CANCELLED));
  const bool ran = probe_runs(staged_exe);
  if (cancel.cancelled()) return fail(std::string(dl::CANCELLED));
  if (!ran) return fail("tool:norun:" + def->id);

  // Looked at again before anything replaces the installed tool: a link put there meanwhile
  // would take the user's own program's place.
  if (auto still = ensure_tool_dir(*def); !still) return fail(still.error());
  std::vector<fs::path> staged;
  for (const auto& entry : fs::directory_iterator(staging, ec)) staged.push_back(entry.path());
  for (const fs::path& from : staged) {
    std::error_code one;
    fs::rename(from, folder / from.filename(), one);
    if (one) return fail(storage::os_error(one.value()));
  }
  fs::remove_all(staging, ec);
  (void)storage::atomic_write(folder / "_version", b.build);
  tick(app, def->id, def->title, 1, 1.0, 1);
  return storage::path_text(folder / def->exe);
}

std::string cancel_key(std::string_view id) {
  return "tool:" + std::string(id);
}

std::expected<std::string, std::string> tool_install(lib::App& app, Aborts& aborts,
                                                     std::string id) {
  return install(app, id, &aborts);
}

}  // namespace tools
