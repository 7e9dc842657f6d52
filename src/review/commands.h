#pragma once
// The review wing's page commands: thread messages and the user's own account.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "src/core/dispatch.h"
#include "src/review/account.h"
#include "src/review/messages.h"

namespace lib::rows {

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
});

}  // namespace lib::rows
