#pragma once
// Thread messages: the message job that posts a queued message (every send of a job under the
// same idempotency key), and the page's commands to write, read, react to and delete messages.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "src/review/engine.h"

namespace fb {

namespace engine {

// Posts the queued message: the server's reply, the job gone, "msg-sent"; a transient failure
// counts on the job; any other marks it stuck with "fb.msg.stuck" and "msg-fail". "not_found"
// when the job is no longer queued.
std::expected<json, FbError> send_message_job(const FbCtx& ctx, const std::string& id);

// Records a failed send on the queued message: `fails` + 1 and the code, or stuck and the code.
// Nothing changes for a job no longer queued.
void mark_msg_failed(const FbDirs& dirs, const std::string& id, const std::string& code,
                     bool stuck);

}  // namespace engine

// The page's commands; a failure rejects with the error's JSON form.
std::expected<json, json> fb_message_send(std::int64_t thread_id, std::string text,
                                          std::optional<std::int64_t> version_id,
                                          std::optional<json> anchor);
std::expected<json, json> fb_messages(std::int64_t thread_id, std::optional<std::int64_t> after,
                                      std::optional<std::int64_t> changes_since);
std::expected<json, json> fb_message_react(std::int64_t message_id,
                                           std::optional<std::string> emoji);
std::expected<json, json> fb_message_delete(std::int64_t message_id);

}  // namespace fb
