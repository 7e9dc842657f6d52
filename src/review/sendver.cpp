/*
 * Turns a JSON request to send a version into an upload job in the journal. The request is first
 * read into a SendVersion, a montage then has its assets staged, and queue_version makes its
 * checks before it builds the job and saves the journal under the engine lock. Only after that
 * save is spawn called and the job id returned. Errors in the request's shape come back as plain
 * strings, while later refusals carry a code.
 */
#include "src/review/sendver.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <set>
#include <system_error>

#include "src/core/grants.h"
#include "src/core/json_write.h"
#include "src/core/text.h"
#include "src/diag/actionlog.h"
#include "src/net/netlog.h"
#include "src/review/api.h"
#include "src/review/cache.h"
#include "src/review/engine.h"
#include "src/review/folder.h"
#include "src/review/journal.h"
#include "src/review/rules.h"
#include "src/review/xfer.h"
#include "src/store/storage.h"

namespace fb {

namespace fs = std::filesystem;

namespace {

// Data stays null except for a limit breach, which passes its two numbers.
FbError refusal(std::string code, json data = nullptr) {
  FbError e;
  e.code = std::move(code);
  e.data = std::move(data);
  return e;
}

inline constexpr std::size_t LAYOUT_MAX = 65536;

// One field of a record given as an object (by key) or an array (by place).
class Fields {
 public:
  // Only a reference to the JSON is kept, so the value must outlive this object.
  Fields(const json& value, std::string where) : value_(value), where_(std::move(where)) {}
  // Must hold before find is called: a bare string or number has size 1 in the JSON library, and
  // indexing it by place would throw.
  bool ok() const { return value_.is_object() || value_.is_array(); }

  // find("role", 1) reads the key "role" of an object or element 1 of an array. A missing key and
  // a short array both give null, so trailing fields can be left off.
  const json* find(std::string_view key, std::size_t place) const {
    if (value_.is_object()) {
      auto it = value_.find(std::string(key));
      return it == value_.end() ? nullptr : &*it;
    }
    return place < value_.size() ? &value_[place] : nullptr;
  }
  // Gives, for example, "fb_send_version: files[2].role".
  std::string bad(std::string_view key) const {
    return "fb_send_version: " + where_ + "." + std::string(key);
  }

 private:
  const json& value_;
  std::string where_;
};

std::expected<std::string, std::string> text_of(const Fields& f, std::string_view key,
                                                std::size_t place) {
  const json* v = f.find(key, place);
  if (!v || !v->is_string()) return std::unexpected(f.bad(key));
  return v->get<std::string>();
}

// The result has two levels: the outer error means a value of the wrong type, the inner empty
// optional means that it was absent or null.
std::expected<std::optional<std::string>, std::string> opt_text(const Fields& f,
                                                                std::string_view key,
                                                                std::size_t place) {
  const json* v = f.find(key, place);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(f.bad(key));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<std::optional<std::int64_t>, std::string> opt_int(const Fields& f,
                                                                std::string_view key,
                                                                std::size_t place) {
  const json* v = f.find(key, place);
  if (!v || v->is_null()) return std::optional<std::int64_t>();
  auto i = store::as_i64(*v);
  // The boolean test refuses true and false whatever as_i64 makes of them.
  if (!i || v->is_boolean()) return std::unexpected(f.bad(key));
  return std::optional<std::int64_t>(*i);
}

// In array form a file is [path, role, mime, item_id, group_id]; the last three may be null or
// left off.
std::expected<SendFile, std::string> read_file(const json& value, std::size_t i) {
  const Fields f(value, "files[" + std::to_string(i) + "]");
  if (!f.ok()) return std::unexpected(f.bad("path"));
  SendFile out;
  auto path = text_of(f, "path", 0);
  if (!path) return std::unexpected(path.error());
  auto role = text_of(f, "role", 1);
  if (!role) return std::unexpected(role.error());
  auto mime = opt_text(f, "mime", 2);
  auto item = opt_text(f, "item_id", 3);
  auto group = opt_text(f, "group_id", 4);
  // All three results are dereferenced below, so an error has to leave here; the first in this
  // order is reported.
  for (const auto* r : {&mime, &item, &group})
    if (!*r) return std::unexpected(r->error());
  out.path = std::move(*path);
  out.role = std::move(*role);
  out.mime = mime->value_or("");
  out.item_id = std::move(*item);
  out.group_id = std::move(*group);
  return out;
}

// In array form this is [kind, snapshot, dur]. The snapshot is copied whatever its shape;
// queue_version looks inside it for a transcode.
std::expected<PrepReq, std::string> read_prep(const json& value) {
  const Fields f(value, "prep");
  if (!f.ok()) return std::unexpected(f.bad("kind"));
  PrepReq out;
  auto kind = text_of(f, "kind", 0);
  if (!kind) return std::unexpected(kind.error());
  out.kind = std::move(*kind);
  if (const json* s = f.find("snapshot", 1)) out.snapshot = *s;
  if (const json* d = f.find("dur", 2); d && !d->is_null()) {
    if (!d->is_number()) return std::unexpected(f.bad("dur"));
    out.dur = d->get<double>();
  }
  return out;
}

// A place the page may name for a file to send: the storage root, the exchange's staging and
// files folders, or what the user opened in a dialog in this run.
bool allowed_place(const fs::path& real, const fs::path& engine_dir) {
  if (auto root = storage::read_config().storage_root; root && !root->empty())
    if (folder::is_inside(real, *root)) return true;
  // Of the engine folder only its staging folder: the engine's own files (the cache with the
  // user's links among them) are nobody's to receive.
  const FbDirs dirs = FbDirs::current(engine_dir);
  return folder::is_inside(real, dirs.root / "tmp") || folder::is_inside(real, dirs.files) ||
         grants::open_chosen(real);
}

}  // namespace

bool sendable_path(const fs::path& path, const fs::path& engine_dir) {
  if (!path.is_absolute()) return false;
  std::error_code ec;
  // Symbolic links and ".." are resolved before the place is judged, so a link inside an allowed
  // folder counts by its target. A path that does not exist fails here.
  const fs::path real = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(real, ec)) return false;
  // The place as written counts too: an open dialog answers with the path the user saw.
  return allowed_place(real, engine_dir) ||
         (grants::open_chosen(path) && grants::open_chosen(real));
}

std::expected<SendVersion, std::string> read_send_version(const json& req) {
  const Fields f(req, "req");
  // Unlike files and prep, the request itself has no array form, so the place 0 passed below is
  // never used.
  if (!req.is_object()) return std::unexpected(f.bad("kind"));
  SendVersion out;
  auto kind = text_of(f, "kind", 0);
  if (!kind) return std::unexpected(kind.error());
  auto session = text_of(f, "session", 0);
  if (!session) return std::unexpected(session.error());
  auto title = text_of(f, "title", 0);
  if (!title) return std::unexpected(title.error());
  auto link = opt_int(f, "link_id", 0);
  // opt_int accepts an absent or null value, but this field is required, so the empty case becomes
  // an error too.
  if (!link || !*link) return std::unexpected(f.bad("link_id"));
  auto thread = opt_int(f, "thread_id", 0);
  if (!thread) return std::unexpected(thread.error());
  auto source = opt_text(f, "source", 0);
  if (!source) return std::unexpected(source.error());
  auto preset = opt_text(f, "preset", 0);
  if (!preset) return std::unexpected(preset.error());
  if (const json* n = f.find("new_thread", 0); n && !n->is_null()) {
    if (!n->is_boolean()) return std::unexpected(f.bad("new_thread"));
    out.new_thread = n->get<bool>();
  }
  const json* files = f.find("files", 0);
  if (!files || !files->is_array()) return std::unexpected(f.bad("files"));
  for (std::size_t i = 0; i < files->size(); ++i) {
    auto file = read_file((*files)[i], i);
    if (!file) return std::unexpected(file.error());
    out.files.push_back(std::move(*file));
  }
  if (const json* p = f.find("prep", 0); p && !p->is_null()) {
    auto prep = read_prep(*p);
    if (!prep) return std::unexpected(prep.error());
    out.prep = std::move(*prep);
  }
  if (const json* l = f.find("layout", 0)) out.layout = *l;
  out.kind = std::move(*kind);
  out.session = std::move(*session);
  out.title = std::move(*title);
  out.link_id = **link;
  out.thread_id = *thread;
  out.source = std::move(*source);
  out.preset = std::move(*preset);
  return out;
}

namespace {

// Everything after the montage's pinning; the caller removes the asset folder on a refusal.
std::expected<std::string, FbError> queue_version(EngineEnv& env, SendVersion& req) {
  // With a prep the file list may be empty, except for kind "frame", which needs files further
  // down.
  if (!req.prep && req.files.empty()) return std::unexpected(refusal("bad_request"));
  if (req.prep && !req.prep->kind.empty() && req.prep->kind != "transcode" &&
      req.prep->kind != "montage")
    return std::unexpected(refusal("bad_request"));
  // The trim serves only this test; the job stores the session as it was given.
  if (text::trim_unicode(req.session).empty()) return std::unexpected(refusal("bad_request"));
  if (req.prep && req.prep->kind == "transcode") {
    const json* input = req.prep->snapshot.is_object() && req.prep->snapshot.contains("input")
                            ? &req.prep->snapshot["input"]
                            : nullptr;
    if (!input || !input->is_string()) return std::unexpected(refusal("local:changed"));
    const fs::path path = input->get<std::string>();
    std::error_code ec;
    // Tested before sendable_path, which answers false for a vanished file too; this order keeps
    // "local:changed" apart from "local:denied". The loop over the files below keeps the same
    // order.
    if (!fs::is_regular_file(path, ec)) return std::unexpected(refusal("local:changed"));
    if (!sendable_path(path, env.dir)) return std::unexpected(refusal("local:denied"));
  }
  // The limit is on the serialized text in bytes; exactly 65536 still passes.
  if (!req.layout.is_null() && jsonx::dump(req.layout).size() > LAYOUT_MAX)
    return std::unexpected(refusal("layout_too_large"));
  if (req.kind == "frame") {
    if (req.files.empty()) return std::unexpected(refusal("frames:bad"));
    std::vector<std::string> groups;
    for (const SendFile& f : req.files) {
      // The loops below dereference group_id without a test and rely on this check.
      if (!f.group_id || f.group_id->empty() || (f.role != "frame_full" && f.role != "image"))
        return std::unexpected(refusal("frames:bad"));
      if (std::find(groups.begin(), groups.end(), *f.group_id) == groups.end())
        groups.push_back(*f.group_id);
    }
    // A group needs exactly one "frame_full", and its item_id must equal the group id. Group "g1"
    // with a full frame of item "g1" and two images passes; with no full frame or two it is
    // refused. An absent item_id is unequal and refused as well.
    for (const std::string& g : groups) {
      int full = 0;
      for (const SendFile& f : req.files)
        if (*f.group_id == g && f.role == "frame_full") {
          ++full;
          if (f.item_id != g) return std::unexpected(refusal("frames:bad"));
        }
      if (full != 1) return std::unexpected(refusal("frames:bad"));
    }
  }
  std::vector<UpSrc> sources;
  for (const SendFile& f : req.files) {
    struct stat st {};
    if (::stat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return std::unexpected(refusal("local:changed"));
    if (!sendable_path(f.path, env.dir)) return std::unexpected(refusal("local:denied"));
    auto src = engine::source_of(f);
    if (!src) return std::unexpected(src.error());
    sources.push_back(std::move(*src));
  }
  const FbDirs dirs = FbDirs::current(env.dir);
  // Without a cached account answer, or with one that read_me cannot read, the default limits stay
  // in force.
  Limits limits;
  if (const json me = store::load_cache_in(dirs).me; !me.is_null())
    if (auto read = api::read_me(me)) limits = read->limits;
  const auto tier =
      rules::parse_tier(req.preset ? std::optional<std::string_view>(*req.preset) : std::nullopt);
  if (!tier) return std::unexpected(refusal("bad_request"));
  // With a prep the listed files need not match the kind: "video" with an empty list passes here.
  if (!req.prep) {
    std::vector<std::string> roles;
    for (const SendFile& f : req.files) roles.push_back(f.role);
    if (!rules::check_kind(req.kind, roles)) return std::unexpected(refusal("kind_mismatch"));
  }
  std::vector<std::pair<std::uint64_t, std::string>> sized;
  for (const UpSrc& s : sources) sized.emplace_back(s.size, s.role);
  // Only the listed files are measured, not a prep's output. For "too_many_images" both keys carry
  // counts: 12 images against a limit of 10 give limit_bytes 10 and size_bytes 12.
  if (auto breach = rules::check_limits(sized, limits, *tier); !breach)
    return std::unexpected(
        refusal(breach.error().code,
                json{{"limit_bytes", breach.error().limit}, {"size_bytes", breach.error().value}}));

  UpJob job;
  // One new UUID serves as id and idem, names the prep's output file and is returned to the
  // caller.
  job.id = job.idem = store::new_uuid();
  job.kind = "version";
  job.session = req.session;
  job.link_id = req.link_id;
  job.title = req.title;
  job.layout = req.layout;
  job.thread_kind = req.kind;
  // A positive thread id wins over new_thread: 7 with new_thread true gives thread 7 and false.
  // Zero or a negative id counts as no thread.
  const bool in_thread = req.thread_id && *req.thread_id > 0;
  if (in_thread) job.thread_id = req.thread_id;
  job.new_thread = req.new_thread && !in_thread;
  if (req.source && !req.source->empty()) job.source = req.source;
  if (req.preset && !req.preset->empty()) job.preset = req.preset;
  job.files = std::move(sources);
  if (req.prep) {
    Prep prep;
    prep.kind = req.prep->kind;
    prep.snapshot = req.prep->snapshot;
    // NaN, infinities and negative durations become 0.
    prep.dur = std::isfinite(req.prep->dur) && req.prep->dur > 0 ? req.prep->dur : 0;
    prep.out = xfer::tmp_path(env.dir, job.id).string();
    job.prep = std::move(prep);
  }
  job.created_at = engine::now();
  {
    // Load, append and save happen under one hold of the lock, so another holder cannot save in
    // between and have its change overwritten by an older copy.
    auto hold = engine::lock();
    Journal journal = store::load_journal_in(dirs);
    journal.ups.push_back(job);
    // The job was added only to the local copy, so a failed save leaves it unqueued and the caller
    // does not reach spawn.
    if (!store::save_journal_in(dirs, journal)) return std::unexpected(refusal("disk:io"));
    actionlog::note("review", "net", "fb.up.queue", "files=" + std::to_string(req.files.size()));
  }
  return job.id;
}

}  // namespace

std::expected<json, json> fb_send_version(json raw) {
  EngineEnv* env = ENV.get();
  if (!env) return api::reject(env_missing());
  auto req = read_send_version(raw);
  if (!req) return std::unexpected(json(req.error()));
  std::optional<fs::path> assets;
  if (req->prep && req->prep->kind == "montage") {
    const auto root = storage::read_config().storage_root;
    if (!root || root->empty()) return api::reject(refusal("prep:failed"));
    const fs::path source = fs::path(*root) / "files" / "_export";
    // The fresh UUID gives each montage its own folder, so removing it after a refusal does not
    // touch another job's assets.
    const fs::path folder = env->dir / "tmp" / ("a-" + store::new_uuid());
    std::set<std::string> staged;
    auto pinned = xfer::stage_folder(req->prep->snapshot, source, folder, staged);
    std::error_code ec;
    // Staging may have stopped partway, so whatever it left is removed. The error_code form keeps
    // a failed removal from throwing in place of the refusal.
    if (!pinned) {
      fs::remove_all(folder, ec);
      const std::string& why = pinned.error();
      // Only the text before the first colon is logged; without a colon, find returns npos and the
      // whole text is.
      net::log_line("фидбэк: снимок монтажа не закреплён: " + why.substr(0, why.find(':')));
      return api::reject(refusal("prep:failed"));
    }
    // Staging can succeed without leaving a folder; then the snapshot gets no "assets" and there
    // is nothing to clean up later. The path has to be set before queue_version copies the
    // snapshot into the job.
    if (fs::exists(folder, ec)) {
      assets = folder;
      if (req->prep->snapshot.is_object()) req->prep->snapshot["assets"] = folder.string();
    }
  }
  auto queued = queue_version(*env, *req);
  // No saved job refers to the staged folder after a refusal, so it is removed here. On success it
  // is left in place for the job.
  if (!queued) {
    std::error_code ec;
    if (assets) fs::remove_all(*assets, ec);
    return api::reject(queued.error());
  }
  // By now the job is in the saved journal and queue_version has let go of the lock.
  spawn(*env);
  return json(*queued);
}

}  // namespace fb
