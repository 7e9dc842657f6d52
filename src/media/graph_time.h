#pragma once
// Text builders for everything that changes time inside a clip of the export graph: the audio
// speed chain, the remapped video chain, the time expression of a speed ramp and the value
// expression of a keyframe track. Pure: no state, no files, no failures.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/media/export_records.h"

namespace ffmpeg {

// A chain of atempo filters whose product is the speed, each factor within 0.5 … 2. Speeds that
// are not a positive number play unchanged.
std::string atempo_chain(double speed);

// The terms added up, parenthesised in groups of 50 so that no flat sum holds more than 60.
std::string sum_expr(std::vector<std::string> terms);

// The number of terms keyframe_expr writes for a track: one per neighbouring pair whose span and
// step are both at least 1e-9.
std::size_t keyframe_terms(std::span<const exportrec::Keyframe> keys, double factor);

// The piecewise-linear value of a track in the time variable `var` ("t", or "T" where the filter
// names its time so), holding the first value before the first key and the last after the last;
// key times are shifted by `offset` and values multiplied by `factor`. None for an empty track.
std::optional<std::string> keyframe_expr(std::span<const exportrec::Keyframe> keys, double offset,
                                         double factor, std::string_view var);

// ffmpeg's expression parser refuses expressions nested deeper than about a hundred levels, and
// every flat sum of a keyframe expression is one level per term. On ffmpeg 5.1 a track's
// expression stands at most 2350 terms on its own (47 groups of 50) and loses 50 terms for every
// level of parentheses its filter puts around it; this leaves room for two.
inline constexpr std::size_t KEYFRAME_TERMS_MAX = 2250;

// The output time of a speed ramp (points of source seconds, output seconds) as an expression of
// the time since the clip's first frame; none for fewer than two points or no change of slope.
std::optional<std::string> remap_expr(std::span<const std::array<double, 2>> points);

// The statements of a clip re-timed in segments, the last ending in "[rmc{label}]"; `input` is
// the clip's ffmpeg input number. Called for a clip with at least one remap segment.
std::vector<std::string> remap_chain(const exportrec::ExportClip& clip, std::size_t label,
                                     std::size_t input, double fps);

}  // namespace ffmpeg
