/*
 * Builds the constant table that ties the names of the review commands to the functions serving
 * them. Each row joins a function in namespace fb, the names and types of its arguments, and the
 * command name as text. The functions are template arguments, so a renamed or removed one stops
 * the build. The names in quotes are plain text that the compiler does not compare with anything:
 * changing one still builds, but callers must then send the new name.
 */
#pragma once
// The review wing's page commands: thread messages, the account, the inbox, links, threads,
// sending a version and drafts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "src/core/dispatch.h"
#include "src/review/account.h"
#include "src/review/links.h"
#include "src/review/messages.h"
#include "src/review/sendver.h"
#include "src/review/threads.h"

namespace lib::rows {

// std::to_array takes the count from the list, so a row can be added without a number to change,
// and `inline` gives all sources that include the header one shared table. Each command name
// repeats the name of its function, so the two should be changed together. A row without keys,
// such as fb_inbox, names no arguments. fb_send_version names a single JSON value, "req", so the
// row says nothing about the fields inside it.
inline constexpr auto REVIEW = std::to_array<Row>({
    blocking_row<&fb::fb_message_send, key<std::int64_t, "threadId">, key<S, "text">,
                 key<std::optional<std::int64_t>, "versionId">, key<std::optional<json>, "anchor">>(
        "fb_message_send"),
    blocking_row<&fb::fb_messages, key<std::int64_t, "threadId">,
                 key<std::optional<std::int64_t>, "after">,
                 key<std::optional<std::int64_t>, "changesSince">>("fb_messages"),
    blocking_row<&fb::fb_message_react, key<std::int64_t, "messageId">,
                 key<std::optional<S>, "emoji">>("fb_message_react"),
    blocking_row<&fb::fb_message_delete, key<std::int64_t, "messageId">>("fb_message_delete"),
    blocking_row<&fb::fb_activate>("fb_activate"),
    blocking_row<&fb::fb_me_save, key<std::optional<S>, "name">,
                 key<std::optional<bool>, "requestsEnabled">>("fb_me_save"),
    blocking_row<&fb::fb_me_delete>("fb_me_delete"),
    blocking_row<&fb::fb_rotate_code>("fb_rotate_code"),
    blocking_row<&fb::fb_inbox>("fb_inbox"),
    blocking_row<&fb::fb_links>("fb_links"),
    blocking_row<&fb::fb_link_request, key<S, "code">, key<bool, "shareEmail">,
                 key<std::optional<S>, "email">>("fb_link_request"),
    blocking_row<&fb::fb_link_preapprove, key<S, "code">, key<std::optional<S>, "label">,
                 key<std::optional<S>, "until">>("fb_link_preapprove"),
    blocking_row<&fb::fb_link_decide, key<std::int64_t, "linkId">, key<bool, "allow">,
                 key<std::optional<S>, "until">, key<std::optional<S>, "label">>("fb_link_decide"),
    blocking_row<&fb::fb_link_until, key<std::int64_t, "linkId">, key<std::optional<S>, "until">,
                 key<std::optional<S>, "label">>("fb_link_until"),
    blocking_row<&fb::fb_link_ask_extend, key<std::int64_t, "linkId">>("fb_link_ask_extend"),
    blocking_row<&fb::fb_link_alias, key<std::int64_t, "linkId">, key<std::optional<S>, "alias">>(
        "fb_link_alias"),
    blocking_row<&fb::fb_link_remove, key<std::int64_t, "linkId">>("fb_link_remove"),
    blocking_row<&fb::fb_thread_seen, key<std::int64_t, "threadId">, key<std::int64_t, "upto">>(
        "fb_thread_seen"),
    blocking_row<&fb::fb_thread_read, key<std::int64_t, "threadId">, key<std::int64_t, "upto">>(
        "fb_thread_read"),
    blocking_row<&fb::fb_thread_close, key<std::int64_t, "threadId">>("fb_thread_close"),
    blocking_row<&fb::fb_thread_reopen, key<std::int64_t, "threadId">>("fb_thread_reopen"),
    blocking_row<&fb::fb_version_withdraw, key<std::int64_t, "versionId">>("fb_version_withdraw"),
    blocking_row<&fb::fb_send_version, key<json, "req">>("fb_send_version"),
    blocking_row<&fb::fb_drafts>("fb_drafts"),
    blocking_row<&fb::fb_draft_save, key<std::int64_t, "threadId">, key<S, "text">>(
        "fb_draft_save"),
});

}  // namespace lib::rows
