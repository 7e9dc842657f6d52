#pragma once
// The records of a montage export as the page sends them (the output description, the clips and
// the adjustment layers with their small parts), their readers from JSON values by key or by
// position with the JSON reader's texts, and the check that the page's filter texts may enter an
// ffmpeg graph. The namespace is not `export`, which C++ keeps for itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/args.h"
#include "src/shell/json.h"

namespace exportrec {

using json = jsonx::json;
template <class T>
using Read = std::expected<T, std::string>;

// Loudness measured by a first analysis pass.
struct LoudStats {
  double i = 0;
  double tp = 0;
  double lra = 0;
  double thresh = 0;
  double offset = 0;
  bool operator==(const LoudStats&) const = default;
};

// The output half of an export request; members in the order of the array form.
struct ExportSpec {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  double fps = 0;
  double total = 0;
  std::string codec;
  bool alpha = false;
  std::uint32_t quality = 0;
  std::optional<std::uint32_t> bitrate;
  std::optional<std::string> hw;  // as sent; users trim it
  std::string name;
  std::string bg;
  bool background = false;
  std::string profile;
  std::uint32_t depth = 0;
  std::uint32_t gop = 0;
  std::string rate_mode;
  std::optional<std::uint32_t> maxrate;
  bool smart = true;
  bool fix = false;
  std::uint32_t out_w = 0;
  std::uint32_t out_h = 0;
  std::uint32_t audio_kbps = 0;
  std::string timecode;
  double out_fps = 0;
  std::string out_fit;
  std::string audio_codec;
  std::uint32_t audio_hz = 0;
  std::uint32_t audio_ch = 0;
  double loudness = 0;
  std::optional<LoudStats> loud;
  std::string color_tags;
  double gif_fps = 0;
  std::uint32_t gif_width = 0;
  bool gif_loop = true;
  // No key reaches it: holders set it in their own copies to have the sound alone built.
  bool no_video = false;
  bool operator==(const ExportSpec&) const = default;
};

// One point of a keyframe track, [time, value].
struct Keyframe {
  double time = 0;
  double value = 0;
  bool operator==(const Keyframe&) const = default;
};

struct KeyTracks {
  std::vector<Keyframe> x;
  std::vector<Keyframe> y;
  std::vector<Keyframe> scale;
  std::vector<Keyframe> scaleY;
  std::vector<Keyframe> rot;
  std::vector<Keyframe> opacity;
  std::vector<Keyframe> volume;
  bool operator==(const KeyTracks&) const = default;
};

struct GenSpec {
  std::string type;
  std::string color;
  bool operator==(const GenSpec&) const = default;
};

// A numbered image sequence: `pattern` names the frames inside `dir`.
struct SeqSpec {
  std::string dir;
  std::string pattern;
  std::uint32_t start = 0;
  double fps = 0;
  bool operator==(const SeqSpec&) const = default;
};

// Another clip of the same list, by its place, as this clip's track matte.
struct TrkMat {
  std::uint64_t src = 0;
  std::string filter;
  bool operator==(const TrkMat&) const = default;
};

// A picture offered to effect texts under the link label `label`.
struct FxImage {
  std::string label;
  std::string path;
  bool clut = false;
  bool atlas = false;
  double seq_fps = 0;
  std::uint32_t seq_start = 0;
  bool operator==(const FxImage&) const = default;
};

// A span of a clip's own time with effect texts of its own.
struct FxSeg {
  double from = 0;
  double to = 0;
  std::string fx_pre;
  std::string fx;
  bool operator==(const FxSeg&) const = default;
};

// A span of a matte taken from one still picture.
struct MatteSeg {
  double from = 0;
  double to = 0;
  std::string path;
  bool operator==(const MatteSeg&) const = default;
};

// One clip of the montage; members in the order of the array form (clip_field_index).
struct ExportClip {
  std::string path;
  std::string kind;
  double in = 0;
  double out = 0;
  double at = 0;
  double speed = 0;
  std::vector<std::array<double, 2>> ramp;  // (source seconds, timeline seconds)
  double volume = 0;
  bool muted = false;
  double fade_in = 0;
  double fade_out = 0;
  double lin_in = 0;
  double lin_out = 0;
  double x = 0;
  double y = 0;
  double scale = 0;
  std::optional<double> scale_y;
  double rot = 0;
  bool flip_h = false;
  bool draft = false;
  bool flip_v = false;
  std::optional<std::string> blend;
  double opacity = 1.0;
  std::string fx;
  std::string afx;
  std::string fx_pre;
  std::uint32_t room = 0;
  std::uint32_t src_room = 0;
  std::uint32_t src_ss = 0;
  std::optional<std::string> matte;
  std::vector<FxImage> imgs;
  bool freeze = false;
  bool reverse = false;
  // (timeline start, timeline end, source start, source end)
  std::vector<std::array<double, 4>> remap;
  double remap_fps = 0;
  bool fblend = false;
  std::optional<GenSpec> gen;
  bool still = false;
  std::optional<SeqSpec> seq;
  std::optional<KeyTracks> kf;
  std::vector<FxSeg> fx_segs;
  std::vector<MatteSeg> matte_segs;
  std::optional<TrkMat> trkmat;
  bool matte_only = false;
  bool untagged = false;
  bool src_pass = false;
  std::uint32_t src_w = 0;
  std::uint32_t src_h = 0;
  bool operator==(const ExportClip&) const = default;
};

// An effect over the composite (or over the clips in `only`) for a span of export time.
struct ExportAdjust {
  std::uint64_t after = 0;
  double at = 0;
  double dur = 0;
  std::string fx;
  std::optional<std::string> matte;
  std::vector<MatteSeg> matte_segs;
  std::vector<FxImage> imgs;
  std::vector<std::uint64_t> only;
  std::uint64_t before = 0;
  bool operator==(const ExportAdjust&) const = default;
};

// ---- Readers --------------------------------------------------------------------------------
// Each takes a parsed JSON value: an object read by key (keys matched exactly, other keys skipped
// unread; of several bad values the one under the key first in byte order is reported, then the
// first missing required member), or an array read by position. The texts are the JSON reader's.

Read<ExportSpec> read_export_spec(const json& v);
Read<ExportClip> read_export_clip(const json& v);
Read<ExportAdjust> read_export_adjust(const json& v);
Read<FxImage> read_fx_image(const json& v);
Read<FxSeg> read_fx_seg(const json& v);
Read<MatteSeg> read_matte_seg(const json& v);
// Null gives none for these four.
Read<std::optional<KeyTracks>> read_key_tracks(const json& v);
Read<std::vector<Keyframe>> read_keyframes(const json& v);
Read<std::optional<GenSpec>> read_gen_spec(const json& v);
Read<std::optional<SeqSpec>> read_seq_spec(const json& v);
Read<std::optional<TrkMat>> read_trk_mat(const json& v);

inline constexpr std::size_t CLIP_FIELDS = 48;
// The clip's field number of a key, exact and whole; CLIP_FIELDS for any other text.
std::size_t clip_field_index(std::string_view key);

// The snapshot path: values already parsed.
Read<ExportSpec> spec_from_value(const json& v);
Read<std::vector<ExportClip>> clips_from_value(const json& v);
Read<std::vector<ExportAdjust>> adjust_from_value(const json& v);  // null refused

struct Request {
  ExportSpec spec;
  std::vector<ExportClip> clips;
  std::vector<ExportAdjust> adjust;
  bool operator==(const Request&) const = default;
};
// One composition of a render snapshot: `spec` (absent reads as null and is refused), then
// `clips` and `adjust` (absent ones are empty lists); the first fault's text alone.
Read<Request> request_from_value(const json& composition);

// The command path: arguments of ffmpeg_export and gpu_export_begin, whose refusals are the
// page's "invalid args `{key}` for command `{command}`: {cause}". An absent `adjust` and a null one
// give no list (the export then has no adjustment layers).
Read<ExportSpec> spec_arg(const json& arguments, std::string_view command);
Read<std::vector<ExportClip>> clips_arg(const json& arguments, std::string_view command);
Read<std::optional<std::vector<ExportAdjust>>> adjust_arg(const json& arguments,
                                                          std::string_view command);

// ---- The page's filter texts ----------------------------------------------------------------
// Texts from the page enter the export's graph unchanged, so each must stay inside its own place:
// no chain separator, balanced quotes, no escape at its end, link labels only those of its
// owner's effect images, no option read from a file, and filters only from ALLOWED_FILTERS, a
// list that leaves out every filter that reads or writes files, opens URLs or sockets, or loads
// code. A blend mode is one of the blend filter's mode names; an effect image's label is a plain
// name. The first refusal answers "эффект не принят: {}" with the filter's name; nothing starts.
inline constexpr std::string_view REFUSED_EFFECT = "эффект не принят: ";
std::expected<void, std::string> check_request(const std::vector<ExportClip>& clips,
                                               const std::vector<ExportAdjust>& adjust);
// Sorted by bytes.
std::span<const std::string_view> allowed_filters();
std::span<const std::string_view> blend_modes();

}  // namespace exportrec

// The records as keyed arguments of page commands (lib::key reads through these).
template <>
struct args::Reader<exportrec::ExportSpec> {
  static constexpr std::string_view expected = "struct ExportSpec";
  static std::optional<exportrec::ExportSpec> read(const json& v, std::string& cause);
};
template <>
struct args::Reader<exportrec::ExportClip> {
  static constexpr std::string_view expected = "struct ExportClip";
  static std::optional<exportrec::ExportClip> read(const json& v, std::string& cause);
};
template <>
struct args::Reader<exportrec::ExportAdjust> {
  static constexpr std::string_view expected = "struct ExportAdjust";
  static std::optional<exportrec::ExportAdjust> read(const json& v, std::string& cause);
};
template <>
struct args::Reader<exportrec::SeqSpec> {
  static constexpr std::string_view expected = "struct SeqSpec";
  static std::optional<exportrec::SeqSpec> read(const json& v, std::string& cause);
};
