/*
 * Serves the page's link commands by building a JSON body, sending it and turning the reply or the
 * error into the page's form, and keeps a cached copy of the server's links. A refresh fetches
 * without the lock, then compares the reply with the stored links and replaces them under one
 * hold, so it reports only what the stored copy lacked. The comparison uses small readers that
 * treat a missing or wrongly typed field as absent. An extension ask also leaves its time, or the
 * time for a retry, in the cache.
 */
#include "src/review/links.h"

#include <utility>

#include "src/core/text.h"
#include "src/diag/actionlog.h"
#include "src/review/api.h"
#include "src/review/cache.h"
#include "src/review/codec.h"
#include "src/review/inbox.h"

namespace fb {

using api::answer;
using api::reject;

namespace {

// Accepts any JSON value, so server replies and error data can be read without checking their
// shape first.
std::optional<std::int64_t> int_in(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  return it == object.end() ? std::nullopt : store::as_i64(*it);
}

// The accept_from elements with an integer link_id, in order.
std::vector<const json*> accepts(const json& links) {
  // The pointers lead into `links`, so the argument must outlive the result and stay unchanged
  // while it is used.
  std::vector<const json*> out;
  if (!links.is_object()) return out;
  auto list = links.find("accept_from");
  if (list == links.end() || !list->is_array()) return out;
  for (const json& e : *list)
    if (int_in(e, "link_id")) out.push_back(&e);
  return out;
}

bool pending(const json& e) {
  auto it = e.find("status");
  return it != e.end() && it->is_string() && it->get_ref<const std::string&>() == "pending";
}

std::optional<std::int64_t> asked_at(const json& e) {
  const auto at = int_in(e, "extend_asked_at");
  // A time of 0 or below reads as no ask, the same as a missing one.
  return at && *at > 0 ? at : std::nullopt;
}

// Takes only elements that came from accepts, which is why link_id is dereferenced without a test.
// A missing name becomes null.
json item(const json& e) {
  auto name = e.find("name");
  return json{{"link_id", *int_in(e, "link_id")}, {"name", name == e.end() ? json() : *name}};
}

// Trimmed, or none when not given or blank.
std::optional<std::string> given(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = text::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Blank or missing text becomes UntilArg::clear(), unlike a blank label, which the commands leave
// out of the body.
UntilArg until_of(const std::optional<std::string>& text) {
  const auto value = given(text);
  return value ? UntilArg::set(*value) : UntilArg::clear();
}

}  // namespace

// Commands that name no existing link pass 0 as the id. When no client can be had, its error is
// returned and nothing is sent.
std::expected<json, FbError> post(const api::Endpoint& endpoint, std::int64_t id,
                                  std::optional<json> body) {
  auto api = client();
  if (!api) return std::unexpected(api.error());
  api::Args args;
  args.id = id;
  args.body = std::move(body);
  return api->call(endpoint, std::move(args));
}

// If 4 and 5 were pending before, and now 5 and 6 are pending while 4 is decided, only 6 is new.
// With no list stored yet, each pending request counts as new.
std::vector<json> new_requests(const json& previous, const json& links) {
  std::vector<std::int64_t> old;
  for (const json* e : accepts(previous))
    if (pending(*e)) old.push_back(*int_in(*e, "link_id"));
  std::vector<json> out;
  for (const json* e : accepts(links))
    if (pending(*e) && std::find(old.begin(), old.end(), *int_in(*e, "link_id")) == old.end())
      out.push_back(item(*e));
  return out;
}

std::vector<json> new_extend_asks(const json& previous, const json& links) {
  // Link and time are compared together, so a repeated ask counts again: link 7 asked at 100
  // before and at 250 now is new, while 7 still at 100 is not.
  std::vector<std::pair<std::int64_t, std::int64_t>> old;
  for (const json* e : accepts(previous))
    if (const auto at = asked_at(*e)) old.emplace_back(*int_in(*e, "link_id"), *at);
  std::vector<json> out;
  for (const json* e : accepts(links)) {
    const auto at = asked_at(*e);
    if (!at) continue;
    const std::pair pair{*int_in(*e, "link_id"), *at};
    if (std::find(old.begin(), old.end(), pair) == old.end()) out.push_back(item(*e));
  }
  return out;
}

std::expected<json, FbError> refresh_links(const FbCtx& ctx) {
  // Fetched before the lock is taken, so a slow server does not hold up others who need the lock.
  // On failure the cache stays as it was and no event is sent.
  auto reply = ctx.api.call(api::LINKS, {});
  if (!reply) return reply;
  std::vector<json> requests, asks;
  {
    auto hold = engine::lock();
    Cache cache = store::load_cache_in(ctx.dirs);
    // Both comparisons must come before cache.links is replaced; after that the two sides would be
    // equal and nothing would be new.
    requests = new_requests(cache.links, *reply);
    asks = new_extend_asks(cache.links, *reply);
    // Copied, because the event and the return value still need the reply.
    cache.links = *reply;
    (void)store::save_cache_in(ctx.dirs, cache);
  }
  if (!requests.empty())
    actionlog::note("review", "net", "fb.link.request", "new=" + std::to_string(requests.size()));
  if (!asks.empty())
    actionlog::note("review", "net", "fb.link.extend_ask", "new=" + std::to_string(asks.size()));
  json r = json::array(), a = json::array();
  for (json& e : requests) r.push_back(std::move(e));
  for (json& e : asks) a.push_back(std::move(e));
  ctx.event(
      "links",
      json{{"links", *reply}, {"new_requests", std::move(r)}, {"new_extend_asks", std::move(a)}});
  return reply;
}

// Only a cached thread can be refused: without an environment, or for a thread the cache does not
// hold, the call passes. A cached thread whose direction is missing or is not a string is refused
// as well.
std::expected<void, FbError> guard_receiver(std::int64_t thread_id) {
  EngineEnv* env = ENV.get();
  if (!env) return {};
  const Cache cache = store::load_cache_in(FbDirs::current(env->dir));
  auto thread = cache.threads.find(std::to_string(thread_id));
  if (thread == cache.threads.end()) return {};
  const json& t = thread->second;
  if (t.is_object())
    if (auto d = t.find("direction");
        d != t.end() && d->is_string() && d->get_ref<const std::string&>() == "in")
      return {};
  FbError e;
  e.code = "not_receiver";
  e.http = 409;
  return std::unexpected(std::move(e));
}

std::expected<json, json> fb_inbox() {
  EngineEnv* env = ENV.get();
  if (!env) return reject(env_missing());
  auto ctx = ctx_of(*env);
  if (!ctx) return reject(ctx.error());
  auto polled = engine::poll_inbox(*ctx);
  if (!polled) return reject(polled.error());
  // Reached only after a successful poll, in the same order as the loop's own inbox round.
  engine::note_expired_from_cache(ctx->dirs);
  // Starts the background loop, or leaves it a wake-up when it is already running.
  spawn(*env);
  return std::move(*polled);
}

std::expected<json, json> fb_links() {
  EngineEnv* env = ENV.get();
  if (!env) return reject(env_missing());
  auto ctx = ctx_of(*env);
  if (!ctx) return reject(ctx.error());
  // The page receives these links twice, as this answer and in the "links" event that the refresh
  // sends.
  return answer(refresh_links(*ctx));
}

std::expected<json, json> fb_link_request(std::string code, bool share_email,
                                          std::optional<std::string> email) {
  // The view points into the `email` parameter, which lives until this function returns.
  return answer(
      post(api::LINK_REQUEST, 0,
           api::link_request_body(text::trim_unicode(code), share_email,
                                  email ? std::optional<std::string_view>(*email) : std::nullopt)));
}

std::expected<json, json> fb_link_preapprove(std::string code, std::optional<std::string> label,
                                             std::optional<std::string> until) {
  json body{{"code", std::string(text::trim_unicode(code))}};
  if (auto l = given(label)) body["label"] = *l;
  until_of(until).put(body);
  return answer(post(api::LINK_PREAPPROVE, 0, std::move(body)));
}

std::expected<json, json> fb_link_decide(std::int64_t link_id, bool allow,
                                         std::optional<std::string> until,
                                         std::optional<std::string> label) {
  json body{{"allow", allow}};
  // A refusal carries only "allow": false; an `until` or label given with it is ignored.
  if (allow) {
    until_of(until).put(body);
    if (auto l = given(label)) body["label"] = *l;
  }
  return answer(post(api::LINK_DECIDE, link_id, std::move(body)));
}

std::expected<json, json> fb_link_until(std::int64_t link_id, std::optional<std::string> until,
                                        std::optional<std::string> label) {
  // Started as an object because a default json value is null, not {}.
  json body = json::object();
  until_of(until).put(body);
  if (auto l = given(label)) body["label"] = *l;
  return answer(post(api::LINK_UNTIL, link_id, std::move(body)));
}

std::expected<json, json> fb_link_alias(std::int64_t link_id, std::optional<std::string> alias) {
  // A blank alias goes out as an explicit null instead of a missing key, and a long one is cut to
  // its first 40 characters instead of being refused.
  json body = json::object();
  if (auto a = given(alias))
    body["alias"] = std::string(text::first_chars(*a, 40));
  else
    body["alias"] = nullptr;
  return answer(post(api::LINK_ALIAS, link_id, std::move(body)));
}

std::expected<json, json> fb_link_remove(std::int64_t link_id) {
  return answer(post(api::LINK_REMOVE, link_id, std::nullopt));
}

std::expected<json, json> fb_link_ask_extend(std::int64_t link_id) {
  EngineEnv* env = ENV.get();
  if (!env) return reject(env_missing());
  // Without a client nothing is sent, so nothing is patched or noted.
  auto api = client();
  if (!api) return reject(api.error());
  api::Args args;
  args.id = link_id;
  auto reply = api->call(api::LINK_ASK_EXTEND, std::move(args));
  // Stays null until a case below has something to store; is_object() then decides whether the
  // cache is touched at all.
  json patch;
  if (reply) {
    if (auto at = int_in(*reply, "asked_at")) patch = json{{"asked_at", *at}};
  } else if (reply.error().code == "rate_limited") {
    // The wait is relative, so it is stored as a point in time: at 1000 with a retry_after of 60,
    // retry_at becomes 1060.
    if (auto after = int_in(reply.error().data, "retry_after"))
      patch = json{{"retry_at", engine::now() + *after}};
  }
  if (patch.is_object()) {
    // Merged into what is stored at this moment, so another ask's keys survive.
    auto hold = engine::lock();
    const FbDirs dirs = FbDirs::current(env->dir);
    Cache cache = store::load_cache_in(dirs);
    // try_emplace keeps an entry that exists: a stored asked_at of 50 and a new retry_at of 1060
    // end up side by side. An entry that is not an object is left alone.
    auto [entry, fresh] = cache.asks.try_emplace(std::to_string(link_id), json::object());
    if (entry->second.is_object())
      for (auto& [key, value] : patch.items()) entry->second[key] = value;
    (void)store::save_cache_in(dirs, cache);
  }
  // Failed asks are noted too, with the success flag, which must be read before the reply is moved
  // into the answer.
  actionlog::note("review", "net", "fb.link.ask_extend", std::nullopt, reply.has_value());
  return answer(std::move(reply));
}

}  // namespace fb
