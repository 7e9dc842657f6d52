#pragma once
// Text builders the export graph calls while it writes one filter graph for a whole montage:
// effect picture inputs, the clip scale, the colour gaps of a plain cut and the time-segmented
// effects of a clip. Each appends to the builder's lists or returns text; none reads a file or
// fails.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/media/export_records.h"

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

}  // namespace ffmpeg
