// The model installer: reuse of what is on disk, the maker's mirror list, downloads with retries
// and growing waits, archive members, and the moves into place.

#include <cctype>
#include <system_error>
#include <thread>
#include <utility>

#include "src/shell/shell.h"
#include "src/ai/busy.h"
#include "src/ai/models.h"
#include "src/ai/zipmember.h"
#include "src/core/abort.h"
#include "src/core/app.h"
#include "src/core/fileio.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/diag/keystore.h"
#include "src/net/dl.h"
#include "src/net/netlog.h"
#include "src/net/server.h"
#include "src/net/testnet.h"
#include "src/platform/module.h"
#include "src/platform/process.h"
#include "src/store/dlhash.h"
#include "src/store/storage.h"

namespace models {
namespace {

using Refusal = std::unexpected<std::string>;

std::string trimmed(std::string_view s) {
  return std::string(text::trim_unicode(s));
}

std::uint64_t length_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  return fs::path(p.native() + std::string(suffix));
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// scheme, host in lower case and port (the scheme's default when none is given); none for
// anything but an http(s) address.
struct Authority {
  std::string scheme, host;
  int port = 0;
  bool operator==(const Authority&) const = default;
};
std::optional<Authority> authority_of(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Authority a;
  a.scheme = text::to_lower(url.substr(0, sep));
  if (a.scheme != "https" && a.scheme != "http") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty() || rest.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = rest, port;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::nullopt;
      port = rest.substr(close + 2);
    }
  } else if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  a.host = text::to_lower(host);
  a.port = a.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    int n = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || n > 65535) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return std::nullopt;
    a.port = n;
  }
  return a;
}

// The part file and the final file.
fs::path final_of(const fs::path& dir, const Asset& a) {
  return dir / a.path;
}
fs::path part_of(const fs::path& dir, const Asset& a) {
  return with_suffix(final_of(dir, a), ".part");
}

// The reuse pass: a file of the same path and exact size in another model's folder is copied.
void reuse(const fs::path& files, const ModelDef& def, const fs::path& dir,
           const std::vector<Asset>& assets) {
  for (const Asset& a : assets) {
    if (asset_ok(dir, a) || a.file_size == 0) continue;
    for (const ModelDef& other : catalogue().models) {
      if (other.id == def.id) continue;
      const fs::path theirs = model_dir_in(files, other.id) / a.path;
      std::error_code ec;
      if (!fs::is_regular_file(theirs, ec) || length_of(theirs) != a.file_size) continue;
      const fs::path mine = final_of(dir, a);
      const fs::path tmp = with_suffix(mine, ".unz");
      if (storage::create_dirs_below(dir, fs::path(a.path).parent_path()) != 0) break;
      if (fs::copy_file(theirs, tmp, fs::copy_options::overwrite_existing, ec) && !ec) {
        fs::rename(tmp, mine, ec);
        if (!ec) break;
      }
      remove_quietly(tmp);
    }
  }
}

struct Mirror {
  std::string state;
  std::vector<MirrorItem> items;
};

Mirror read_mirror() {
  auto got = net::send_to_server(
      "список файлов зеркала",
      [](const std::string& base, const llm::Client&) -> std::expected<llm::Request, std::string> {
        llm::Request r;
        r.url = base + "/v1/assets";
        r.timeout = std::chrono::seconds(15);
        return r;
      });
  if (!got) return {"mirror:down", {}};
  if (got->status == 404) return {"mirror:absent", {}};
  if (got->status < 200 || got->status > 299 || got->body_error || got->too_big)
    return {"mirror:down", {}};
  auto items = parse_mirror(got->body);
  if (!items) return {"mirror:down", {}};
  if (items->empty()) return {"mirror:absent", {}};
  return {"mirror:on", std::move(*items)};
}

void emit(lib::App& app, const json& payload) {
  app.shell().emit("models:progress", payload);
}

struct FileJob {
  lib::App& app;
  const ModelDef& def;
  const Asset& asset;
  const MirrorItem* item;
  const std::optional<std::string>& token;
  const fs::path& dir;
  std::uint64_t index;
  std::uint64_t count;
  const rt::CancelToken& cancel;
};

std::expected<void, std::string> extract_member(const FileJob& job, const fs::path& part,
                                                const fs::path& unz) {
  const Asset& a = job.asset;
  if (is_targz(a.url)) {
    auto got = extract_tar_member(part, a.member, unz);
    if (!got) return Refusal(a.path + ": " + got.error());
    return {};
  }
  auto got = extract_zip_member(part, a.member, unz);
  if (got) return {};
  switch (got.error().kind) {
    case ZipErr::Kind::NoMember:
      return Refusal(a.path + ": в архиве нет «" + a.member + "»");
    case ZipErr::Kind::Unreadable:
      return Refusal(a.path + ": архив не читается (" + got.error().text + ")");
    case ZipErr::Kind::Open:
    case ZipErr::Kind::Io:
      break;
  }
  return Refusal(got.error().text);
}

// One attempt at one file.
std::expected<void, std::string> install_asset(const FileJob& job) {
  const Asset& a = job.asset;
  // The mirror gives an address; the digest and, where it is known, the size stay the
  // catalogue's.
  const std::string url = job.item ? trimmed(job.item->url) : a.url;
  const std::uint64_t size = a.size != 0 ? a.size : job.item ? job.item->size : 0;
  const fs::path final_path = final_of(job.dir, a);
  const fs::path part = part_of(job.dir, a);
  fs::path at;
  if (int err = storage::create_dirs_below(job.dir, fs::path(a.path).parent_path(), &at))
    return Refusal(storage::path_text(at) + ": " + storage::os_error(err));

  dl::Spec spec;
  spec.url = url;
  spec.part = part;
  spec.label = a.path;
  const std::string token = job.token ? trimmed(*job.token) : std::string();
  if (!token.empty() && token_goes_to(url, catalogue().hub))
    spec.headers.push_back("Authorization: Bearer " + token);
  spec.expected_size = size;
  spec.expected_sha256 = trimmed(a.sha256);
  spec.make_hasher = sha256::download_hasher;
  spec.cancel = job.cancel;
  dl::ProgressContext progress;
  progress.model = job.def.id;
  progress.asset = a.path;
  progress.index = &job.index;
  progress.count = &job.count;
  progress.emit = [&app = job.app](const json& payload) { emit(app, payload); };
  spec.on_progress = [&progress](std::uint64_t done, std::uint64_t total) {
    dl::on_progress(progress, done, total);
  };
  auto got = dl::fetch(spec);
  if (!got) {
    const dl::DlErr& e = got.error();
    if (e.kind == dl::DlErr::Kind::Status && (e.status == 401 || e.status == 403))
      return Refusal("Источник закрыт доступом (" + std::to_string(e.status) + "). «" +
                     job.def.label + "» требует принять условия и получить токен: " +
                     job.def.manual_url);
    const std::string code = e.code();
    if (code == dl::EMPTY) {
      net::log_line(a.path + ": сервер прислал пустой ответ");
    } else if (code == dl::CUT) {
      net::log_line(a.path + ": сервер оборвал на " + std::to_string(length_of(part)) + " из " +
                    std::to_string(size) + " байт — докачается");
    } else if (code == dl::SIZE) {
      net::log_line(a.path + ": сервер отдал " + std::to_string(e.done) + " байт вместо " +
                    std::to_string(size));
    } else if (code == dl::sum_code(a.path)) {
      net::log_line(a.path + ": контрольная сумма не сошлась (получено " +
                    e.got_sha256.substr(0, 16) + "…, ожидалось " +
                    spec.expected_sha256.substr(0, 16) + "…) — файл убран, качается заново");
    }
    return Refusal(code);
  }
  std::error_code ec;
  if (!a.member.empty()) {
    const fs::path unz = with_suffix(final_path, ".unz");
    if (auto x = extract_member(job, part, unz); !x) return x;
    remove_quietly(part);
    fs::rename(unz, final_path, ec);
    if (ec) return Refusal(storage::os_error(ec.value()));
  } else {
    fs::rename(part, final_path, ec);
    if (ec) return Refusal(storage::os_error(ec.value()));
  }
  emit(job.app, dl::progress_event(job.def.id, a.path, 1.0, job.index + 1, job.count, std::nullopt));
  return {};
}

}  // namespace

bool token_goes_to(std::string_view url, std::string_view hub) {
  const auto to = authority_of(url);
  const auto own = authority_of(hub);
  return to && own && to->scheme == "https" && *to == *own;
}

std::optional<std::vector<MirrorItem>> parse_mirror(std::string_view body) {
  const auto parsed = jsonx::parse_strict(body);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<MirrorItem> out;
  for (const json& v : *parsed) {
    if (!v.is_object()) return std::nullopt;
    MirrorItem m;
    for (auto [field, key] : {std::pair{&m.id, "id"}, {&m.name, "name"}, {&m.url, "url"},
                              {&m.sha256, "sha256"}}) {
      auto it = v.find(key);
      if (it == v.end() || it->is_null()) continue;
      if (!it->is_string()) return std::nullopt;
      *field = it->get<std::string>();
    }
    if (auto it = v.find("size"); it != v.end() && !it->is_null()) {
      if (!it->is_number_unsigned()) return std::nullopt;
      m.size = it->get<std::uint64_t>();
    }
    out.push_back(std::move(m));
  }
  return out;
}

const MirrorItem* mirror_pick(const std::vector<MirrorItem>& items, std::string_view model_id,
                              std::string_view path, std::string_view sha256) {
  if (items.empty()) return nullptr;
  // Only an https address: a file the catalogue fixes no digest for is only as sound as the
  // road it travels.
  const auto usable = [](const MirrorItem* m) {
    return m && text::to_lower(trimmed(m->url).substr(0, 8)) == "https://" ? m : nullptr;
  };
  const std::string want = trimmed(sha256);
  if (!want.empty()) {
    for (const MirrorItem& m : items)
      if (text::same_ascii_nocase(trimmed(m.sha256), want)) return usable(&m);
    return nullptr;
  }
  const std::string key = std::string(model_id) + "/" + std::string(path);
  for (const MirrorItem& m : items)
    if (m.id == key) return usable(&m);
  for (const MirrorItem& m : items)
    if (m.name == key) return usable(&m);
  for (const MirrorItem& m : items)
    if (m.name == path || m.id == path) return usable(&m);
  return nullptr;
}

std::string cancel_key(std::string_view id) {
  return "model:" + std::string(id);
}

bool resumable(std::string_view error) {
  for (std::string_view piece :
       {"dl:cancelled", "Источник закрыт доступом", "http:4",
        "нет адреса для автоматической загрузки", "dl:size", "в архиве нет", "архив не читается",
        "Автоматическая установка", "net:cert", "без закреплённой контрольной суммы"})
    if (error.find(piece) != std::string_view::npos) return false;
  return true;
}

bool is_targz(std::string_view url) {
  const std::string l = text::to_lower(url);
  return l.ends_with(".tgz") || l.ends_with(".tar.gz");
}

std::expected<void, std::string> extract_tar_member(const fs::path& archive,
                                                    std::string_view member, const fs::path& out) {
  fs::path tmp = out;
  tmp.replace_extension("untar");
  std::error_code ec;
  fs::remove_all(tmp, ec);
  if (int err = storage::create_dir_all(tmp)) return Refusal(storage::os_error(err));
  auto ran = platform::run_collect({"tar", "-xzf", archive.string(), "-C", tmp.string(),
                                    std::string(member)},
                                   {platform::Stream::Null, platform::Stream::Null, std::nullopt});
  if (!ran) {
    fs::remove_all(tmp, ec);
    return Refusal("tar не запустился: " + storage::os_error(ran.error()));
  }
  if (!ran->exit.success()) {
    fs::remove_all(tmp, ec);
    const std::string status = ran->exit.signal ? "signal " + std::to_string(ran->exit.signal)
                                                : std::to_string(ran->exit.status);
    return Refusal("в архиве нет «" + std::string(member) + "» или tar отказал (" + status + ")");
  }
  const fs::path got = tmp / fs::path(std::string(member)).relative_path();
  // The member must be a file inside the folder tar was given, not a link leading out of it.
  if (!fs::is_regular_file(fs::symlink_status(got, ec)) || length_of(got) == 0) {
    fs::remove_all(tmp, ec);
    return Refusal("«" + std::string(member) + "» из архива пуст");
  }
  remove_quietly(out);
  fs::rename(got, out, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(got, out, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      fs::remove_all(tmp, ec);
      return Refusal(storage::os_error(ec.value()));
    }
  }
  fs::remove_all(tmp, ec);
  return {};
}

std::uint64_t part_len(const fs::path& dir, const Asset& asset) {
  return length_of(part_of(dir, asset));
}

void salvage(const fs::path& dir, const std::vector<Asset>& assets) {
  for (const Asset& a : assets) {
    const fs::path final_path = final_of(dir, a);
    std::error_code ec;
    if (!fs::exists(final_path, ec) || asset_ok(dir, a)) continue;
    const std::uint64_t have = length_of(final_path);
    // Only a plain download cut short can be continued; a wrong-sized archive member or a file
    // longer than its download is stale.
    const bool continuable = a.member.empty() && a.size != 0 && have < a.size;
    if (continuable && have > part_len(dir, a)) {
      remove_quietly(part_of(dir, a));
      fs::rename(final_path, part_of(dir, a), ec);
    } else {
      remove_quietly(final_path);
    }
  }
}

std::expected<void, std::string> run_attempts(const Attempts& a) {
  int no_progress = 0;
  bool first = true;
  std::uint64_t last_len = 0;
  while (true) {
    auto got = a.attempt();
    if (got) return got;
    const std::uint64_t now = a.part_len();
    if (!first) {
      if (now > last_len)
        no_progress = 0;
      else if (++no_progress >= 4)
        return got;
    }
    first = false;
    if (!resumable(got.error())) return got;
    last_len = now;
    static constexpr std::chrono::milliseconds waits[] = {
        std::chrono::milliseconds(1500), std::chrono::seconds(10), std::chrono::seconds(20),
        std::chrono::seconds(40)};
    a.sleep(waits[no_progress]);
  }
}

std::optional<std::string> hub_token_for(std::optional<std::string> given) {
  if (!given) {
    std::string kept = keystore::hub_token();
    if (kept.empty()) return std::nullopt;
    return kept;
  }
  const std::string token = trimmed(*given);
  if (token.empty()) {
    keystore::forget_hub_token();
    return std::nullopt;
  }
  // Written only when it changed, so an install does not rewrite the store each time.
  if (keystore::hub_token() != token) keystore::keep_hub_token(token);
  return token;
}

std::expected<void, std::string> model_install(lib::App& app, Aborts& aborts, std::string id,
                                               std::optional<std::string> token) {
  const ModelDef* def = model_def(id);
  if (!def) return Refusal("неизвестная модель: " + id);
  if (def->role.empty() || def->role == "gen") return Refusal("mac:soon");
  if (def->install == Install::Manual)
    return Refusal("Автоматическая установка для «" + def->label +
                   "» выключена. Веса ставятся вручную: " + def->manual_url);
  auto files = files_dir();
  if (!files) return Refusal(files.error());
  auto held = ai::busy_models().take(def->id);
  if (!held) return Refusal("«" + def->label + "» уже устанавливается");
  // Taken after the busy mark, so a second request for the same model cannot cancel the first,
  // and before the key store is asked, which may wait for the keyring's unlock: a stop pressed
  // meanwhile holds.
  const std::string key = cancel_key(def->id);
  const auto [seq, cancel] = aborts.start_id(key);
  struct Release {
    Aborts& aborts;
    const std::string& key;
    std::uint64_t seq;
    ~Release() { aborts.done_own(key, seq); }
  } release{aborts, key, seq};
  auto dir = ensure_model_dir(*files, def->id);
  if (!dir) return Refusal(dir.error());
  token = hub_token_for(std::move(token));
  if (cancel.cancelled()) return Refusal(std::string(dl::CANCELLED));
  const std::vector<Asset> assets = assets_of(*def);

  salvage(*dir, assets);
  reuse(*files, *def, *dir, assets);
  std::vector<const Asset*> to_fetch;
  for (const Asset& a : assets)
    if (!asset_ok(*dir, a)) to_fetch.push_back(&a);
  const std::uint64_t count = to_fetch.size();
  if (count == 0) return {};

  const Mirror mirror = read_mirror();
  emit(app, dl::progress_event(def->id, "", 0.0, 0, count, std::nullopt, mirror.state));

  for (std::uint64_t index = 0; index < count; ++index) {
    const Asset& a = *to_fetch[index];
    const MirrorItem* item = mirror_pick(mirror.items, def->id, a.path, a.sha256);
    if (!item && a.url.empty())
      return Refusal("У «" + a.path + "» нет адреса для автоматической загрузки — файл кладут вручную: " +
                     def->manual_url);
    if (a.native && trimmed(a.sha256).empty())
      return Refusal("«" + a.path +
                     "» — исполняемый код без закреплённой контрольной суммы, автоматически не "
                     "ставится; положите его вручную: " +
                     def->manual_url + " — файл в папку " + storage::path_text(*dir / a.path));
    const FileJob job{app, *def, a, item, token, *dir, index, count, cancel};
    auto got = run_attempts(
        {[&] { return install_asset(job); }, [&] { return part_len(*dir, a); },
         [&cancel](std::chrono::milliseconds wait) { cancel.wait_for(net::scaled_wait(wait)); }});
    if (!got && cancel.cancelled()) got = Refusal(std::string(dl::CANCELLED));
    if (!got) {
      const double ratio =
          a.size ? static_cast<double>(part_len(*dir, a)) / static_cast<double>(a.size) : 0.0;
      emit(app, dl::progress_event(def->id, a.path, ratio, index, count, got.error()));
      return got;
    }
  }
  return {};
}

}  // namespace models

namespace models {

std::expected<void, ZipErr> extract_zip_member(const fs::path& archive, std::string_view member,
                                               const fs::path& out) {
  static const std::expected<const ZipMemberApi*, std::string> api =
      []() -> std::expected<const ZipMemberApi*, std::string> {
    auto got = platform::load_module("libvorn-zipmember.so", "vorn_zipmember_api",
                                     "VORN_ZIPMEMBER_MODULE");
    if (!got) return std::unexpected(got.error());
    return static_cast<const ZipMemberApi*>(*got);
  }();
  if (!api)
    return std::unexpected(ZipErr{ZipErr::Kind::Unreadable, "модуль zip не загрузился: " + api.error()});
  return (*api)->extract(archive, std::string(member), out);
}

}  // namespace models
