#pragma once
// The output half of the GPU export's encoder command: its frames arrive finished on a pipe, so
// the list holds no filter and no video map, only colour tags, the sound's map and codec, the
// duration, the video codec with its options and the path. Pure text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "src/media/export_records.h"
#include "src/media/outargs.h"

namespace gpuexport {

using ffmpeg::Args;

// Appends "-map" and `label`, then the caller's audio arguments, or `defaults` when it gave
// none. Nothing without a label.
void audio_map_args(const std::optional<std::string>& label, const std::optional<Args>& audio,
                    Args& args, const Args& defaults);

// The list from the colour tags to "-y" and the path. `audio_label` names the sound's stream
// ("1:a"), none when the export is silent; `audio` replaces each kind's own audio codec
// arguments; `bits` is the renderer's depth per channel (8, 16 or 32).
Args output_args(const exportrec::ExportSpec& spec, const std::string& encoder,
                 const std::optional<std::string>& audio_label, std::optional<Args> audio,
                 std::uint32_t bits, const std::filesystem::path& output);

}  // namespace gpuexport
