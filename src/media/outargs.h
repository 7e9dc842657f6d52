#pragma once
// The output-side arguments of an ffmpeg command line from the export description:
// rate control, audio codec, pixel formats, profiles, stills, colour tags, frame rate, timecode
// and tests on the codec id. Pure functions: no state, no files, no failures.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/media/export_records.h"

namespace ffmpeg {

using Args = std::vector<std::string>;

std::string rate_mode_of(const exportrec::ExportSpec& spec);
Args quality_args(std::string_view encoder, std::uint32_t quality,
                  std::optional<std::uint32_t> bitrate);
Args bitrate_args(std::string_view encoder, std::string_view mode, std::uint32_t bitrate,
                  std::optional<std::uint32_t> maxrate);
std::string audio_bitrate(std::uint32_t audio_kbps);
Args audio_codec_args(const exportrec::ExportSpec& spec, std::string_view audio_codec,
                      const Args& fallback);
std::string pix_fmt_for(std::string_view encoder, bool ten_bit);
std::string dnxhr_profile(std::string_view word);
std::string dnxhr_pix_fmt(std::string_view word);
std::string prores_profile(std::string_view word);
std::optional<std::string> still_ext(std::string_view codec_id);
Args still_codec_args(std::string_view ext, std::uint32_t quality, bool alpha);
Args color_tag_args(std::string_view color_tags);
Args bt709_tag_args();
std::string color_params_filter(std::string_view color_tags);
std::string fps_arg(double fps);
Args timecode_args(std::string_view timecode);
// The codec id as the kinds compare it: ASCII letters lower-cased.
std::string codec_key(std::string_view codec_id);
bool codec_keeps_alpha(std::string_view codec_id);
bool is_mov_codec(std::string_view codec_id);
bool is_prores4444(std::string_view codec_id);
bool is_prores(std::string_view codec_id);
bool is_hevc(std::string_view codec_id);
bool is_av1(std::string_view codec_id);
bool is_webm_codec(std::string_view codec_id);
bool is_dnxhr(std::string_view codec_id);
bool is_nested(std::string_view codec_id);
bool is_audio_only(std::string_view codec_id);
// Whether the timeline can be exported as it is drawn: no timecode, output rate, fit, colour
// tags, sound settings or loudness target, and a codec the frame path can feed.
bool can_plain_cut(const exportrec::ExportSpec& spec);
// GIF, animated WebP and the image sequences.
bool is_image_output(std::string_view codec_id);
std::string hex_color(std::string_view bg);

// The pieces of one video kind's encoder arguments that both the graph export and the GPU export
// write; each goes right after "-c:v" and the codec name, so the caller can put its own options
// (a thread count) between.
// The encoder of an image-sequence extension: "png", "mjpeg", "tiff" or "libwebp".
std::string still_encoder(std::string_view ext);
// ProRes ("prores_ks"): the profile digit of the word and its 10-bit pixel format.
Args prores_args(std::string_view profile, bool alpha);
// DNxHR ("dnxhd"): the profile and pixel format of the word.
Args dnxhr_args(std::string_view profile);
// VP9 ("libvpx-vp9"): row threading, the bitrate when set or else the quality, pixel format.
Args vp9_args(const exportrec::ExportSpec& spec, bool alpha);
// Any other video encoder: rate control, the fast preset of a plain cut on NVENC, the profile,
// the keyframe interval, the pixel format and, outside QuickTime, the index at the front.
Args encoder_args(const exportrec::ExportSpec& spec, std::string_view encoder, bool plain_cut);

}  // namespace ffmpeg
