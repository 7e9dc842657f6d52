#pragma once
// The GPU export's page commands: the still pictures and frame batches a running export takes,
// as raw requests with their parameters in headers.

#include <array>

#include "src/core/dispatch.h"
#include "src/render/session.h"

namespace lib::rows {

// Both may wait while the export's queue is full, so they run on the blocking pool.
inline constexpr auto RENDER = std::to_array<Row>({
    blocking_row<&gpuexport::gpu_export_source, state<GpuExportState>, raw_request>(
        "gpu_export_source"),
    blocking_row<&gpuexport::gpu_export_frame, state<GpuExportState>, raw_request>(
        "gpu_export_frame"),
});

}  // namespace lib::rows
