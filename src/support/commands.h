#pragma once
// The support wing's page commands. Each part keeps its rows in its own block.

#include <array>

#include "src/core/dispatch.h"
#include "src/support/legal.h"
#include "src/support/update.h"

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

inline constexpr auto SUPPORT = join_rows(SUPPORT_TELEMETRY, SUPPORT_LEGAL, SUPPORT_UPDATE);

}  // namespace lib::rows
