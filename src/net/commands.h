#pragma once
// The network wing's page commands: the network report and the two lines the page writes into
// the network log.

#include <array>
#include <string>

#include "src/core/dispatch.h"
#include "src/net/netlog.h"
#include "src/net/report.h"

namespace lib::rows {

inline constexpr auto NET = std::to_array<Row>({
    blocking_row<&net::net_report>("net_report"),
    sync_row<&net::log_audio_missing, key<S, "label">>("log_audio_missing"),
    sync_row<&net::log_canvas_diag, key<S, "code">, key<S, "detail">>("log_canvas_diag"),
});

}  // namespace lib::rows
