/*
 * Posts thread messages through the journal and serves the page's message commands. A new message
 * is first stored as a job and only then posted, so a failed network call leaves something to
 * retry. send_message_job drops the job on success and records a failure through mark_msg_failed;
 * after a transient failure fb_message_send starts the engine thread to try again. Reading,
 * reacting and deleting go straight to the API client and leave no job behind.
 */
#include "src/review/messages.h"

#include "src/diag/actionlog.h"
#include "src/review/api.h"
#include "src/review/jobs.h"
#include "src/review/journal.h"

namespace fb {

using api::answer;
using api::reject;

namespace {

// A message that stays in the journal is answered as a success value with the error inside under
// "err", so the page can tell it from a rejection.
json queued(const std::string& job, const FbError& e) {
  return json{{"queued", true}, {"job", job}, {"err", api::write_error(e)}};
}

}  // namespace

namespace engine {

void mark_msg_failed(const FbDirs& dirs, const std::string& id, const std::string& code,
                     bool stuck) {
  // Held from the load to the save: a change saved by another holder in between would otherwise be
  // overwritten.
  auto hold = lock();
  Journal journal = store::load_journal_in(dirs);
  for (MsgJob& job : journal.msgs) {
    if (job.id != id) continue;
    if (stuck)
      job.stuck = true;
    else
      ++job.fails;
    job.last_err = code;
  }
  // A job gone meanwhile is not made again; the unchanged journal is saved all the same.
  (void)store::save_journal_in(dirs, journal);
}

// Works on its own copy of the job and lets the lock go before the network call, so the journal
// stays reachable during a slow post. The job can therefore disappear meanwhile, which drop_msg
// and mark_msg_failed have to live with.
std::expected<json, FbError> send_message_job(const FbCtx& ctx, const std::string& id) {
  std::optional<MsgJob> job;
  {
    auto hold = lock();
    Journal journal = store::load_journal_in(ctx.dirs);
    for (MsgJob& queued_job : journal.msgs)
      if (queued_job.id == id) {
        // Moving out is fine here: this journal is a local copy that is not saved back.
        job = std::move(queued_job);
        break;
      }
  }
  if (!job) {
    FbError e;
    e.code = "not_found";
    return std::unexpected(std::move(e));
  }
  json body = json{{"text", job->text}};
  // An absent version or anchor is left out of the body, not sent as null.
  if (job->version_id) body["version_id"] = *job->version_id;
  if (!job->anchor.is_null()) body["anchor"] = job->anchor;
  api::Args args;
  args.id = job->thread_id;
  args.body = std::move(body);
  // Built from the stored job alone, so a later retry repeats it: an idem of "k1" gives
  // "k1.message" each time.
  args.idem = job->idem + ".message";
  auto reply = ctx.api.call(api::MESSAGE_POST, std::move(args));
  const std::string thread = "thread=" + std::to_string(job->thread_id);
  if (reply) {
    drop_msg(ctx.dirs, id);
    actionlog::note("review", "net", "fb.msg.sent", thread);
    // A reply without a usable id still counts as sent; the event then carries 0.
    std::int64_t message_id = 0;
    if (reply->is_object())
      if (auto it = reply->find("id"); it != reply->end())
        message_id = store::as_i64(*it).value_or(0);
    ctx.event("msg-sent", json{{"job", id}, {"thread_id", job->thread_id}, {"id", message_id}});
    return reply;
  }
  const FbError& e = reply.error();
  if (api::transient(e)) {
    mark_msg_failed(ctx.dirs, id, e.code, false);
    return reply;
  }
  mark_msg_failed(ctx.dirs, id, e.code, true);
  actionlog::note("review", "net", "fb.msg.stuck", thread);
  ctx.event("msg-fail",
            json{{"job", id}, {"thread_id", job->thread_id}, {"err", api::write_error(e)}});
  return reply;
}

}  // namespace engine

std::expected<json, json> fb_message_send(std::int64_t thread_id, std::string text,
                                          std::optional<std::int64_t> version_id,
                                          std::optional<json> anchor) {
  EngineEnv* env = ENV.get();
  if (!env) return reject(env_missing());
  // An absent anchor is stored as JSON null, which send_message_job later takes as no anchor.
  auto job =
      engine::enqueue_message(env->dir, MsgRequest{thread_id, std::move(text), version_id,
                                                   anchor ? std::move(*anchor) : json(nullptr)});
  if (!job) return reject(job.error());
  auto ctx = ctx_of(*env);
  // The message is queued and leaves once a context can be built: a rejection here would have
  // the user write it again and deliver it twice.
  if (!ctx) {
    spawn(*env);
    return queued(*job, ctx.error());
  }
  // Posted at once on the calling thread; the engine thread is needed only when this attempt fails
  // in a way worth repeating.
  auto sent = engine::send_message_job(*ctx, *job);
  if (sent) {
    // Stays null when the reply has no id, where the "msg-sent" event has 0.
    json id = nullptr;
    if (sent->is_object())
      if (auto it = sent->find("id"); it != sent->end()) id = *it;
    return json{{"id", std::move(id)}, {"job", *job}};
  }
  if (api::transient(sent.error())) {
    spawn(*env);
    return queued(*job, sent.error());
  }
  return reject(sent.error());
}

std::expected<json, json> fb_messages(std::int64_t thread_id, std::optional<std::int64_t> after,
                                      std::optional<std::int64_t> changes_since) {
  auto api = client();
  if (!api) return reject(api.error());
  api::Args args;
  args.id = thread_id;
  // A bound of zero or less is dropped, so `after` = 0 asks the same as no `after`.
  if (after && *after > 0) args.query.emplace_back("after", std::to_string(*after));
  if (changes_since && *changes_since > 0)
    args.query.emplace_back("changes_since", std::to_string(*changes_since));
  return answer(api->call(api::MESSAGES, std::move(args)));
}

std::expected<json, json> fb_message_react(std::int64_t message_id,
                                           std::optional<std::string> emoji) {
  auto api = client();
  if (!api) return reject(api.error());
  api::Args args;
  args.id = message_id;
  // The view points into `emoji`, which lives until the end of this function; no emoji is passed
  // on as nullopt.
  args.body = api::react_body(emoji ? std::optional<std::string_view>(*emoji) : std::nullopt);
  auto reply = api->call(api::MESSAGE_REACT, std::move(args));
  // Noted before the reply is moved into the answer, as the outcome is read from it.
  actionlog::note("review", "net", "fb.msg.react", std::nullopt, reply.has_value());
  return answer(std::move(reply));
}

std::expected<json, json> fb_message_delete(std::int64_t message_id) {
  auto api = client();
  if (!api) return reject(api.error());
  api::Args args;
  args.id = message_id;
  return answer(api->call(api::MESSAGE_DELETE, std::move(args)));
}

}  // namespace fb
