/*
 * Binds five page command names to functions at compile time, giving each the descriptors that
 * fetch its arguments from the request or shared state.
 */
#pragma once
// The core's page commands: the cancellation registry and the job registry.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/core/abort.h"
#include "src/core/dispatch.h"
#include "src/core/jobs.h"

namespace lib::rows {

// job_claim alone takes the responder, so its body has the means to answer.
inline constexpr auto CORE = std::to_array<Row>({
    sync_row<&aborts::abort_job, state<Aborts>, key<S, "key">>("abort_job"),
    sync_row<&jobs::job_ack, state<Jobs>, key<S, "key">>("job_ack"),
    async_row<&jobs::job_claim, responder, state<Jobs>, key<S, "key">>("job_claim"),
    sync_row<&jobs::job_peek, state<Jobs>, key<S, "key">>("job_peek"),
    sync_row<&jobs::job_pending, state<Jobs>>("job_pending"),
});

}  // namespace lib::rows
