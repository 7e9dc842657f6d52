#pragma once
// The GPU export's page commands: the still pictures and frame batches a running export takes,
// as raw requests with their parameters in headers.

#include <array>

#include "src/core/dispatch.h"
#include "src/render/export_run.h"
#include "src/render/session.h"

namespace lib::rows {

// Both may wait while the export's queue is full, so they run on the blocking pool.
inline constexpr auto RENDER = std::to_array<Row>({
    blocking_row<&gpuexport::gpu_export_source, state<GpuExportState>, raw_request>(
        "gpu_export_source"),
    blocking_row<&gpuexport::gpu_export_frame, state<GpuExportState>, raw_request>(
        "gpu_export_frame"),
    // The start probes, renders the sound and waits for the device; the finish waits for the
    // encoder: both block their worker.
    blocking_row<&gpuexport::gpu_export_begin_cmd, app_handle, state<FfmpegState>,
                 state<GpuExportState>, key<std::string, "job">, key<exportrec::ExportSpec, "spec">,
                 key<std::vector<exportrec::ExportClip>, "clips">,
                 key<std::vector<std::string>, "keys">,
                 key<std::optional<std::vector<exportrec::ExportAdjust>>, "adjust">,
                 key<std::uint32_t, "bits">, key<std::uint64_t, "frames">>("gpu_export_begin"),
    blocking_row<&gpuexport::gpu_export_end_cmd, app_handle, state<FfmpegState>,
                 state<GpuExportState>, key<std::string, "job">, key<std::optional<bool>, "abort">>(
        "gpu_export_end"),
});

}  // namespace lib::rows
