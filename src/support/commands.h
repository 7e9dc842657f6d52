/*
 * Builds the compile-time tables that tie command names to the handlers of the legal, update,
 * support, account and supfiles namespaces. A row takes its handler as a template argument, beside
 * the body keys and their types, so a renamed or removed handler stops the build here. The quoted
 * command names and key names are plain text the compiler cannot compare with the page's own
 * spelling, so a change to one has to be made on both sides. The blocks are separate constants,
 * put together at the end into the one table for the whole wing.
 */
#pragma once
// The support wing's page commands. Each part keeps its rows in its own block.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/core/dispatch.h"
#include "src/support/account.h"
#include "src/support/legal.h"
#include "src/support/update.h"
#include "src/support/supfiles.h"
#include "src/support/support.h"

namespace lib::rows {

// Telemetry and crash-report senders.
inline constexpr std::array<Row, 0> SUPPORT_TELEMETRY{};

// Terms: the legal state, acceptances and revocations, their delivery.
inline constexpr auto SUPPORT_LEGAL = std::to_array<Row>({
    sync_row<&legal::legal_state>("legal_state"),
    blocking_row<&legal::notices_path, app_handle>("notices_path"),
    blocking_row<&legal::legal_accept, key<S, "doc">, key<S, "text">, key<S, "lang">,
                 key<std::optional<S>, "email">>("legal_accept"),
    blocking_row<&legal::legal_revoke, key<S, "doc">, key<S, "lang">>("legal_revoke"),
    blocking_row<&legal::legal_reask_done, key<std::vector<S>, "docs">, key<S, "lang">>(
        "legal_reask_done"),
    blocking_row<&legal::legal_set_crash_anon, key<bool, "on">>("legal_set_crash_anon"),
    blocking_row<&legal::legal_ack_models, key<std::vector<S>, "ids">>("legal_ack_models"),
    blocking_row<&legal::legal_flush>("legal_flush"),
    blocking_row<&legal::legal_versions>("legal_versions"),
});

// Updates: the offer, the announced check and the release notes.
inline constexpr auto SUPPORT_UPDATE = std::to_array<Row>({
    blocking_row<&update::update_offer, key<S, "current">>("update_offer"),
    blocking_row<&update::update_check, key<S, "current">>("update_check"),
    blocking_row<&update::release_notes, key<S, "from">, key<S, "to">>("release_notes"),
});

// Support tickets, the inbox, message actions and attachments.
inline constexpr auto SUPPORT_TICKETS = std::to_array<Row>({
    blocking_row<&support::support_send, key<S, "kind">, key<S, "text">,
                 key<std::optional<S>, "email">,
                 key<std::optional<std::vector<support::Attach>>, "attachments">,
                 key<std::optional<json>, "diag">, key<std::optional<S>, "retryKey">>(
        "support_send"),
    blocking_row<&support::support_reply, key<std::int64_t, "ticketId">, key<S, "text">,
                 key<std::optional<std::vector<support::Attach>>, "attachments">,
                 key<std::optional<json>, "diag">, key<std::optional<S>, "retryKey">>(
        "support_reply"),
    blocking_row<&support::support_inbox>("support_inbox"),
    blocking_row<&support::account_email_delete>("account_email_delete"),
    blocking_row<&account::account_key_state>("account_key_state"),
    blocking_row<&account::account_key_set, key<S, "key">>("account_key_set"),
    blocking_row<&account::account_key_clear>("account_key_clear"),
    blocking_row<&support::support_delete, key<std::int64_t, "messageId">>("support_delete"),
    blocking_row<&support::support_react, key<std::int64_t, "messageId">,
                 key<std::optional<S>, "emoji">>("support_react"),
    blocking_row<&support::support_close, key<std::int64_t, "ticketId">>("support_close"),
    blocking_row<&supfiles::support_file_preview, key<S, "id">, key<S, "mime">,
                 key<bool, "inlineSafe">>("support_file_preview"),
    async_row<&supfiles::support_file_save, responder, raw_request, app_handle, state<Aborts>,
              key<S, "id">, key<S, "name">>("support_file_save"),
});

// A new block has to be named here as well, or its rows stay out of this table; a row added to a
// block already listed needs no further step, since std::to_array takes the length from the list.
// The four blocks bring 0 + 9 + 3 + 12 = 24 rows. The empty one spells out its type and size
// because std::to_array cannot be given an empty list; with a first row it can take the same form
// as the others.
inline constexpr auto SUPPORT =
    join_rows(SUPPORT_TELEMETRY, SUPPORT_LEGAL, SUPPORT_UPDATE, SUPPORT_TICKETS);

}  // namespace lib::rows
