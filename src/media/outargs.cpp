/*
 * Translates export settings into lists of ffmpeg output options. Each function returns a piece
 * that the caller splices into a command line, and encoder_args joins several of them: it settles
 * the rate mode, picks quality or bitrate options, then adds profile, keyframe interval and pixel
 * format. Codec ids are compared without regard to ASCII case, while encoder names and rate modes
 * must match exactly. Unknown profile words, colour tags and background colours fall back to a
 * default instead of failing, so a wrong word still yields usable options.
 */
#include "src/media/outargs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "src/core/text.h"
#include "src/media/encoders.h"

namespace ffmpeg {
namespace {

// Takes 64 bits because a derived peak can pass the 32-bit range: a bitrate of 4294967295 gets a
// peak of 6442450942.
std::string kbit(std::uint64_t v) {
  return std::to_string(v) + "k";
}

// Changes only the letters A to Z, so the result does not depend on the locale and the bytes of
// other UTF-8 characters stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trimmed_lower(std::string_view s) {
  return lower(text::trim_unicode(s));
}

// Only codec_id is lower-cased, so the listed ids must be written in lower case or they can never
// match. Spaces are not trimmed.
bool id_is(std::string_view codec_id, std::initializer_list<std::string_view> ids) {
  const std::string id = lower(codec_id);
  for (auto i : ids)
    if (id == i) return true;
  return false;
}

bool digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// A bitrate mode counts only when a bitrate is present: "cbr" without one becomes "quality".
// encoder_args relies on this when it reads the bitrate.
std::string rate_mode_of(const exportrec::ExportSpec& spec) {
  const std::string& m = spec.rate_mode;
  if ((m == "vbr2" || m == "vbr" || m == "cbr") && spec.bitrate) return m;
  return "quality";
}

Args quality_args(std::string_view encoder, std::uint32_t quality,
                  std::optional<std::uint32_t> bitrate) {
  // A bitrate wins over the quality for every encoder. encoder_args gets here with one when the
  // mode is unknown or the encoder does not support it, and the export then runs at a plain
  // average bitrate.
  if (bitrate) return {"-b:v", kbit(*bitrate)};
  const std::string q = std::to_string(quality);
  // The zero bitrate removes NVENC's default target, which would otherwise limit what the -cq
  // value can spend.
  if (encoder.ends_with("_nvenc")) return {"-rc", "vbr", "-cq", q, "-b:v", "0"};
  if (encoder.ends_with("_qsv")) return {"-global_quality", q};
  if (encoder.ends_with("_amf")) return {"-rc", "cqp", "-qp_i", q, "-qp_p", q};
  if (encoder.ends_with("_videotoolbox")) {
    std::uint64_t twice = std::uint64_t{quality} * 2;
    return {"-q:v", std::to_string(
                        std::min<std::uint64_t>(twice, std::numeric_limits<std::uint32_t>::max()))};
  }
  if (encoder == "libsvtav1") return {"-crf", q, "-preset", "8"};
  // libaom treats -crf as constant quality only with a zero bitrate; with a nonzero one it becomes
  // a constrained mode.
  if (encoder == "libaom-av1") return {"-crf", q, "-b:v", "0", "-cpu-used", "6", "-row-mt", "1"};
  return {"-crf", q, "-preset", "medium"};
}

// Only "cbr" is told apart at first; any other mode takes the variable path below, where "vbr2"
// changes the result for NVENC alone.
Args bitrate_args(std::string_view encoder, std::string_view mode, std::uint32_t bitrate,
                  std::optional<std::uint32_t> maxrate) {
  const std::string b = kbit(bitrate);
  if (mode == "cbr") {
    if (encoder.ends_with("_nvenc") || encoder.ends_with("_amf"))
      return {"-rc", "cbr", "-b:v", b, "-maxrate", b, "-bufsize", b};
    Args out = {"-b:v", b, "-minrate", b, "-maxrate", b, "-bufsize", b};
    // Makes x264 pad the stream with filler, since equal minimum and maximum rates alone do not
    // keep simple scenes up to the rate.
    if (encoder == "libx264") out.insert(out.end(), {"-x264-params", "nal-hrd=cbr"});
    return out;
  }
  // A peak below the average is ignored and replaced by one and a half times the bitrate: 8000
  // with a maxrate of 6000 gives 12000, while a maxrate of 10000 is kept. The sum is done in 64
  // bits so it cannot wrap.
  const std::uint64_t m = maxrate && *maxrate >= bitrate
                              ? std::uint64_t{*maxrate}
                              : std::uint64_t{bitrate} + std::uint64_t{bitrate} / 2;
  const std::string mx = kbit(m);
  if (encoder.ends_with("_nvenc")) {
    Args out = {"-rc", "vbr", "-b:v", b, "-maxrate", mx, "-bufsize", mx};
    if (mode == "vbr2") out.insert(out.end(), {"-multipass", "fullres"});
    return out;
  }
  if (encoder.ends_with("_amf"))
    return {"-rc", "vbr_peak", "-b:v", b, "-maxrate", mx, "-bufsize", mx};
  // These two get the average only; the peak worked out above is dropped.
  if (encoder == "libsvtav1" || encoder == "libaom-av1") return {"-b:v", b};
  if (encoder.ends_with("_videotoolbox")) return {"-b:v", b, "-maxrate", mx};
  return {"-b:v", b, "-maxrate", mx, "-bufsize", mx};
}

// Zero means not set and gives 192k. Other values are held to 64 to 320, so 32 gives 64k and 500
// gives 320k.
std::string audio_bitrate(std::uint32_t audio_kbps) {
  if (audio_kbps == 0) return "192k";
  return kbit(std::clamp<std::uint32_t>(audio_kbps, 64, 320));
}

Args audio_codec_args(const exportrec::ExportSpec& spec, std::string_view audio_codec,
                      const Args& fallback) {
  // The argument is the codec's own default, used when no rate is set. A set rate is held to 32 to
  // 512, a wider range than audio_bitrate allows.
  auto k = [&](std::uint32_t d) {
    return spec.audio_kbps == 0 ? kbit(d)
                                : kbit(std::clamp<std::uint32_t>(spec.audio_kbps, 32, 512));
  };
  Args out;
  if (audio_codec == "aac")
    out = {"-c:a", "aac", "-b:a", k(192)};
  else if (audio_codec == "mp3")
    out = {"-c:a", "libmp3lame", "-b:a", k(320)};
  else if (audio_codec == "opus")
    out = {"-c:a", "libopus", "-b:a", k(160)};
  else if (audio_codec == "flac")
    out = {"-c:a", "flac"};
  else if (audio_codec == "pcm16")
    out = {"-c:a", "pcm_s16le"};
  else if (audio_codec == "pcm24")
    out = {"-c:a", "pcm_s24le"};
  else if (audio_codec == "pcm32f")
    out = {"-c:a", "pcm_f32le"};
  else
    out = fallback;
  // Looks in the finished list and not at audio_codec, so a fallback that names libopus is caught
  // too.
  const bool opus = std::find(out.begin(), out.end(), "libopus") != out.end();
  // Opus does not encode 44100 Hz, so any requested rate becomes 48000. For other codecs only
  // 44100 and 48000 are passed on; another rate, such as 96000, adds no option unless a negative
  // loudness brings in 48000.
  if (opus && (spec.audio_hz != 0 || spec.loudness < 0))
    out.insert(out.end(), {"-ar", "48000"});
  else if (spec.audio_hz == 44100 || spec.audio_hz == 48000)
    out.insert(out.end(), {"-ar", std::to_string(spec.audio_hz)});
  else if (spec.loudness < 0)
    out.insert(out.end(), {"-ar", "48000"});
  if (spec.audio_ch == 1 || spec.audio_ch == 2)
    out.insert(out.end(), {"-ac", std::to_string(spec.audio_ch)});
  return out;
}

std::string pix_fmt_for(std::string_view encoder, bool ten_bit) {
  // VideoToolbox HEVC is fed the semi-planar layouts, with the chroma samples interleaved in one
  // plane.
  if (encoder == "hevc_videotoolbox") return ten_bit ? "p010le" : "nv12";
  return ten_bit ? "yuv420p10le" : "yuv420p";
}

std::string dnxhr_profile(std::string_view word) {
  const std::string w = trimmed_lower(word);
  if (w == "lb") return "dnxhr_lb";
  if (w == "hq") return "dnxhr_hq";
  if (w == "hqx") return "dnxhr_hqx";
  if (w == "444") return "dnxhr_444";
  return "dnxhr_sq";
}

// Goes through dnxhr_profile so that an unknown word gets a profile and a pixel format that belong
// together: "abc" gives dnxhr_sq with yuv422p.
std::string dnxhr_pix_fmt(std::string_view word) {
  const std::string p = dnxhr_profile(word);
  if (p == "dnxhr_hqx") return "yuv422p10le";
  if (p == "dnxhr_444") return "gbrp10le";
  return "yuv422p";
}

// Returns the digit prores_ks takes for -profile:v. An empty or unknown word gives "2", the
// standard profile.
std::string prores_profile(std::string_view word) {
  const std::string w = trimmed_lower(word);
  if (w == "proxy") return "0";
  if (w == "lt") return "1";
  if (w == "hq") return "3";
  if (w == "4444") return "4";
  if (w == "4444xq") return "5";
  return "2";
}

// The empty result doubles as the test for not being a still, which is_image_output uses. The
// spellings returned here, "jpg" and "tif", are the ones still_codec_args and still_encoder
// compare with.
std::optional<std::string> still_ext(std::string_view codec_id) {
  const std::string id = lower(codec_id);
  if (id == "png") return "png";
  if (id == "jpg" || id == "jpeg") return "jpg";
  if (id == "webp") return "webp";
  if (id == "tiff") return "tif";
  return std::nullopt;
}

Args still_codec_args(std::string_view ext, std::uint32_t quality, bool alpha) {
  if (ext == "png") return {"-compression_level", "6"};
  if (ext == "tif") return {"-compression_algo", "deflate"};
  // A lower quality number means a better picture, as with CRF, and so does -q:v, while WebP's
  // -quality runs the other way. A quality of 18 gives 2 or 95, 22 gives 4 or 85, and 30 gives 8
  // or 72.
  if (ext == "jpg") return {"-q:v", quality < 20 ? "2" : quality < 25 ? "4" : "8"};
  return {"-quality",  quality < 20 ? "95" : quality < 25 ? "85" : "72",
          "-lossless", "0",
          "-pix_fmt",  alpha ? "yuva420p" : "yuv420p"};
}

Args bt709_tag_args() {
  return {"-colorspace", "bt709", "-color_primaries", "bt709",
          "-color_trc",  "bt709", "-color_range",     "tv"};
}

Args color_tag_args(std::string_view color_tags) {
  if (color_tags == "srgb")
    return {"-colorspace", "bt709",        "-color_primaries", "bt709",
            "-color_trc",  "iec61966-2-1", "-color_range",     "tv"};
  if (color_tags == "709full")
    return {"-colorspace", "bt709", "-color_primaries", "bt709",
            "-color_trc",  "bt709", "-color_range",     "pc"};
  return bt709_tag_args();
}

// Must stay in step with color_tag_args: that one tags the output stream, this one marks the
// frames inside the filter graph. setparams changes only the marks and converts no pixels.
std::string color_params_filter(std::string_view color_tags) {
  if (color_tags == "srgb")
    return "setparams=colorspace=bt709:color_primaries=bt709:color_trc=iec61966-2-1:range=tv";
  if (color_tags == "709full")
    return "setparams=colorspace=bt709:color_primaries=bt709:color_trc=bt709:range=pc";
  return "setparams=colorspace=bt709:color_primaries=bt709:color_trc=bt709:range=tv";
}

std::string fps_arg(double fps) {
  static constexpr std::pair<double, std::string_view> kNtsc[] = {{23.976, "24000/1001"},
                                                                  {29.97, "30000/1001"},
                                                                  {47.952, "48000/1001"},
                                                                  {59.94, "60000/1001"},
                                                                  {119.88, "120000/1001"}};
  for (const auto& [rate, text] : kNtsc)
    if (std::fabs(fps - rate) < 0.01) return std::string(text);
  double v = std::round(fps * 1000) / 1000;
  if (v == 0) v = 0;  // no "-0"
  // Fixed notation can need 309 digits before the point for the largest double, which fits here.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

Args timecode_args(std::string_view timecode) {
  std::string_view t = text::trim_unicode(timecode);
  // The length is checked first because the fixed positions below are read without further bounds
  // checks. Eleven characters fit two frame digits, as in 01:00:00:00, and twelve fit three. A
  // malformed timecode gives an empty list, so the option is simply left out.
  if (t.size() != 11 && t.size() != 12) return {};
  for (std::size_t i : {0, 1, 3, 4, 6, 7})
    if (!digit(t[i])) return {};
  for (std::size_t i = 9; i < t.size(); ++i)
    if (!digit(t[i])) return {};
  if (t[2] != ':' || t[5] != ':' || (t[8] != ':' && t[8] != ';')) return {};
  return {"-timecode", std::string(t)};
}

std::string codec_key(std::string_view codec_id) {
  return lower(codec_id);
}

// Judges by the id alone. "prores" counts here, although prores_args picks a pixel format with
// alpha only for profiles 4 and 5.
bool codec_keeps_alpha(std::string_view codec_id) {
  if (is_nested(codec_id) || is_prores(codec_id) || is_webm_codec(codec_id)) return true;
  auto ext = still_ext(codec_id);
  if (ext && (*ext == "png" || *ext == "tif" || *ext == "webp")) return true;
  return id_is(codec_id, {"webpanim", "ffv1", "gif"});
}

bool is_mov_codec(std::string_view c) {
  return id_is(c, {"h264mov", "h265mov"});
}
bool is_prores4444(std::string_view c) {
  return id_is(c, {"prores4444"});
}
bool is_prores(std::string_view c) {
  return id_is(c, {"prores", "prores4444"});
}
bool is_hevc(std::string_view c) {
  return id_is(c, {"h265mov", "hevc", "h265"});
}
bool is_av1(std::string_view c) {
  return id_is(c, {"av1"});
}
bool is_webm_codec(std::string_view c) {
  return id_is(c, {"vp9", "webm"});
}
bool is_dnxhr(std::string_view c) {
  return id_is(c, {"dnxhr"});
}
bool is_nested(std::string_view c) {
  return id_is(c, {"nested"});
}
bool is_audio_only(std::string_view c) {
  return id_is(c, {"wav", "mp3", "m4a", "flac", "opus"});
}
bool can_plain_cut(const exportrec::ExportSpec& s) {
  if (!text::trim_unicode(s.timecode).empty()) return false;
  // An out_fps of zero means no separate output rate. The small tolerance forgives rounding noise,
  // but 29.97 against 30 still refuses the plain cut.
  if (s.out_fps > 0 && std::abs(s.out_fps - s.fps) > 1e-6) return false;
  if (!s.out_fit.empty() && s.out_fit != "stretch") return false;
  if (!s.color_tags.empty()) return false;
  if (id_is(s.codec, {"webpanim", "ffv1", "tiff", "gif"}) || is_audio_only(s.codec)) return false;
  if (!s.audio_codec.empty() || s.audio_hz != 0 || s.audio_ch != 0) return false;
  return s.loudness >= 0;  // NaN fails too
}
bool is_image_output(std::string_view c) {
  return id_is(c, {"gif", "webpanim"}) || still_ext(c).has_value();
}

// Turns "#ff8800" into "0xFF8800", the form ffmpeg reads as a colour. Short forms such as "#fff"
// and anything malformed become black, and so does "#000000", so black has a single spelling.
std::string hex_color(std::string_view bg) {
  std::string_view t = text::trim_unicode(bg);
  if (t.size() != 7 || t[0] != '#') return "black";
  std::string out = "0x";
  for (char c : t.substr(1)) {
    bool hex = digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return "black";
    out += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out == "0x000000" ? "black" : out;
}

std::string still_encoder(std::string_view ext) {
  if (ext == "jpg") return "mjpeg";
  if (ext == "tif") return "tiff";
  if (ext == "webp") return "libwebp";
  return "png";
}

Args prores_args(std::string_view profile, bool alpha) {
  const std::string n = prores_profile(profile);
  // Only the 4444 profiles can hold alpha; for the lower ones the alpha flag has no effect.
  const bool full = n == "4" || n == "5";
  return {"-profile:v", n, "-pix_fmt",
          full ? (alpha ? "yuva444p10le" : "yuv444p10le") : "yuv422p10le"};
}

Args dnxhr_args(std::string_view profile) {
  return {"-profile:v", dnxhr_profile(profile), "-pix_fmt", dnxhr_pix_fmt(profile)};
}

Args vp9_args(const exportrec::ExportSpec& spec, bool alpha) {
  Args out = {"-row-mt", "1"};
  if (spec.bitrate)
    out.insert(out.end(), {"-b:v", kbit(*spec.bitrate)});
  else
    out.insert(out.end(), {"-crf", std::to_string(spec.quality), "-b:v", "0"});
  out.insert(out.end(), {"-pix_fmt", alpha ? "yuva420p" : "yuv420p"});
  return out;
}

Args encoder_args(const exportrec::ExportSpec& spec, std::string_view encoder, bool plain_cut) {
  const std::string mode = rate_mode_of(spec);
  // A mode other than "quality" implies a bitrate, so the value_or(0) never supplies its zero.
  Args out = mode == "quality" || !rate_mode_supported(encoder, mode)
                 ? quality_args(encoder, spec.quality, spec.bitrate)
                 : bitrate_args(encoder, mode, spec.bitrate.value_or(0), spec.maxrate);
  // The NVENC lists built above contain no -preset, so this one does not compete with another.
  if (plain_cut && encoder.ends_with("_nvenc")) out.insert(out.end(), {"-preset", "p2"});
  // Ten bits are honoured only for HEVC and AV1; a depth of 10 with any other codec id is written
  // as 8-bit.
  const bool ten_bit = spec.depth == 10 && (is_hevc(spec.codec) || is_av1(spec.codec));
  const std::string profile(text::trim_unicode(spec.profile));
  if (!profile.empty())
    out.insert(out.end(), {"-profile:v", profile});
  else if (ten_bit && is_hevc(spec.codec))
    out.insert(out.end(), {"-profile:v", "main10"});
  if (spec.gop != 0) out.insert(out.end(), {"-g", std::to_string(spec.gop)});
  out.insert(out.end(), {"-pix_fmt", pix_fmt_for(encoder, ten_bit)});
  if (!is_mov_codec(spec.codec)) out.insert(out.end(), {"-movflags", "+faststart"});
  return out;
}

}  // namespace ffmpeg
