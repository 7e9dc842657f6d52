/*
 * Builds, at compile time, the table that ties each media command name to the function behind it.
 * A row gives the function as a template argument, followed by the sources of its arguments: the
 * app handle, a shared state object, or a named request field with its type. The row builder
 * chosen settles how the command runs. The dispatcher calls sync rows on its own thread, while
 * blocking rows are for work that may take long and go to the runtime's blocking pool.
 */
#pragma once
// The FFmpeg layer's page commands: the programs' path, status, licence, probe, encoder test and
// cancel; the media jobs (proxies, conversions, share copies), the short stills runs and the
// montage export.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "src/core/dispatch.h"
#include "src/media/encoders.h"
#include "src/media/export_driver.h"
#include "src/media/export_records.h"
#include "src/media/jobs.h"
#include "src/media/probe.h"
#include "src/media/progress.h"
#include "src/media/proxy.h"
#include "src/media/sequences.h"
#include "src/media/stills.h"
#include "src/media/tools.h"

namespace lib::rows {

// The quoted field names are the contract with the page: renaming one, such as "maxBytes", breaks
// its callers. Keep a row's argument sources in step with the parameters of its function. A sync
// row holds up the dispatching thread until it returns, so only the path setter and the licence
// text use that form; ffmpeg_cancel is the single async row. It takes a "job" field like the
// proxy, conversion, share and export rows, while the poster, strip, waveform and audio copy rows
// have none. The array takes its length from the list, so a new row needs no count.
inline constexpr auto MEDIA = std::to_array<Row>({
    sync_row<&ffmpeg::ffmpeg_set_path, state<FfmpegState>, key<std::optional<S>, "path">>(
        "ffmpeg_set_path"),
    sync_row<&ffmpeg::ffmpeg_license>("ffmpeg_license"),
    blocking_row<&ffmpeg::ffmpeg_check_path, key<S, "path">>("ffmpeg_check_path"),
    blocking_row<&ffmpeg::ffmpeg_status, state<FfmpegState>>("ffmpeg_status"),
    blocking_row<&ffmpeg::ffmpeg_test_encoder, state<FfmpegState>, key<S, "encoder">>(
        "ffmpeg_test_encoder"),
    blocking_row<&ffmpeg::ffmpeg_probe, state<FfmpegState>, key<S, "path">>("ffmpeg_probe"),
    async_row<&ffmpeg::ffmpeg_cancel, state<FfmpegState>, key<S, "job">>("ffmpeg_cancel"),
    // Media jobs and stills.
    blocking_row<&ffmpeg::ffmpeg_audio_copy, app_handle, state<FfmpegState>, key<S, "path">>(
        "ffmpeg_audio_copy"),
    blocking_row<&ffmpeg::ffmpeg_make_proxy, app_handle, state<FfmpegState>, key<S, "job">,
                 key<S, "path">, key<std::optional<exportrec::SeqSpec>, "seq">,
                 key<std::optional<bool>, "view">>("ffmpeg_make_proxy"),
    blocking_row<&ffmpeg::ffmpeg_interpret, app_handle, state<FfmpegState>, key<S, "job">,
                 key<S, "path">, key<double, "fps">, key<S, "alpha">, key<std::uint32_t, "loops">>(
        "ffmpeg_interpret"),
    blocking_row<&ffmpeg::ffmpeg_reverse_proxy, app_handle, state<FfmpegState>, key<S, "job">,
                 key<S, "path">, key<double, "in">, key<double, "out">>("ffmpeg_reverse_proxy"),
    blocking_row<&ffmpeg::ffmpeg_to_mp4, app_handle, state<FfmpegState>, key<S, "job">,
                 key<S, "path">, key<S, "dest">>("ffmpeg_to_mp4"),
    blocking_row<&ffmpeg::ffmpeg_share_proxy, app_handle, state<FfmpegState>, key<S, "job">,
                 key<S, "path">, key<S, "dest">>("ffmpeg_share_proxy"),
    blocking_row<&ffmpeg::ffmpeg_share_video, app_handle, state<FfmpegState>, key<S, "job">,
                 key<S, "path">, key<S, "dest">, key<std::uint64_t, "maxBytes">>(
        "ffmpeg_share_video"),
    blocking_row<&ffmpeg::ffmpeg_poster, app_handle, state<FfmpegState>, key<S, "path">>(
        "ffmpeg_poster"),
    blocking_row<&ffmpeg::ffmpeg_strip_frames, app_handle, state<FfmpegState>, key<S, "path">,
                 key<std::vector<double>, "times">, key<std::uint32_t, "height">>(
        "ffmpeg_strip_frames"),
    blocking_row<&ffmpeg::ffmpeg_waveform, state<FfmpegState>, key<S, "path">,
                 key<std::uint64_t, "buckets">>("ffmpeg_waveform"),
    // The montage export: its request read in this order, the first refusal answering.
    blocking_row<&ffmpeg::ffmpeg_export, app_handle, state<FfmpegState>, key<S, "job">,
                 key<exportrec::ExportSpec, "spec">,
                 key<std::vector<exportrec::ExportClip>, "clips">,
                 key<std::optional<std::vector<exportrec::ExportAdjust>>, "adjust">>(
        "ffmpeg_export"),
    // Image sequences.
    blocking_row<&ffmpeg::sequence_siblings, key<S, "path">>("sequence_siblings"),
    blocking_row<&ffmpeg::import_sequence, key<S, "id">, key<std::vector<S>, "paths">>(
        "import_sequence"),
    blocking_row<&ffmpeg::delete_sequence, key<S, "id">>("delete_sequence"),
});

}  // namespace lib::rows
