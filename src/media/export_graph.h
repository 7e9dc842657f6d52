#pragma once
// The montage export as one ffmpeg run: the argument list and filter graph built from an export
// request. Pure text: no file is opened and nothing is run. The working state of one build is
// public so each stage (inputs, clip chains, compositing, adjustment layers, sound, output) adds
// its part in turn; the request is refused only where ffmpeg could never take the text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/media/export_records.h"
#include "src/media/graph_helpers.h"
#include "src/media/outargs.h"

namespace ffmpeg {

// The input of a single picture. A name the image demuxer would expand would show other files
// of its folder; it is read as one file, by that demuxer, as it stands.
Args picture_input(std::string_view path);

// "{}" is the clip's number, counted from 1.
inline constexpr std::string_view TOO_MANY_KEYS_TEXT = "у клипа {} слишком много ключевых кадров";
// "{}" is the index as given.
inline constexpr std::string_view PLAIN_INDEX_TEXT = "склейка называет клип {}, которого нет";

// A clip's picture chain in two pieces: the head (source, timing, fit into the frame, effect
// margin, pre-effects) and the tail (effects, clip scale, flips, rotation, opacity, fades, the
// delay to its place, ending in "[v{i}]"). Joined they are one statement. When `padded`, the head
// ends on a picture exactly the fit box in size, so masks of that size can go between the two.
struct ClipVideo {
  std::string head;
  std::string tail;
  bool padded = false;
};

// The working state of one build. The request it refers to outlives it.
struct ExportGraph {
  ExportGraph(const exportrec::ExportSpec& spec, std::span<const exportrec::ExportClip> clips,
              std::span<const exportrec::ExportAdjust> adjust, std::string encoder,
              std::filesystem::path output, std::optional<std::vector<std::size_t>> plain)
      : spec(spec),
        clips(clips),
        adjust(adjust),
        encoder(std::move(encoder)),
        output(std::move(output)),
        plain(std::move(plain)) {}

  const exportrec::ExportSpec& spec;
  std::span<const exportrec::ExportClip> clips;
  std::span<const exportrec::ExportAdjust> adjust;
  std::string encoder;
  std::filesystem::path output;
  // Present: the clips are cut end to end in this order instead of being composited.
  std::optional<std::vector<std::size_t>> plain;

  Args args;                              // global options and inputs so far
  std::vector<std::string> statements;    // complete filter chains, joined with ";" at the end
  std::vector<std::string> extra_inputs;  // input number clips + 1 + position
  SequenceTable sequences;
  std::vector<MatteSource> clip_matte;
  std::vector<std::vector<std::size_t>> clip_matte_segs;
  std::vector<MatteSource> layer_matte;
  std::vector<std::vector<std::size_t>> layer_matte_segs;
  std::vector<std::optional<std::size_t>> clip_opacity_mask;  // "opk{k}"
  std::vector<std::optional<std::string>> layer_track_base;   // "trkb{j}"
  // Per layer: the clips of `only` that are video clips below it. A layer whose `only` named
  // clips and keeps none is dropped: no inputs, no track, never applied.
  std::vector<std::vector<std::size_t>> layer_only;
  std::vector<bool> layer_dropped;
  std::vector<std::uint32_t> matte_users;  // per clip: clips using it as their track matte
  std::vector<std::uint32_t> matte_rank;   // per clip: its rank among its source's users
  std::string current;                     // the composite's label: "0:v" or "vcat"

  bool image_output = false;        // GIF, animated WebP or an image sequence
  bool transparent_output = false;  // alpha asked for and kept by the codec
  // Pictures are built at all: neither `no_video` nor an audio-only codec.
  bool video = false;
  // Clips get their picture chains: pictures and no plain list. Without chains no effect
  // picture, opacity mask or track base is written, since nothing would consume its label.
  bool chains = false;
  // The thread count; the output stage also writes it after "-c:v", since a leading "-threads"
  // binds only the first input.
  std::optional<unsigned> threads;
  double span = 0.04;  // every canvas's length: `total`, at least 0.04 s
  // The sound after the sound stage: "[aout]", or "[aln]" when normalised, and how many clips
  // entered the mix (0: the export has no sound).
  std::string sound = "[aout]";
  std::size_t sounds = 0;
};

// The processors online, none when the system cannot tell.
std::optional<unsigned> online_processors();
// Threads for one export: half the machine in the background, all but one otherwise; none
// (ffmpeg's own choice) on one or two processors in the foreground.
std::optional<unsigned> thread_count(bool background, std::optional<unsigned> processors);

// `speed` when above 0, else 1.
double clip_speed(const exportrec::ExportClip& clip);
// The clip's length on the timeline: the end of its last remap segment, the output time of its
// speed ramp's last point, or its source length over its speed.
double clip_length(const exportrec::ExportClip& clip);

// The inputs and everything before the clip loop: extra inputs, the base canvas, thread options,
// clip and extra inputs, opacity masks, the plain cut, track bases and track-matte users. Refuses
// a plain index outside the clip list and a keyframe track longer than ffmpeg's parser takes.
std::expected<ExportGraph, std::string> begin_export(
    const exportrec::ExportSpec& spec, std::span<const exportrec::ExportClip> clips,
    std::span<const exportrec::ExportAdjust> adjust, std::string encoder,
    std::filesystem::path output, std::optional<std::vector<std::size_t>> plain,
    std::optional<unsigned> processors);

// Clip i's picture chain; remap statements go to the graph at once. Only for a video clip of a
// graph with chains.
ClipVideo clip_video(ExportGraph& g, std::size_t i);

// "-threads" T for the encoder, written right after "-c:v": the leading one binds only the first
// input. Empty where ffmpeg chooses.
Args encoder_threads(const ExportGraph& g);

// The compositing stage: every video clip masked, placed and stacked onto the composite in list
// order (a track-matte source kept for its users, a track-matte user, a blend mode or a plain
// overlay), with the adjustment layers saved and applied at every stack position, the last one
// taking the layers beyond the clip count. Leaves the finished composite's label in `current`.
void composite(ExportGraph& g);

// Whether clip i is heard: not muted or silenced, not generated or a still, and the output
// carries sound.
bool gives_sound(const ExportGraph& g, std::size_t i);
// The sound stage: every heard clip's chain "a{i}" (speed or ramp pieces, volume, effects,
// fades, its place), their mix and the loudness target. Sets `sound` and `sounds`.
void sound_stage(ExportGraph& g);
// The output stage: the finishing video filters, the graph, the maps and the output kind's
// arguments, ending in "-y" and the path. Empty for an audio-only export with no sound; an
// audio-only export's sound is padded with silence to `total` ("[aspan]").
Args output_stage(ExportGraph& g);

// The statements joined with ";".
std::string graph_text(const ExportGraph& g);

// "{}" is the label (or the filter) at fault.
inline constexpr std::string_view GRAPH_FAULT_TEXT = "граф экспорта собран неверно: {}";
// Whether ffmpeg can take the graph of an argument list as it is: every link label made once and
// read once or mapped, every label read or mapped made, every input number below the count of
// inputs, no filter output left unconnected, and splits and joins with as many links as they
// say. Its refusal is GRAPH_FAULT_TEXT with the first label at fault.
std::expected<void, std::string> check_graph(const Args& args);

// The whole argument list of the run (without the program's name).
std::expected<Args, std::string> export_command(const exportrec::ExportSpec& spec,
                                                std::span<const exportrec::ExportClip> clips,
                                                std::span<const exportrec::ExportAdjust> adjust,
                                                std::string encoder, std::filesystem::path output,
                                                std::optional<std::vector<std::size_t>> plain,
                                                std::optional<unsigned> processors);
inline std::expected<Args, std::string> export_command(
    const exportrec::ExportSpec& spec, std::span<const exportrec::ExportClip> clips,
    std::span<const exportrec::ExportAdjust> adjust, std::string encoder,
    std::filesystem::path output, std::optional<std::vector<std::size_t>> plain) {
  return export_command(spec, clips, adjust, std::move(encoder), std::move(output),
                        std::move(plain), online_processors());
}

}  // namespace ffmpeg
