/*
 * Builds the compile-time table that ties the diagnostics command names to their handler
 * functions. Each row names a handler, the keys of the arguments it takes and the command name,
 * and the choice of sync_row, blocking_row or async_row sets the kind of row. The handlers live in
 * their own namespaces, so this header has to include the header of each one.
 */
#pragma once
// The diagnostics wing's page commands: action log, crash reports, engine and GPU preferences,
// bench, hang self-test.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/core/dispatch.h"
#include "src/diag/actionlog.h"
#include "src/diag/bench.h"
#include "src/diag/gpu_prefs.h"
#include "src/diag/hangwatch.h"
#include "src/diag/isolation.h"
#include "src/diag/sysfacts.h"
#include "src/diag/telemetry.h"
#include "src/diag/usage.h"

namespace lib::rows {

// The array length is deduced, so a new row needs no count to be updated. Keys stand in the order
// of the handler's parameters: bench_write takes name, then text. One handler may serve several
// names: bench_gpu, bench_power and bench_workset all reach bench_readings, which answers an empty
// string. A key of optional type matches an optional parameter, as "secs" does for hang_selftest,
// which then picks its own default.
inline constexpr auto DIAG = std::to_array<Row>({
    sync_row<&actionlog::actionlog_push, key<std::vector<actionlog::Entry>, "entries">>(
        "actionlog_push"),
    sync_row<&actionlog::actionlog_snapshot>("actionlog_snapshot"),
    sync_row<&actionlog::actionlog_clear>("actionlog_clear"),
    blocking_row<&actionlog::actionlog_diag, key<S, "area">, key<jsonx::json, "context">>(
        "actionlog_diag"),
    async_row<&telemetry::telemetry_collecting>("telemetry_collecting"),
    async_row<&telemetry::telemetry_workspace, key<S, "name">>("telemetry_workspace"),
    async_row<&telemetry::telemetry_note, key<S, "feature">,
              key<std::optional<std::int64_t>, "times">>("telemetry_note"),
    blocking_row<&telemetry::telemetry_crash, app_handle, key<S, "errorType">, key<S, "message">>(
        "telemetry_crash"),
    blocking_row<&isolation::engine_prefs, key<std::optional<isolation::Flag>, "isolation">,
                 key<std::optional<isolation::Flag>, "render">,
                 key<std::optional<isolation::Flag>, "canvas">,
                 key<std::optional<S>, "neuroAvoid">>("engine_prefs"),
    blocking_row<&isolation::neuro_other_failed>("neuro_other_failed"),
    blocking_row<&gpu_prefs::gpu_choice>("gpu_choice"),
    blocking_row<&gpu_prefs::gpu_note_warned, key<S, "renderer">>("gpu_note_warned"),
    blocking_row<&gpu_prefs::gpu_set_pref, key<S, "pref">>("gpu_set_pref"),
    blocking_row<&bench::bench_readings>("bench_gpu"),
    blocking_row<&bench::bench_machine>("bench_machine"),
    sync_row<&bench::bench_media_dir>("bench_media_dir"),
    blocking_row<&bench::bench_media_list>("bench_media_list"),
    sync_row<&bench::bench_on>("bench_on"),
    sync_row<&bench::bench_plan>("bench_plan"),
    blocking_row<&bench::bench_readings>("bench_power"),
    blocking_row<&bench::bench_readings>("bench_workset"),
    blocking_row<&bench::bench_write, key<S, "name">, key<S, "text">>("bench_write"),
    sync_row<&hangwatch::hang_selftest, key<std::optional<std::uint64_t>, "secs">>("hang_selftest"),
});

}  // namespace lib::rows
