#pragma once
// The support wing's page commands. Each part keeps its rows in its own block.

#include <array>

#include "src/core/dispatch.h"

namespace lib::rows {

// Telemetry and crash-report senders.
inline constexpr std::array<Row, 0> SUPPORT_TELEMETRY{};

inline constexpr auto SUPPORT = join_rows(SUPPORT_TELEMETRY);

}  // namespace lib::rows
