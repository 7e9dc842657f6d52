/*
 * Passes the page's thread commands to the service and keeps the drafts on this machine. Each
 * thread command makes one post and turns its result into the page's reply or refusal; close and
 * reopen first have to pass guard_receiver. The draft commands work on drafts.json in the engine
 * folder and are refused while there is no engine environment.
 */
#include "src/review/threads.h"

#include <charconv>
#include <utility>

#include "src/core/text.h"
#include "src/diag/actionlog.h"
#include "src/review/api.h"
#include "src/review/jobs.h"
#include "src/review/links.h"

namespace fb {

using api::answer;
using api::reject;

namespace {

// Reads a draft's key as a signed decimal, used only to order the keys: "42" and "+42" give 42,
// "-7" gives -7. The plus is cut off because from_chars does not accept one. An empty key, any
// other character or a number beyond 64 bits gives 0, so such keys sort below every positive id.
std::int64_t key_number(std::string_view key) {
  std::string_view digits = key;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  std::string whole = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
  return ec == std::errc() && end == whole.data() + whole.size() ? value : 0;
}

}  // namespace

std::expected<json, json> fb_thread_seen(std::int64_t thread_id, std::int64_t upto) {
  auto reply = post(api::THREAD_SEEN, thread_id, json{{"upto", upto}});
  if (!reply) return reject(reply.error());
  // The local mark is made only once the post has succeeded. Without an environment it is skipped,
  // and the page still gets the service's reply.
  if (EngineEnv* env = ENV.get()) engine::mark_seen(FbDirs::current(env->dir), thread_id, upto);
  actionlog::note("review", "net", "fb.thread.seen");
  return std::move(*reply);
}

std::expected<json, json> fb_thread_read(std::int64_t thread_id, std::int64_t upto) {
  return answer(post(api::THREAD_READ, thread_id, json{{"upto", upto}}));
}

std::expected<json, json> fb_thread_close(std::int64_t thread_id) {
  if (auto ok = guard_receiver(thread_id); !ok) return reject(ok.error());
  return answer(post(api::THREAD_CLOSE, thread_id, std::nullopt));
}

std::expected<json, json> fb_thread_reopen(std::int64_t thread_id) {
  if (auto ok = guard_receiver(thread_id); !ok) return reject(ok.error());
  return answer(post(api::THREAD_REOPEN, thread_id, std::nullopt));
}

std::expected<json, json> fb_version_withdraw(std::int64_t version_id) {
  return answer(post(api::VERSION_WITHDRAW, version_id, std::nullopt));
}

void store::put_draft(Drafts& drafts, std::int64_t thread_id, const std::string& text) {
  const std::string key = std::to_string(thread_id);
  if (text::trim_unicode(text).empty())
    drafts.erase(key);
  else
    drafts[key] = std::string(text::first_chars(text, DRAFT_CHARS));
  // With ids 1 to 500 stored, saving 501 drops 1. The draft just stored goes too when its own id
  // is the smallest. The loop also shortens a file that was already longer than the limit.
  while (drafts.size() > DRAFTS_KEPT) {
    // Byte order of the map keeps the first of equally small keys.
    auto smallest = drafts.begin();
    for (auto it = drafts.begin(); it != drafts.end(); ++it)
      if (key_number(it->first) < key_number(smallest->first)) smallest = it;
    drafts.erase(smallest);
  }
}

std::expected<json, json> fb_drafts() {
  EngineEnv* env = ENV.get();
  if (!env) return reject(env_missing());
  json out = json::object();
  for (auto& [key, text] : store::load_drafts_in(env->dir)) out[key] = std::move(text);
  return out;
}

std::expected<json, json> fb_draft_save(std::int64_t thread_id, std::string text) {
  EngineEnv* env = ENV.get();
  if (!env) return reject(env_missing());
  // Load, change and save under the engine lock: two saves at once both keep their drafts.
  auto hold = engine::lock();
  store::Drafts drafts = store::load_drafts_in(env->dir);
  store::put_draft(drafts, thread_id, text);
  if (!store::save_drafts_in(env->dir, drafts)) {
    FbError e;
    e.code = "disk:io";
    return reject(e);
  }
  return json{{"ok", true}};
}

}  // namespace fb
