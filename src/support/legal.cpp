/*
 * Keeps the user's legal acceptances in one locked in-memory state, mirrors it to a JSON file and
 * delivers changes to a server. Commands such as legal_accept change STATE under a Hold, call save
 * before letting go, then start a delivery and answer with view_of over a fresh snapshot.
 * Deliveries work on a copy of the queue, so no request is made while the lock is held, and they
 * take the lock again to remove what the server took. FLUSHING admits one pass at a time, while
 * ASKED_AGAIN makes the running pass take another turn. load or load_from has to run first, since
 * save writes nothing without a path.
 */
#include "src/support/legal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>

#include "src/core/runtime.h"
#include "src/core/app.h"
#include "src/core/context.h"
#include "src/core/fileio.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/core/timefmt.h"
#include "src/diag/actionlog.h"
#include "src/diag/keystore.h"
#include "src/diag/telemetry.h"
#include "src/net/server.h"
#include "src/store/sha256.h"

namespace legal {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 7> DOCS = {
    "license", "offer", "transitional", "privacy", "third_party", "consent_telemetry",
    "consent_mailing"};
// The documents that view_of can list as stale and that legal_reask_done will act on; ids given
// here must also be in DOCS for the accept and revoke commands to take them.
constexpr std::array<std::string_view, 2> CONSENTS = {"consent_telemetry", "consent_mailing"};

struct LegalState {
  LegalFile file;
  std::optional<fs::path> path;
  // The file on disk did not read: it goes aside before the first save replaces it.
  bool unusable_on_disk = false;
};

std::mutex MU;
bool POISONED = false;  // guarded by MU
LegalState STATE;       // guarded by MU

// Guards the two hooks below. It is released before MU is taken, so the two mutexes are not held
// together.
std::mutex HOOKS_MU;
std::function<void(bool)> CONSENT_HOOK;
std::function<bool(const std::string&)> MODEL_KNOWN;
// Stays null when only load_from was used; deliver_once then skips its event. The pointer is kept,
// so the App must outlive the deliveries.
lib::App* APP = nullptr;  // set once by load()
std::once_flag APP_ONCE;

// A hold of the state's lock; an exception that unwinds through it poisons the state.
class Hold {
 public:
  // The count of exceptions in flight is remembered so that a Hold created while another exception
  // is already unwinding does not poison the state by itself.
  Hold() : lock_(MU), exceptions_(std::uncaught_exceptions()) {}
  ~Hold() {
    // The destructor body runs before lock_ is destroyed, so the flag is still written under MU.
    if (std::uncaught_exceptions() > exceptions_) POISONED = true;
  }
  // Nothing resets the flag. Callers check it before they touch state(): snapshot then gives an
  // empty LegalFile, and the commands leave the state and the file alone.
  bool poisoned() const { return POISONED; }
  LegalState& state() { return STATE; }

 private:
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

bool known_doc(std::string_view doc) {
  return std::find(DOCS.begin(), DOCS.end(), doc) != DOCS.end();
}

json acceptance_json(const Acceptance& a) {
  json o = json::object();
  o["version"] = a.version;
  o["ui_text_sha256"] = a.ui_text_sha256;
  o["lang"] = a.lang;
  o["at"] = a.at;
  return o;
}

json pending_json(const Pending& p) {
  json o = json::object();
  o["action"] = p.action;
  o["doc"] = p.doc;
  o["version"] = p.version;
  o["ui_text_sha256"] = p.ui_text_sha256;
  o["lang"] = p.lang;
  o["app_version"] = p.app_version;
  o["at"] = p.at;
  o["email"] = p.email;
  return o;
}

json text_map(const std::map<std::string, std::string>& m) {
  json o = json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

json versions_json(const std::map<std::string, std::optional<std::string>>& m) {
  json o = json::object();
  // A null is kept apart from a missing key: the document was listed, but without a usable
  // version. parse_file reads it back the same way.
  for (const auto& [k, v] : m) o[k] = v ? json(*v) : json(nullptr);
  return o;
}

json accepted_json(const std::map<std::string, Acceptance>& m) {
  json o = json::object();
  for (const auto& [k, v] : m) o[k] = acceptance_json(v);
  return o;
}

// ---- reading --------------------------------------------------------------------------------

bool read_text(const json& o, const char* key, std::string& out, bool required) {
  auto it = o.find(key);
  // A missing optional field leaves out as it was. A field that is present with another type, null
  // included, fails even when it is optional.
  if (it == o.end()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_text_map(const json& o, const char* key, std::map<std::string, std::string>& out) {
  auto it = o.find(key);
  // An absent map counts as empty, so a file without that key still loads.
  if (it == o.end()) return true;
  if (!it->is_object()) return false;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return false;
    out[k] = v.get<std::string>();
  }
  return true;
}

}  // namespace

std::optional<LegalFile> parse_file(std::string_view text) {
  // parse_strict refuses a key twice and anything after the value.
  auto parsed = jsonx::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& o = *parsed;
  // Filled step by step but returned only when every part passes; one bad entry rejects the whole
  // text, and load_from then marks the file unusable instead of keeping half of it.
  LegalFile f;
  if (auto it = o.find("accepted"); it != o.end()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [k, v] : it->items()) {
      if (!v.is_object()) return std::nullopt;
      Acceptance a;
      if (!read_text(v, "version", a.version, true) ||
          !read_text(v, "ui_text_sha256", a.ui_text_sha256, true) ||
          !read_text(v, "lang", a.lang, true) || !read_text(v, "at", a.at, true))
        return std::nullopt;
      f.accepted[k] = std::move(a);
    }
  }
  if (!read_text_map(o, "models", f.models)) return std::nullopt;
  if (auto it = o.find("queue"); it != o.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& v : *it) {
      if (!v.is_object()) return std::nullopt;
      Pending p;
      if (!read_text(v, "action", p.action, true) || !read_text(v, "doc", p.doc, true) ||
          !read_text(v, "version", p.version, true) ||
          !read_text(v, "ui_text_sha256", p.ui_text_sha256, false) ||
          !read_text(v, "lang", p.lang, false) ||
          !read_text(v, "app_version", p.app_version, false) || !read_text(v, "at", p.at, true) ||
          !read_text(v, "email", p.email, false))
        return std::nullopt;
      f.queue.push_back(std::move(p));
    }
  }
  if (auto it = o.find("versions"); it != o.end()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [k, v] : it->items()) {
      if (v.is_null())
        f.versions[k] = std::nullopt;
      else if (v.is_string())
        f.versions[k] = v.get<std::string>();
      else
        return std::nullopt;
    }
  }
  if (!read_text_map(o, "urls", f.urls)) return std::nullopt;
  if (!read_text(o, "versions_at", f.versions_at, false)) return std::nullopt;
  // Null and a missing key both mean that no choice was made, and file_text writes null for it.
  if (auto it = o.find("crash_anon"); it != o.end()) {
    if (it->is_boolean())
      f.crash_anon = it->get<bool>();
    else if (!it->is_null())
      return std::nullopt;
  }
  if (!read_text_map(o, "asked", f.asked)) return std::nullopt;
  if (!read_text_map(o, "delivered", f.delivered)) return std::nullopt;
  return f;
}

std::string file_text(const LegalFile& f) {
  json o = json::object();
  o["accepted"] = accepted_json(f.accepted);
  o["models"] = text_map(f.models);
  json queue = json::array();
  for (const auto& p : f.queue) queue.push_back(pending_json(p));
  o["queue"] = std::move(queue);
  o["versions"] = versions_json(f.versions);
  o["urls"] = text_map(f.urls);
  o["versions_at"] = f.versions_at;
  o["crash_anon"] = f.crash_anon ? json(*f.crash_anon) : json(nullptr);
  o["asked"] = text_map(f.asked);
  if (!f.delivered.empty()) o["delivered"] = text_map(f.delivered);
  // The replace handler swaps invalid UTF-8 for U+FFFD. The default handler would throw, and a
  // throw here, under the Hold of a command that saves, would poison the state.
  return o.dump(2, ' ', false, json::error_handler_t::replace);
}

namespace {

// Reduces the state to what telemetry needs: the accepted version, the server's current one and
// the crash choice. A version that is not known keeps the Consent default.
telemetry::Consent consent_of(const LegalFile& f) {
  telemetry::Consent c;
  if (auto a = f.accepted.find("consent_telemetry"); a != f.accepted.end())
    c.accepted = a->second.version;
  if (auto v = f.versions.find("consent_telemetry"); v != f.versions.end()) c.current = v->second;
  c.crash_anon = f.crash_anon;
  return c;
}

// The caller holds the lock. A failed write keeps the change in memory; the next save writes
// the whole state again.
void save(LegalState& s) {
  if (!s.path) return;
  if (s.unusable_on_disk) {
    // The old file may still hold acceptances a later version can read: keep it aside.
    const fs::path aside = storage::aside_name(*s.path, std::time(nullptr));
    // ENOENT is no problem: the old file is already gone, so there is nothing to keep.
    if (std::rename(s.path->c_str(), aside.c_str()) != 0 && errno != ENOENT)
      actionlog::note("app", "warn", "legal.aside", actionlog::errno_detail(errno), false);
    // Cleared so that later saves do not move aside the file this code has written itself.
    s.unusable_on_disk = false;
  }
  if (auto w = storage::atomic_write(*s.path, file_text(s.file)); !w)
    actionlog::note("app", "warn", "legal.save", actionlog::errno_detail(w.error()), false);
  // Telemetry follows the state in memory, also when the write failed: a revoked consent stops
  // it at once.
  telemetry::set_consent(consent_of(s.file));
}

// Drops the oldest entries beyond QUEUE_CAP: with 64 waiting, the 65th pushes out the first.
void append(std::vector<Pending>& queue, Pending p) {
  queue.push_back(std::move(p));
  if (queue.size() > QUEUE_CAP)
    queue.erase(queue.begin(), queue.begin() + static_cast<long>(queue.size() - QUEUE_CAP));
}

void notify_consent(bool on) {
  std::function<void(bool)> hook;
  {
    std::lock_guard lk(HOOKS_MU);
    // Copied so that the hook runs without HOOKS_MU. Both callers have also let go of the state by
    // then, so the hook may call back into this module.
    hook = CONSENT_HOOK;
  }
  if (hook) hook(on);
}

// Withdraws one document: removes its acceptance and its queued "accept" entries, then queues a
// "revoke" unless the server cannot have heard of the acceptance. Accepting and revoking offline,
// with nothing delivered before, leaves no entry at all; with a delivered acceptance, the revoke
// entry is queued. The caller holds the lock and saves afterwards.
void revoke_locked(LegalState& s, const std::string& doc, const std::string& lang,
                   const std::string& at) {
  LegalFile& f = s.file;
  // Copied before the erase because the revoke entry below needs its version.
  std::optional<Acceptance> removed;
  if (auto it = f.accepted.find(doc); it != f.accepted.end()) {
    removed = it->second;
    f.accepted.erase(it);
  }
  bool had_accept = false;
  std::erase_if(f.queue, [&](const Pending& p) {
    if (p.doc == doc && p.action == "accept") {
      had_accept = true;
      return true;
    }
    return false;
  });
  // Queued acceptances are gone by now, so what is left for the document is typically an earlier
  // revocation still waiting. That suggests the server may know an older acceptance.
  const bool doc_left =
      std::any_of(f.queue.begin(), f.queue.end(), [&](const Pending& p) { return p.doc == doc; });
  // The acceptance never reached the server only when no pass may be sending it and none of
  // the document's acceptances was ever delivered.
  if (had_accept && !FLUSHING.load() && !doc_left && !f.delivered.contains(doc)) return;
  Pending p;
  p.action = "revoke";
  p.doc = doc;
  // Names the version that was withdrawn; without a recorded acceptance, the one that would be
  // accepted now.
  p.version = removed ? removed->version : current_version(f.versions, doc);
  p.lang = lang;
  p.app_version = std::string(lib::APP_VERSION);
  p.at = at;
  append(f.queue, std::move(p));
}

}  // namespace

void load_from(const fs::path& path) {
  // Reading and parsing fill these locals before the Hold is taken, so the lock covers only the
  // swap.
  LegalFile loaded;
  bool unusable = false;
  std::optional<fs::path> where;
  if (!path.empty()) {
    where = path;
    struct stat st {};
    // A path that cannot be stat'ed counts as having no file: the state starts empty and nothing
    // will be moved aside.
    if (::stat(path.c_str(), &st) == 0) {
      auto text = storage::read_if_readable(path);
      auto parsed = text ? parse_file(*text) : std::nullopt;
      if (parsed)
        loaded = std::move(*parsed);
      else
        unusable = S_ISREG(st.st_mode) || text.has_value();
    }
  }
  Hold h;
  if (h.poisoned()) return;
  h.state().file = std::move(loaded);
  h.state().path = std::move(where);
  h.state().unusable_on_disk = unusable;
}

void load(lib::App& app) {
  std::call_once(APP_ONCE, [&] { APP = &app; });
  auto dir = telemetry::data_dir(app);
  // Without a data directory the state keeps its defaults and has no path, so commands work in
  // memory only.
  if (!dir) return;
  load_from(*dir / "legal.json");
}

LegalFile snapshot() {
  Hold h;
  if (h.poisoned()) return {};
  return h.state().file;
}

// Splits on "." and "-" into numbers: "1.1-2" gives 1, 1, 2. An empty piece, as in "1..2", or any
// character other than a digit after an optional leading plus makes the whole version unreadable.
std::optional<std::vector<std::uint64_t>> version_numbers(std::string_view version) {
  std::string_view v = text::trim_unicode(version);
  if (v.empty()) return std::nullopt;
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = v.find_first_of(".-", start);
    std::string_view piece = v.substr(start, end == std::string_view::npos ? v.npos : end - start);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying whether n * 10 + d still fits. With n = 1844674407370955161, d =
      // 5 gives exactly UINT64_MAX and passes, while d = 6 is refused.
      if (n > (UINT64_MAX - d) / 10) return std::nullopt;
      n = n * 10 + d;
    }
    out.push_back(n);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Compares number by number, so "1.10" is newer than "1.9", where a text comparison would say the
// opposite. When the shared numbers are equal the longer version wins: "1.1.0" is newer than
// "1.1".
bool is_newer(std::string_view a, std::string_view b) {
  a = text::trim_unicode(a);
  b = text::trim_unicode(b);
  // An empty candidate is never newer, so a blank version from the server does not trigger a new
  // question.
  if (a.empty() || a == b) return false;
  auto na = version_numbers(a);
  auto nb = version_numbers(b);
  // Different versions that cannot be compared count as newer: the user is asked once too often
  // rather than not at all.
  if (!na || !nb) return true;
  for (std::size_t i = 0; i < na->size() && i < nb->size(); ++i)
    if ((*na)[i] != (*nb)[i]) return (*na)[i] > (*nb)[i];
  return na->size() > nb->size();
}

// Decides whether the user must accept the document, again or for the first time. No acceptance
// means yes. Otherwise the accepted version is compared with EMBEDDED, for the license and the
// offer only, and then with the version the server listed.
bool needs_acceptance(const LegalFile& f, std::string_view doc) {
  auto it = f.accepted.find(std::string(doc));
  if (it == f.accepted.end()) return true;
  const std::string& v = it->second.version;
  // Works without any server answer: an offer accepted at "1.0" is outdated as soon as the
  // application carries "1.1".
  if ((doc == "license" || doc == "offer") && is_newer(EMBEDDED, v)) return true;
  auto cur = f.versions.find(std::string(doc));
  // With no listed version there is nothing to compare against, so the existing acceptance stands.
  if (cur == f.versions.end() || !cur->second) return false;
  return is_newer(*cur->second, v);
}

// Gives the version that a new acceptance is recorded under. For the license and the offer it is
// the server's unless EMBEDDED is newer: a listed "1.0" gives "1.1", a listed "1.2" stays "1.2".
// Other documents take the listed version as it is, and a missing or blank one falls back to
// EMBEDDED.
std::string current_version(const std::map<std::string, std::optional<std::string>>& versions,
                            std::string_view doc) {
  auto it = versions.find(std::string(doc));
  if (it != versions.end() && it->second && !text::trim_unicode(*it->second).empty()) {
    if ((doc == "license" || doc == "offer") && is_newer(EMBEDDED, *it->second))
      return std::string(EMBEDDED);
    return *it->second;
  }
  return std::string(EMBEDDED);
}

std::expected<void, std::string> require_offer() {
  // A poisoned state gives an empty snapshot, so the offer then counts as not accepted and the
  // caller is refused.
  if (needs_acceptance(snapshot(), "offer")) return std::unexpected(std::string("legal:offer"));
  return {};
}

json view_of(const LegalFile& f) {
  json o = json::object();
  o["accepted"] = accepted_json(f.accepted);
  o["models"] = text_map(f.models);
  o["versions"] = versions_json(f.versions);
  o["urls"] = text_map(f.urls);
  o["embedded"] = std::string(EMBEDDED);
  o["pending"] = static_cast<std::uint64_t>(f.queue.size());
  o["needs_license"] = needs_acceptance(f, "license");
  o["needs_offer"] = needs_acceptance(f, "offer");
  auto license = f.accepted.find("license");
  o["license_before"] = license != f.accepted.end();
  // True only for someone who accepted an older license and has not accepted the transitional
  // document; a new user has no license entry and gets false.
  o["needs_transitional"] = license != f.accepted.end() &&
                            is_newer(EMBEDDED, license->second.version) &&
                            !f.accepted.contains("transitional");
  json stale = json::array(), reask = json::array();
  for (std::string_view c : CONSENTS) {
    const std::string id(c);
    // The first test matters because needs_acceptance is also true for a consent that was never
    // given, and such a consent is not stale.
    if (!f.accepted.contains(id) || !needs_acceptance(f, id)) continue;
    stale.push_back(id);
    auto asked = f.asked.find(id);
    auto ver = f.versions.find(id);
    const std::optional<std::string> now =
        ver == f.versions.end() ? std::nullopt : ver->second;
    // Asks once for each version. With a consent accepted at "1.0", a listed "1.1" and asked also
    // "1.1", the consent is stale but not asked about; when the server lists "1.2" it is asked
    // about again.
    if (asked == f.asked.end() || !now || asked->second != *now) reask.push_back(id);
  }
  o["stale"] = std::move(stale);
  o["reask"] = std::move(reask);
  // The page sees true while no choice was made; the stored value stays unset.
  o["crash_anon"] = f.crash_anon.value_or(true);
  return o;
}

void set_consent_hook(std::function<void(bool on)> hook) {
  std::lock_guard lk(HOOKS_MU);
  CONSENT_HOOK = std::move(hook);
}

void set_model_known(std::function<bool(const std::string& id)> known) {
  std::lock_guard lk(HOOKS_MU);
  MODEL_KNOWN = std::move(known);
}

std::string now_text() { return timefmt::rfc3339_utc(std::chrono::system_clock::now()); }

json legal_state() { return view_of(snapshot()); }

std::expected<std::string, std::string> notices_path(lib::App&) {
  std::error_code ec;
  // Found through the running executable, so the working directory does not matter.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(storage::os_error(ec.value()));
  const fs::path path = exe.parent_path() / "THIRD-PARTY-NOTICES.txt";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(
        std::string("Файл сведений о сторонних компонентах не найден рядом с приложением"));
  return text::to_valid_utf8(path.native());
}

// Records an acceptance in three steps under one Hold: the entry in accepted, a queue entry for
// the server, and the save. The hook and the delivery follow once the lock is free, because both
// may need it.
std::expected<json, std::string> legal_accept(std::string doc, std::string text, std::string lang,
                                              std::optional<std::string> email) {
  if (!known_doc(doc)) return std::unexpected("неизвестный документ: " + doc);
  const std::string at = now_text();
  {
    Hold h;
    if (!h.poisoned()) {
      LegalFile& f = h.state().file;
      const std::string version = current_version(f.versions, doc);
      sha256::Hasher hasher;
      sha256::update(hasher, std::string_view(text));
      // Digest of the text the caller passed in, stored in the acceptance and in the queue entry,
      // so both name the same wording.
      const std::string digest = sha256::hex(sha256::finish(hasher));
      f.accepted[doc] = Acceptance{version, digest, lang, at};
      // Filled by position: the values must follow the order in which Pending declares its fields.
      Pending p{"accept", doc, version, digest, lang, std::string(lib::APP_VERSION), at, ""};
      // The address is kept for the mailing consent only; for other documents it is dropped here.
      if (doc == "consent_mailing" && email) p.email = std::string(text::trim_unicode(*email));
      append(f.queue, std::move(p));
      // Forgets the earlier answer to the renewed question, so a later version starts afresh in
      // view_of.
      f.asked.erase(doc);
      save(h.state());
    }
  }
  if (doc == "consent_telemetry") notify_consent(true);
  spawn_send();
  return view_of(snapshot());
}

std::expected<json, std::string> legal_revoke(std::string doc, std::string lang) {
  if (!known_doc(doc)) return std::unexpected("неизвестный документ: " + doc);
  const std::string at = now_text();
  {
    Hold h;
    if (!h.poisoned()) {
      revoke_locked(h.state(), doc, lang, at);
      save(h.state());
    }
  }
  if (doc == "consent_telemetry") notify_consent(false);
  spawn_send();
  return view_of(snapshot());
}

// Closes a round of renewed consent questions. Each listed consent is marked as asked at the
// server's current version, and one that is still outdated is revoked. An acceptance given in the
// round has to be recorded through legal_accept first: it then carries the current version and
// survives, while a consent left at "1.0" against a listed "1.1" is withdrawn.
json legal_reask_done(std::vector<std::string> docs, std::string lang) {
  const std::string at = now_text();
  {
    Hold h;
    if (!h.poisoned()) {
      LegalFile& f = h.state().file;
      for (const std::string& id : docs) {
        // Other ids are skipped, so this command cannot revoke the license or the offer.
        if (std::find(CONSENTS.begin(), CONSENTS.end(), id) == CONSENTS.end()) continue;
        auto ver = f.versions.find(id);
        f.asked[id] = ver != f.versions.end() && ver->second ? *ver->second : std::string();
        if (f.accepted.contains(id) && needs_acceptance(f, id)) revoke_locked(h.state(), id, lang, at);
      }
      save(h.state());
    }
  }
  spawn_send();
  return view_of(snapshot());
}

json legal_set_crash_anon(bool on) {
  {
    Hold h;
    if (!h.poisoned()) {
      h.state().file.crash_anon = on;
      // Saving also hands the new choice to telemetry, which needs no separate call.
      save(h.state());
    }
  }
  return view_of(snapshot());
}

json legal_ack_models(std::vector<std::string> ids) {
  const std::string at = now_text();
  std::function<bool(const std::string&)> known;
  {
    std::lock_guard lk(HOOKS_MU);
    // Copied first, so HOOKS_MU is free before the state is locked. The copy is then called with
    // the state locked, so it must not call anything here that takes a Hold.
    known = MODEL_KNOWN;
  }
  {
    Hold h;
    if (!h.poisoned()) {
      // Ids the catalogue does not know are ignored, and with no hook set none is recorded.
      // Acknowledging a model again replaces its time.
      for (const std::string& id : ids)
        if (known && known(id)) h.state().file.models[id] = at;
      save(h.state());
    }
  }
  return view_of(snapshot());
}

// ---- delivery -------------------------------------------------------------------------------

json accept_body(const Pending& e, const std::string& key) {
  json doc = json::object();
  doc["doc"] = e.doc;
  doc["version"] = e.version;
  json meta = json::object();
  meta["app_version"] = e.app_version;
  const std::string_view email = text::trim_unicode(e.email);
  // The key is left out of meta when the address is blank, which is the case for each acceptance
  // other than the mailing consent.
  if (!email.empty()) meta["email"] = std::string(email);
  meta["lang"] = e.lang;
  meta["ui"] = e.ui_text_sha256;
  json o = json::object();
  o["docs"] = json::array({std::move(doc)});
  o["license_key"] = key;
  o["meta"] = std::move(meta);
  o["source"] = "app";
  return o;
}

namespace {

// Sends only the document and the key; the entry's version, language and time stay in the local
// queue.
json revoke_body(const Pending& e, const std::string& key) {
  json o = json::object();
  o["doc"] = e.doc;
  o["license_key"] = key;
  return o;
}

constexpr std::chrono::seconds REQUEST_TIMEOUT{15};

// Shared by the deliveries and the version query. The callback builds the request for the base
// address it is given and copies method, path and body instead of moving them, so it can be called
// again for another address.
std::expected<llm::Response, std::string> send(std::string_view label, std::string method,
                                               std::string path, std::optional<json> body) {
  return net::send_to_server(
      label,
      [&](const std::string& base, const llm::Client&) -> std::expected<llm::Request, std::string> {
        llm::Request r;
        r.method = method;
        r.url = base + path;
        r.timeout = REQUEST_TIMEOUT;
        // The body carries the key: it goes to the server's host only.
        r.same_host_redirects = true;
        if (body) {
          r.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
          r.headers.push_back("content-type: application/json");
        }
        return r;
      });
}

std::size_t queue_length() {
  Hold h;
  return h.poisoned() ? 0 : h.state().file.queue.size();
}

// Set by every pass asked for; the running pass clears it before it copies the queue and looks at
// it once more when it ends. An entry queued while a pass runs is then sent by a further turn of
// that pass, not left waiting for the user's next action.
std::atomic<bool> ASKED_AGAIN{false};

// One delivery over a copy of the queue; the count still waiting. FLUSHING is up on entry and is
// cleared here.
std::uint64_t deliver_once(const std::string& key) {
  // Works on a copy so that the user can accept or revoke while requests, each with a timeout of
  // 15 seconds, are under way.
  std::vector<Pending> copy;
  {
    Hold h;
    if (!h.poisoned()) copy = h.state().file.queue;
  }
  // With nothing to send, the flag still has to come down, or each later pass would be turned
  // away.
  if (copy.empty()) {
    FLUSHING.store(false);
    return 0;
  }
  std::vector<Pending> delivered;
  for (const Pending& e : copy) {
    const bool revoke = e.action == "revoke";
    auto answer = revoke ? send("отзыв согласия", "POST", "/v1/legal/revoke", revoke_body(e, key))
                         : send("принятие документа", "POST", "/v1/legal/accept",
                                accept_body(e, key));
    // Only a 2xx status counts as delivered. Other entries stay queued for a later pass, and a
    // failure does not stop the entries after it.
    if (answer && answer->status >= 200 && answer->status <= 299) delivered.push_back(e);
  }
  std::uint64_t count = 0;
  {
    Hold h;
    if (!h.poisoned()) {
      LegalFile& f = h.state().file;
      // Matched by their whole content, not by position: meanwhile the queue may have grown, lost
      // its oldest entries or been changed by a revocation.
      std::erase_if(f.queue, [&](const Pending& p) {
        return std::find(delivered.begin(), delivered.end(), p) != delivered.end();
      });
      // Follows the sending order, so an acceptance and then a revocation of one document leave no
      // mark. An acceptance revoked while it was being sent is still marked, and its own revoke
      // entry stays in the queue.
      for (const Pending& e : delivered) {
        if (e.action == "accept")
          f.delivered[e.doc] = e.at;
        else
          f.delivered.erase(e.doc);
      }
      save(h.state());
      count = f.queue.size();
    }
    // Cleared within the same hold that removed the delivered entries.
    FLUSHING.store(false);
  }
  json docs = json::array();
  for (const Pending& e : delivered)
    if (e.action == "accept") docs.push_back(e.doc);
  // Sent after the lock is released and only for acceptances; a pass that delivered only
  // revocations stays silent.
  if (!docs.empty() && APP) APP->shell().emit("legal-sent", json{{"docs", std::move(docs)}});
  return count;
}

}  // namespace

std::uint64_t send_pending() {
  const std::string key = keystore::account_key();
  // Without an account key nothing is sent, and the entries wait until a later call finds one.
  if (text::trim_unicode(key).empty()) return queue_length();
  // Noted before the swap: a pass that is turned away has always left its note where the running
  // pass will see it.
  ASKED_AGAIN.store(true);
  // The flag goes up before the copy, so a revocation meeting an acceptance this pass copied
  // always queues its own entry.
  if (FLUSHING.exchange(true)) return queue_length();
  for (;;) {
    // Must come before deliver_once copies the queue. Cleared after the copy, it could wipe the
    // note for an entry that the copy does not contain.
    ASKED_AGAIN.store(false);
    const std::uint64_t count = deliver_once(key);
    // A pass asked for meanwhile either saw the flag down and runs itself, or left its note.
    if (!ASKED_AGAIN.load() || FLUSHING.exchange(true)) return count;
  }
}

void spawn_send() {
  rt::spawn_blocking([] { send_pending(); });
}

std::uint64_t legal_flush() { return send_pending(); }

ParsedVersions parse_versions(const json& answer) {
  ParsedVersions out;
  if (!answer.is_object()) return out;
  auto docs = answer.find("documents");
  if (docs == answer.end() || !docs->is_object()) return out;
  for (const auto& [id, v] : docs->items()) {
    std::optional<std::string> version;
    if (v.is_object()) {
      if (auto it = v.find("version"); it != v.end() && it->is_string()) {
        std::string_view t = text::trim_unicode(it->get_ref<const std::string&>());
        if (!t.empty()) version = std::string(t);
      }
      if (auto it = v.find("url"); it != v.end() && it->is_string())
        out.urls[id] = it->get<std::string>();
    }
    out.versions[id] = std::move(version);
  }
  return out;
}

std::expected<json, std::string> legal_versions() {
  auto answer = send("редакции документов", "GET", "/legal/versions.json", std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  // The error text tells the cases apart: "http:404" for a refused request, "net:parse" for a body
  // that is not strict JSON, and classify's text when reading the body failed under a good status.
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected("http:" + std::to_string(answer->status));
  if (answer->body_error) return std::unexpected(net::classify(llm::Failure{*answer->body_error}));
  auto value = jsonx::parse_strict(answer->body);
  if (!value) return std::unexpected(std::string("net:parse"));
  ParsedVersions parsed = parse_versions(*value);
  const std::string at = now_text();
  {
    Hold h;
    if (!h.poisoned()) {
      // Replaces the maps instead of merging them: a document absent from the answer loses its
      // listed version, and needs_acceptance then has only EMBEDDED to go by, for the license and
      // the offer.
      h.state().file.versions = std::move(parsed.versions);
      h.state().file.urls = std::move(parsed.urls);
      h.state().file.versions_at = at;
      // Also passes the newly listed consent version on to telemetry.
      save(h.state());
    }
  }
  return view_of(snapshot());
}

}  // namespace legal
