/*
 * Runs the account commands as calls to the review service and brings the local state in line with
 * each outcome. Activation and saving read the reply as an account record and pass it to keep_me,
 * which rewrites the cache under the engine lock. Deletion empties the journal and the cache and
 * sets off_at in the prefs; activation and a further deletion are refused while it is set. The
 * service calls here come before the lock is taken, so a slow reply does not hold up others
 * waiting for it.
 */
#include "src/review/account.h"

#include "src/core/text.h"
#include "src/diag/actionlog.h"
#include "src/review/api.h"
#include "src/review/cache.h"
#include "src/review/journal.h"
#include "src/review/prefs.h"

namespace fb {

using api::answer;
using api::reject;

namespace {

FbDirs dirs_of(const std::filesystem::path& root) {
  return FbDirs{root, store::default_files(root)};
}

// A text that is not blank once trimmed, trimmed; none otherwise.
std::optional<std::string> not_blank(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim_unicode(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Keeps the record as the cache's account, under the lock like every other writer of the cache
// (an inbox merge in between is never lost); a failed save is not told. Gives what the cache
// held before.
json keep_me(const std::filesystem::path& root, const Me& me) {
  const FbDirs dirs = dirs_of(root);
  auto hold = engine::lock();
  Cache cache = store::load_cache_in(dirs);
  json before = std::exchange(cache.me, api::write_me(me));
  (void)store::save_cache_in(dirs, cache);
  return before;
}

// Serves the log line of fb_me_delete, where the deletion is already done: a reply that is no
// object, lacks the key or holds no 64-bit integer there counts as 0 instead of failing the
// command.
std::int64_t count_of(const json& reply, const char* key) {
  if (!reply.is_object()) return 0;
  auto it = reply.find(key);
  return it == reply.end() ? 0 : store::as_i64(*it).value_or(0);
}

}  // namespace

std::expected<json, json> fb_activate() {
  EngineEnv* env = ENV.get();
  if (!env) return reject(env_missing());
  if (store::load_prefs_in(dirs_of(env->dir)).off_at) return reject(switched_off());
  env->active.store(true);
  auto api = client();
  if (!api) return reject(api.error());
  auto reply = api->call(api::ME, {});
  std::expected<Me, FbError> me =
      reply ? net::parse_reply(*reply) : std::unexpected(std::move(reply.error()));
  if (!me) {
    // The flag went up before the call, so this one refusal has to lower it again. Any other
    // failure, an unreadable reply included, leaves it up and starts the engine, though the
    // command still reports the error.
    if (me.error().code == "fb_disabled") {
      env->active.store(false);
    } else {
      spawn(*env);
    }
    return reject(me.error());
  }
  // The cache already holds the new record after this call, so the earlier address can only come
  // from the returned value.
  const json cached = keep_me(env->dir, *me);
  std::optional<std::string> email_local;
  if (!me->email || text::trim_unicode(*me->email).empty())
    if (cached.is_object())
      if (auto it = cached.find("email"); it != cached.end()) email_local = not_blank(*it);
  actionlog::note("review", "net", "fb.me.load", "ok=true");
  spawn(*env);
  json out = api::write_me(*me);
  if (email_local) out["email_local"] = *email_local;
  return out;
}

std::expected<json, json> fb_me_save(std::optional<std::string> name,
                                     std::optional<bool> requests_enabled) {
  auto api = client();
  if (!api) return reject(api.error());
  // A setting that was not given stays out of the body instead of being sent as null.
  json body = json::object();
  // Trimming comes before the cut, so leading blanks do not use up the 60 characters. A name of
  // blanks alone is sent as an empty text.
  if (name) body["name"] = std::string(text::first_chars(text::trim_unicode(*name), 60));
  if (requests_enabled) body["requests_enabled"] = *requests_enabled;
  api::Args args;
  args.body = std::move(body);
  auto reply = api->call(api::ME_SAVE, std::move(args));
  std::expected<Me, FbError> me =
      reply ? net::parse_reply(*reply) : std::unexpected(std::move(reply.error()));
  if (!me) return reject(me.error());
  if (EngineEnv* env = ENV.get()) (void)keep_me(env->dir, *me);
  return api::write_me(*me);
}

std::expected<json, json> fb_me_delete() {
  EngineEnv* env = ENV.get();
  if (!env) return reject(env_missing());
  auto ctx = ctx_of(*env);
  if (!ctx) return reject(ctx.error());
  if (store::load_prefs_in(ctx->dirs).off_at) return reject(switched_off());
  auto reply = ctx->api.call(api::ME_DELETE, {});
  // Nothing local goes before the service has confirmed the deletion.
  if (!reply) return reject(reply.error());
  {
    auto hold = engine::lock();
    // Read before the empty journal is written over it, since the log line needs the count: 2
    // uploads, 1 download and 3 messages give dropped=6.
    const Journal journal = store::load_journal_in(ctx->dirs);
    const std::size_t dropped = journal.ups.size() + journal.dls.size() + journal.msgs.size();
    Journal empty;
    empty.v = 0;
    (void)store::save_journal_in(ctx->dirs, empty);
    (void)store::save_cache_in(ctx->dirs, Cache{});
    // Loaded afresh under the lock, so that setting off_at does not write back an older copy of
    // the other prefs.
    Prefs prefs = store::load_prefs_in(ctx->dirs);
    prefs.off_at = engine::now();
    (void)store::save_prefs_in(ctx->dirs, prefs);
    actionlog::note("review", "net", "fb.me.delete",
                    "deleted=" + std::to_string(count_of(*reply, "threads_deleted")) +
                        " kept=" + std::to_string(count_of(*reply, "threads_kept_by_peer")) +
                        " dropped=" + std::to_string(dropped),
                    true);
  }
  ctx->event("off", json{{"off", true}});
  env->active.store(false);
  // A running engine finds nothing to do now and ends at once instead of after its wait.
  if (env->running.load()) env->wake.signal();
  return std::move(*reply);
}

// The reply is handed on as received, without being read as an account record, and the cached
// account is not touched here.
std::expected<json, json> fb_rotate_code() {
  auto api = client();
  if (!api) return reject(api.error());
  auto reply = api->call(api::ME_ROTATE_CODE, {});
  if (!reply) return reject(reply.error());
  return std::move(*reply);
}

}  // namespace fb
