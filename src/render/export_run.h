#pragma once
// The start and the finish of a GPU export: the start checks that the export can take the GPU
// path, probes its videos, fixes the output under a free name, chooses the encoder, renders the
// sound in advance, starts the export thread and registers the session once the thread is
// ready; the finish ends the thread and answers with the file or the failure. The encoder writes
// a hidden work file that becomes the user's file only when the export succeeded, so no export
// ever replaces or removes a file that was there before it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/app.h"
#include "src/media/export_records.h"
#include "src/media/outargs.h"
#include "src/media/tools.h"
#include "src/render/export_thread.h"
#include "src/render/session.h"
#include "src/shell/json.h"

namespace gpuexport {

inline constexpr std::string_view RUNNING_TEXT = "экспорт уже идёт";
inline constexpr std::string_view FRAME_SIZE_TEXT = "кадр {}×{}";
inline constexpr std::string_view OUTPUT_REFUSED_TEXT = "вывод промпта 93";
inline constexpr std::string_view TWO_PASS_TEXT = "two-pass";
inline constexpr std::string_view EMPTY_SEQUENCE_TEXT = "пустой ряд {}";
inline constexpr std::string_view NO_VIDEO_PROBE_TEXT = "проба {}: нет видео";
inline constexpr std::string_view NO_DEVICE_TEXT = "устройство не создано";
inline constexpr std::string_view NO_THREAD_TEXT = "нет потока";
inline constexpr std::string_view THREAD_CRASHED_TEXT = "поток экспорта упал";
inline constexpr std::uint32_t MAX_SIDE = 16384;

// The output side of the encoder's command: (spec, encoder, audio label, audio arguments, bits,
// output path).
using OutputArgsFn = std::function<ffmpeg::Args(
    const exportrec::ExportSpec&, const std::string&, const std::optional<std::string>&,
    std::optional<ffmpeg::Args>, std::uint32_t, const std::filesystem::path&)>;
// The sound's render command: (spec with the sound alone, clips, adjust, encoder, output).
using AudioCommandFn = std::function<std::expected<ffmpeg::Args, std::string>(
    const exportrec::ExportSpec&, std::span<const exportrec::ExportClip>,
    std::span<const exportrec::ExportAdjust>, const std::string&, const std::filesystem::path&)>;

// What the start takes from outside; every empty member gets the program's own.
struct BeginDeps {
  std::optional<unsigned> processors;  // none: what the system reports
  OutputArgsFn output_args;
  AudioCommandFn audio_command;
  GpuOpener open_gpu;
};

struct BeginRequest {
  std::string job;
  exportrec::ExportSpec spec;
  std::vector<exportrec::ExportClip> clips;
  std::vector<std::string> keys;
  std::vector<exportrec::ExportAdjust> adjust;
  std::uint32_t bits = 8;
  std::uint64_t frames = 0;
};

// The sound's render codec and the final output's audio arguments for an output codec.
struct AudioFormat {
  std::string render_codec;
  ffmpeg::Args final_args;
};
AudioFormat audio_format(std::string_view codec);

// The encoder's input side and threads: (threads) "-hide_banner" "-nostdin" rawvideo from the
// pipe, the sound file as the second input when there is one, "-map" "0:v", the colour filter.
ffmpeg::Args encoder_input_args(const exportrec::ExportSpec& spec, std::string_view pipe_fmt,
                                const std::optional<std::filesystem::path>& audio, bool video,
                                unsigned processors);

// The stem of an image sequence: the name without its last extension when that (dot included)
// is at most 6 bytes, else the whole name.
std::string sequence_stem(std::string_view safe_name);

std::expected<jsonx::json, std::string> gpu_export_begin(lib::App& app, FfmpegState& fstate,
                                                         GpuExportState& state, BeginRequest req,
                                                         BeginDeps deps = {});
std::expected<jsonx::json, std::string> gpu_export_end(lib::App& app, FfmpegState& fstate,
                                                       GpuExportState& state,
                                                       const std::string& job, bool abort);

// Page commands.
std::expected<jsonx::json, std::string> gpu_export_begin_cmd(
    lib::App& app, FfmpegState& fstate, GpuExportState& state, std::string job,
    exportrec::ExportSpec spec, std::vector<exportrec::ExportClip> clips,
    std::vector<std::string> keys, std::optional<std::vector<exportrec::ExportAdjust>> adjust,
    std::uint32_t bits, std::uint64_t frames);
std::expected<jsonx::json, std::string> gpu_export_end_cmd(lib::App& app, FfmpegState& fstate,
                                                           GpuExportState& state, std::string job,
                                                           std::optional<bool> abort);

}  // namespace gpuexport
