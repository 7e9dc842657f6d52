/*
 * Builds the argument list by appending to one vector, with the branch chosen by the first codec
 * test that holds. The moving kinds put the sound before the video codec; EXR and still images
 * never call the sound step, so an audio label has no effect on them.
 */
#include "src/media/gpu_outargs.h"

#include "src/media/derived.h"

namespace gpuexport {
namespace {

// The two lists must be different objects: inserting a vector's own range into itself is
// undefined.
void append(Args& to, const Args& more) {
  to.insert(to.end(), more.begin(), more.end());
}

}  // namespace

void audio_map_args(const std::optional<std::string>& label, const std::optional<Args>& audio,
                    Args& args, const Args& defaults) {
  if (!label) return;
  append(args, {"-map", *label});
  // A list that is present but empty still replaces the defaults.
  append(args, audio ? *audio : defaults);
}

Args output_args(const exportrec::ExportSpec& spec, const std::string& encoder,
                 const std::optional<std::string>& audio_label, std::optional<Args> audio,
                 std::uint32_t bits, const std::filesystem::path& output) {
  using namespace ffmpeg;
  const std::string id = codec_key(spec.codec);
  const auto still = still_ext(spec.codec);
  const bool exr = id == "exr";
  // EXR takes the alpha wish directly; other codecs must also be able to keep it.
  const bool alpha = spec.alpha && (exr || codec_keeps_alpha(spec.codec));
  // A total of 0, a negative one or one that is not a number becomes 0.04 seconds.
  const std::string d = fixed_text(spec.total > 0.04 ? spec.total : 0.04, 4);
  const Args pcm = {"-c:a", "pcm_s16le"};
  Args out;
  auto sound = [&](const Args& defaults) { audio_map_args(audio_label, audio, out, defaults); };

  if (!exr && !still && !is_nested(spec.codec)) append(out, color_tag_args(spec.color_tags));
  auto video = [&](const std::string& codec) { append(out, {"-t", d, "-c:v", codec}); };
  if (exr) {
    video("exr");
    append(out, {"-compression", "zip1", "-pix_fmt", alpha ? "gbrapf32le" : "gbrpf32le"});
  } else if (still) {
    video(still_encoder(*still));
    append(out, still_codec_args(*still, spec.quality, alpha));
    // PNG gets 16 bits per channel for 16 and 32 alike, else 8. JPEG ignores the depth.
    const bool deep = bits == 16 || bits == 32;
    if (*still == "png")
      append(out,
             {"-pix_fmt", deep ? (alpha ? "rgba64be" : "rgb48be") : (alpha ? "rgba" : "rgb24")});
    else if (*still == "jpg")
      append(out, {"-pix_fmt", "yuvj420p"});
  } else if (is_nested(spec.codec)) {
    sound(pcm);
    video("ffv1");
    append(out, {"-pix_fmt", alpha ? "bgra" : "bgr0", "-slices", "24", "-slicecrc", "0"});
  } else if (is_prores4444(spec.codec)) {
    sound(pcm);
    video("prores_ks");
    append(out, {"-profile:v", "4444", "-pix_fmt", alpha ? "yuva444p10le" : "yuv444p10le"});
  } else if (is_webm_codec(spec.codec)) {
    sound({"-c:a", "libopus", "-b:a", "160k"});
    video("libvpx-vp9");
    append(out, vp9_args(spec, alpha));
  } else if (is_prores(spec.codec)) {
    sound(pcm);
    append(out, timecode_args(spec.timecode));
    video("prores_ks");
    append(out, prores_args(spec.profile, alpha));
  } else if (is_dnxhr(spec.codec)) {
    sound(pcm);
    append(out, timecode_args(spec.timecode));
    video("dnxhd");
    append(out, dnxhr_args(spec.profile));
  } else {
    // A caller's own audio arguments override either choice.
    sound(is_mov_codec(spec.codec) ? pcm : Args{"-c:a", "aac", "-b:a", "192k"});
    append(out, timecode_args(spec.timecode));
    video(encoder);
    append(out, encoder_args(spec, encoder, false));
  }
  append(out, {"-y", output.string()});
  return out;
}

}  // namespace gpuexport
