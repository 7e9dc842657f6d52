#pragma once
// Text builders the export graph calls while it writes one filter graph for a whole montage:
// effect picture inputs, the clip scale, the colour gaps of a plain cut, the time-segmented
// effects of a clip, the mask of a matte made of several pictures, and the two steps of the
// adjustment layers between clips (saving the composite for layers limited to some clips, then
// laying each layer over the composite). Each appends to the builder's lists or returns text;
// none reads a file or fails.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/media/export_records.h"
#include "src/media/outargs.h"

namespace ffmpeg {

// An extra input that is an image sequence: its rate and first frame number.
struct SequenceRate {
  double fps = 0;
  std::uint32_t start = 0;
  bool operator==(const SequenceRate&) const = default;
};
// Keyed by the position in the extra-input list.
using SequenceTable = std::map<std::size_t, SequenceRate>;

// Appends every usable effect picture (label and path not blank) to the extra inputs, records
// the sequences among them, and makes its label: "[{N}:v]format=rgba,scale={w}:{h}[{label}]",
// without the scale for a lookup table or an atlas, which keep their own size. N is the
// picture's position plus `input_offset`.
void fx_image_inputs(std::span<const exportrec::FxImage> images, std::vector<std::string>& inputs,
                     std::vector<std::string>& statements, SequenceTable& sequences,
                     std::size_t input_offset, std::uint32_t width, std::uint32_t height);

// The clip's own scale filter: static factors, or per-frame expressions for either axis, each
// divided by `divisor` when it is 2 or more. `flags` is empty or ":flags=…".
std::string scale_expr(const std::optional<std::string>& x, const std::optional<std::string>& y,
                       double sx, double sy, std::string_view flags, std::uint32_t divisor);

// A plain cut's filler of `seconds` in `colour` (ffmpeg's form): appends its statement, labelled
// "pg{k}", and the label to the concat list.
void gap_segment(std::string_view colour, std::uint32_t width, std::uint32_t height, double fps,
                 double seconds, std::size_t k, std::vector<std::string>& statements,
                 std::vector<std::string>& labels);

// One span of a clip's own time with its filter text (empty or ending with a comma).
struct TimedFx {
  double from = 0;
  double to = 0;
  std::string_view fx;
};
// Splits the running stream by time, gives every span its own filters on a width × height frame
// and joins them again. The text continues the caller's chain: it starts with "split=" and ends
// with "concat=…," so the caller goes on after it. Called with two or more spans.
std::string fx_seg_chain(std::string_view stem, std::span<const TimedFx> spans, std::uint64_t width,
                         std::uint64_t height, double fps);

// Where the matte of a clip or an adjustment layer comes from.
struct MatteSource {
  enum class Kind { None, One, Segments };
  Kind kind = Kind::None;
  std::size_t position = 0;  // in the extra-input list, for One
  bool operator==(const MatteSource&) const = default;
};

// One span of a matte with the ffmpeg input number of its picture.
struct MatteInput {
  double from = 0;
  double to = 0;
  std::size_t input = 0;
};
// The mask of a matte that changes over time: each picture's alpha, scaled to width × height and
// padded clear by `room` on every side, for its span (cut half a frame early), the last one to
// the end, laid end to end as gray under `label`. Called with two or more spans.
void matte_chain(std::vector<std::string>& statements, std::span<const MatteInput> segments,
                 std::uint32_t width, std::uint32_t height, std::string_view label, double fps,
                 std::uint32_t room = 0);

// The adjustment layers of one graph while the clips are stacked: where each applies, its matte,
// its track of listed clips and its saved composite. Labels carry the layer's place in the list.
struct AdjustLayers {
  std::span<const exportrec::ExportAdjust> layers;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0;
  std::vector<MatteSource> matte;                    // per layer
  std::vector<std::vector<std::size_t>> matte_segs;  // per layer: usable segments' extra inputs
  std::size_t input_offset = 0;                      // input number of the first extra input
  // The layers that apply, in stable ascending order of `after`; `cursor` is the next one.
  std::vector<std::size_t> order;
  std::size_t cursor = 0;
  std::uint64_t last = 0;  // the last stack position: a layer beyond it applies there
  // Per layer: the transparent frame its listed clips are laid on ("trkb{j}", then "trk{j}_{i}"),
  // none for a layer over everything beneath it; the composite saved for it ("pre{j}").
  std::vector<std::optional<std::string>> track;
  std::vector<std::optional<std::string>> saved;
  std::vector<bool> applied;
};
// The layers in stable ascending order of `after`, leaving out those marked in `skip`.
std::vector<std::size_t> adjust_order(std::span<const exportrec::ExportAdjust> layers,
                                      const std::vector<bool>& skip);
// At stack position `position` (clip entries laid so far), saves the composite for every listed
// layer whose `before` is here and that has neither a saved composite nor been applied: one split
// "[C]split={m+1}[pre{j}]…[prec{position}]", after which the composite is "prec{position}".
void adjust_chain(AdjustLayers& a, std::uint64_t position, std::vector<std::string>& statements,
                  std::string& current);
// Applies every layer that stands at `position` (its `after`, or the last position for a layer
// beyond it), in order, each leaving the composite "adj{j}": the effect on the listed clips over
// their saved composite, or on the whole composite, limited by its matte and its track and
// shown only inside its window of export time.
void adjust_matte_chain(AdjustLayers& a, std::uint64_t position,
                        std::vector<std::string>& statements, std::string& current);

// With `fix`, every `source` ("[{N}:a]asetpts=PTS-STARTPTS") in `statement` first resamples the
// sound to its timestamps and starts it at zero, so a track that starts late or drifts still
// lines up; without it the statement as it is.
std::string audio_resample_prefix(const exportrec::ExportSpec& spec, std::string_view source,
                                  std::size_t input, std::string statement);

// "-map" and the sound's label, then the audio codec of `audio_codec`, `fallback` when it names
// none.
void map_args(std::string_view label, const exportrec::ExportSpec& spec, Args& args,
              const Args& fallback);

}  // namespace ffmpeg
