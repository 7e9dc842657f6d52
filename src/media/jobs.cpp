/*
 * Runs the ffmpeg jobs that work on one source: re-reading it with another rate, alpha mode or
 * loop count, playing a stretch backwards, and writing an MP4 or a sharing copy to a destination
 * the page names. Each job finds the tools, gathers its facts, and hands encode_to a function that
 * builds the arguments for whatever path the encoder writes to. Interpret and reverse_proxy keep
 * results in the proxy folder under names made from their parameters, and reuse a whole file found
 * there. The destination jobs encode anew on each call, after check_dest has accepted the path.
 * Failures travel up as text, and the ffmpeg_ functions turn struct results into JSON.
 */
#include "src/media/jobs.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "src/core/fileio.h"
#include "src/core/grants.h"
#include "src/core/text.h"
#include "src/files/exportfs.h"
#include "src/media/derived.h"
#include "src/media/graph_time.h"
#include "src/media/proxy.h"
#include "src/media/runner.h"
#include "src/store/storage.h"

namespace fs = std::filesystem;

namespace ffmpeg {
namespace {

using json = jsonx::json;

// A rate the page or the probe gives counts only when it is a real positive number.
bool usable_rate(double r) {
  // Infinity and not-a-number fail here as well as zero, because interpret and interpret_args
  // divide one rate by the other.
  return std::isfinite(r) && r > 0;
}

// Keeps the count of plays within 1 to 1000: 0 becomes 1 and 5000 becomes 1000. The folder name
// and the encode both use the clamped count, so requests that give the same video share one
// result.
std::uint32_t clamp_loops(std::uint32_t loops) {
  return loops == 0 ? 1 : std::min<std::uint32_t>(loops, 1000);
}

// An unknown or empty word counts as straight, the same fallback interpret_args takes, so the
// folder name agrees with the picture inside it.
std::string alpha_word(std::string_view alpha) {
  if (alpha == "premul" || alpha == "invert" || alpha == "ignore") return std::string(alpha);
  return "straight";
}

// A bare file name has no parent folder to create, so it succeeds at once.
std::expected<void, std::string> make_parent(const fs::path& out) {
  if (!out.has_parent_path()) return {};
  if (int err = storage::create_dir_all(out.parent_path()); err != 0)
    return std::unexpected(storage::os_error(err));
  return {};
}

// One encode into the page's destination: the old file there is replaced only by a whole one.
std::expected<void, std::string> encode_dest(lib::App& app, FfmpegState& state,
                                             const fs::path& ffmpeg,
                                             const std::function<Args(const fs::path&)>& args_for,
                                             double duration, const std::string& job,
                                             const fs::path& out) {
  if (auto made = make_parent(out); !made) return made;
  // The lock is held until the encode returns, so two jobs for the same destination take turns.
  auto held = lock_output(out);
  return encode_to(app, state, ffmpeg, args_for, duration, job, out, Flush::Yes);
}

}  // namespace

json to_json(const InterpretResult& r) {
  json j = json::object();
  j["path"] = r.path;
  j["info"] = to_json(r.info);
  return j;
}

// The name carries every choice that changes the result, so another rate, alpha mode or loop count
// gets its own folder and an earlier result is never taken for it. A new parameter that affects
// the encode has to be added here too.
std::string interpret_folder(std::string_view path, double fps, std::string_view alpha,
                             std::uint32_t loops) {
  return "interp-" + proxy_name(path) + "-" + std::to_string(millis_signed(fps)) + "-" +
         alpha_word(alpha) + "-" + std::to_string(clamp_loops(loops));
}

Args interpret_args(std::string_view path, std::string_view alpha, std::uint32_t loops,
                    double source_fps, double fps, bool has_audio, bool has_alpha,
                    const fs::path& output) {
  Args a = {"-hide_banner"};
  // ffmpeg counts the repeats after the first play, so 3 loops become "-stream_loop 2" and a
  // single play needs no option. It applies to the input that follows, so it must stay ahead of
  // input_args.
  if (loops >= 2) {
    a.emplace_back("-stream_loop");
    a.push_back(std::to_string(loops - 1));
  }
  const bool retimed =
      usable_rate(source_fps) && usable_rate(fps) && std::fabs(source_fps - fps) > 0.000001;
  // Before the input, -r makes ffmpeg ignore the stored timestamps and read the frames at this
  // rate, so every frame is kept and only its time changes. After the input it would drop or
  // repeat frames instead.
  if (retimed) {
    a.emplace_back("-r");
    a.push_back(shortest_text(fps));
  }
  Args in = input_args(path);
  a.insert(a.end(), in.begin(), in.end());

  std::string filter = "format=yuv422p10le";
  bool out_alpha = false;
  // Without alpha in the source, or with "ignore", the 4:2:2 format above stays and no alpha is
  // written.
  if (has_alpha && alpha != "ignore") {
    out_alpha = true;
    // Premultiplied colour is divided by its alpha to make it straight: red 16384 under alpha
    // 32768 becomes about 32767. The max with 1 avoids dividing by zero on clear pixels, and the
    // min holds a colour brighter than its alpha at the 16-bit top.
    if (alpha == "premul")
      filter =
          "format=gbrap16le,geq=r='min(65535,r(X,Y)*65535/max(alpha(X,Y),1))':"
          "g='min(65535,g(X,Y)*65535/max(alpha(X,Y),1))':"
          "b='min(65535,b(X,Y)*65535/max(alpha(X,Y),1))':a='alpha(X,Y)',format=yuva444p10le";
    else if (alpha == "invert")
      filter =
          "format=yuva444p10le,split[i0][i1];[i1]alphaextract,negate[i2];[i0][i2]alphamerge,"
          "format=yuva444p10le";
    else
      filter = "format=yuva444p10le";
  }
  // Only the invert graph has labelled branches: one copy keeps the colour, the other yields the
  // negated alpha, and the two are merged. It goes in as a complex graph and its output has to be
  // mapped by label, while the plain filters map the first video stream.
  if (filter.find('[') != std::string::npos) {
    a.emplace_back("-filter_complex");
    a.push_back("[0:v]" + filter + "[iv]");
    a.emplace_back("-map");
    a.emplace_back("[iv]");
  } else {
    a.emplace_back("-vf");
    a.push_back(filter);
    a.emplace_back("-map");
    a.emplace_back("0:v:0");
  }
  // An explicit -map turns off ffmpeg's own choice of streams, so the sound has to be named too.
  // The question mark lets the encode go on if the stream is absent.
  if (has_audio) {
    a.emplace_back("-map");
    a.emplace_back("0:a:0?");
  }
  // Profile 4 is a 4:4:4:4 ProRes that can hold alpha and profile 3 a 4:2:2 one that cannot, so
  // the profile has to follow the pixel format chosen above.
  for (const char* s : {"-c:v", "prores_ks", "-profile:v"}) a.emplace_back(s);
  a.emplace_back(out_alpha ? "4" : "3");
  if (out_alpha) {
    a.emplace_back("-alpha_bits");
    a.emplace_back("16");
  }
  if (has_audio) {
    // The sound changes speed by the same ratio as the picture, or the two would drift apart. From
    // 24 to 60 the ratio is 2.5, which atempo_chain writes as a factor of 2 and one of 1.25.
    if (retimed) {
      a.emplace_back("-af");
      a.push_back(atempo_chain(fps / source_fps));
    }
    a.emplace_back("-c:a");
    a.emplace_back("pcm_s16le");
  } else {
    a.emplace_back("-an");
  }
  a.emplace_back("-y");
  a.push_back(text::to_valid_utf8(output.string()));
  return a;
}

std::expected<InterpretResult, std::string> interpret(lib::App& app, FfmpegState& state,
                                                      const std::string& job,
                                                      const std::string& path,
                                                      const std::string& alpha, double fps,
                                                      std::uint32_t loops) {
  auto t = tools(state);
  if (!t) return std::unexpected(t.error());
  auto src = probe(state, path);
  if (!src) return std::unexpected(src.error());
  if (!src->has_video) return std::unexpected(std::string(NO_VIDEO_TEXT));
  const std::uint32_t n = clamp_loops(loops);
  auto dir = proxy_dir(app);
  if (!dir) return std::unexpected(dir.error());
  const fs::path folder = *dir / interpret_folder(path, fps, alpha, n);
  if (int err = storage::create_dir_all(folder); err != 0)
    return std::unexpected(storage::os_error(err));
  const fs::path name = fs::path(path).filename();
  // A path that ends in a separator has no file name, so the output falls back to "clip".
  const std::string stem = name.empty() ? std::string("clip") : name.stem().string();
  const fs::path out = folder / (stem + "_interp.mov");

  // Probes the finished file, not the source, so the page gets the new rate and duration.
  auto answer = [&]() -> std::expected<InterpretResult, std::string> {
    auto info = probe(state, out.string());
    if (!info) return std::unexpected(info.error());
    return InterpretResult{text::to_valid_utf8(out.string()), *info};
  };
  if (whole_file(out)) return answer();
  {
    auto held = lock_output(out);
    // Looks again under the lock: another call may have finished the same file while this one
    // waited.
    if (!whole_file(out)) {
      // The expected length of the output, given to encode_to. A 10 s source at 24 played 3 times
      // at 25 lasts 30 * 24 / 25 = 28.8 s.
      double duration = src->duration * n;
      if (usable_rate(src->fps) && usable_rate(fps)) duration *= src->fps / fps;
      auto ran = encode_to(
          app, state, t->ffmpeg,
          [&](const fs::path& part) {
            return interpret_args(path, alpha, n, src->fps, fps, src->has_audio, src->alpha, part);
          },
          duration, job, out);
      if (!ran) return std::unexpected(ran.error());
    }
  }
  return answer();
}

std::expected<Stretch, std::string> reverse_stretch(double in, double out) {
  // A start before the source reads from its beginning; not-a-number times give no stretch.
  const double start = std::isnan(in) ? in : std::max(in, 0.0);
  // Measured from the clamped start: -2 to 5 gives a start of 0 and a length of 5, not 7. The
  // negated test below also refuses a not-a-number length, which a plain "length <= 0" would let
  // through.
  const double length = out - start;
  if (!(length > 0)) return std::unexpected(std::string(EMPTY_RANGE_TEXT));
  // ffmpeg's reverse filters hold the whole stretch in memory before giving out its last frame
  // first, so the length has to be bounded.
  if (length > REVERSE_LIMIT_S) {
    const double shown = std::isfinite(length) ? std::nearbyint(length) : length;
    return std::unexpected("Развернуть можно отрезок до " + shortest_text(REVERSE_LIMIT_S) +
                           " с — этот " +
                           (std::isfinite(shown) ? shortest_text(shown) : std::string("∞")) +
                           " с. Разрежьте клип короче.");
  }
  return Stretch{start, length};
}

// Built from the clamped start and the end, so requests from -2 and from 0 to the same end share
// one file.
std::string reverse_file_name(std::string_view path, const Stretch& s) {
  return "rev-" + proxy_name(path) + "-" + std::to_string(millis_signed(s.start)) + "-" +
         std::to_string(millis_signed(s.start + s.length)) + ".mp4";
}

Args reverse_args(std::string_view path, const Stretch& s, const fs::path& output) {
  // Placed before the input, -ss and -t limit what is read, so only the stretch gets reversed.
  // After it they would cut the already reversed stream and pick the wrong part.
  Args a = {"-hide_banner", "-ss", fixed_text(s.start, 4), "-t", fixed_text(s.length, 4)};
  Args in = input_args(path);
  a.insert(a.end(), in.begin(), in.end());
  // The height is capped at 720 and never enlarged, with -2 giving an even width in proportion:
  // 1920x1080 becomes 1280x720. The comma inside min is escaped because a bare one would end the
  // filter. With scene-cut keyframes off, keyframes come every 12 frames, which keeps seeking
  // short.
  for (const char* x : {"-vf",
                        "reverse,scale=-2:min(720\\,ih)",
                        "-af",
                        "areverse",
                        "-c:v",
                        "libx264",
                        "-preset",
                        "veryfast",
                        "-crf",
                        "28",
                        "-g",
                        "12",
                        "-sc_threshold",
                        "0",
                        "-pix_fmt",
                        "yuv420p",
                        "-movflags",
                        "+faststart",
                        "-c:a",
                        "aac",
                        "-b:a",
                        "128k",
                        "-y"})
    a.emplace_back(x);
  a.push_back(text::to_valid_utf8(output.string()));
  return a;
}

std::expected<std::string, std::string> reverse_proxy(lib::App& app, FfmpegState& state,
                                                      const std::string& job,
                                                      const std::string& path, double in,
                                                      double out) {
  auto t = tools(state);
  if (!t) return std::unexpected(t.error());
  auto stretch = reverse_stretch(in, out);
  if (!stretch) return std::unexpected(stretch.error());
  auto dir = proxy_dir(app);
  if (!dir) return std::unexpected(dir.error());
  const fs::path file = *dir / reverse_file_name(path, *stretch);
  const std::string answer = text::to_valid_utf8(file.string());
  if (whole_file(file)) return answer;
  auto held = lock_output(file);
  // The first check skips the lock when the file is ready; this one catches a file finished during
  // the wait.
  if (whole_file(file)) return answer;
  auto ran = encode_to(
      app, state, t->ffmpeg,
      [&](const fs::path& part) { return reverse_args(path, *stretch, part); }, stretch->length,
      job, file);
  if (!ran) return std::unexpected(ran.error());
  return answer;
}

// Accepts a destination that was chosen in a save window or lies in the export folder, and refuses
// one that is the source itself. `chosen` is the name looked up among the grants and may differ
// from `out`, the file really written.
std::expected<void, std::string> check_dest(std::string_view source, const fs::path& out,
                                            const fs::path& chosen) {
  const std::string shown = text::to_valid_utf8(out.string());
  if (!storage::page_path_ok(out.string()))
    return std::unexpected(std::string(exportfs::PATH_REFUSED_TEXT));
  bool allowed = grants::save_chosen(chosen);
  if (!allowed) {
    if (auto exports = exportfs::export_dir()) {
      // The path has to lie inside both as written and with links resolved, so a link in the
      // export folder that leads elsewhere is refused. weakly_canonical accepts a file that does
      // not exist yet; an error from either call counts as a refusal.
      std::error_code ec1, ec2;
      fs::path root = fs::weakly_canonical(*exports, ec1);
      fs::path real = fs::weakly_canonical(out, ec2);
      allowed =
          !ec1 && !ec2 && exportfs::path_inside(*exports, out) && exportfs::path_inside(root, real);
    }
  }
  if (!allowed) return std::unexpected(std::string(DEST_REFUSED_TEXT) + shown);
  // Compares the file really written: sharing a.mp4 under the chosen name a.mov would end up on
  // a.mp4 again.
  if (same_file(fs::path(std::string(source)), out))
    return std::unexpected(std::string(SAME_FILE_TEXT) + shown);
  return {};
}

std::expected<std::string, std::string> to_mp4(lib::App& app, FfmpegState& state,
                                               const std::string& job, const std::string& path,
                                               const std::string& dest) {
  auto t = tools(state);
  if (!t) return std::unexpected(t.error());
  const fs::path out(dest);
  if (auto ok = check_dest(path, out); !ok) return std::unexpected(ok.error());
  auto src = probe(state, path);
  if (!src) return std::unexpected(src.error());
  auto ran = encode_dest(
      app, state, t->ffmpeg,
      [&](const fs::path& part) {
        Args a = input_args(path);
        h264_proxy_args(a);
        a.emplace_back("-y");
        a.push_back(text::to_valid_utf8(part.string()));
        return a;
      },
      src->duration, job, out);
  if (!ran) return std::unexpected(ran.error());
  return text::to_valid_utf8(out.string());
}

// Swaps the last extension or adds a missing one: "clip.mov" becomes "clip.webm" with alpha and
// "clip.mp4" without.
fs::path share_proxy_path(const fs::path& dest, bool alpha) {
  fs::path out = dest;
  out.replace_extension(alpha ? "webm" : "mp4");
  return out;
}

std::expected<std::string, std::string> share_proxy(lib::App& app, FfmpegState& state,
                                                    const std::string& job, const std::string& path,
                                                    const std::string& dest) {
  auto t = tools(state);
  if (!t) return std::unexpected(t.error());
  // The probe has to come before the destination check, because the source's alpha decides the
  // extension and so the path to be checked.
  auto src = probe(state, path);
  if (!src) return std::unexpected(src.error());
  const fs::path out = share_proxy_path(fs::path(dest), src->alpha);
  // The name the save window answered grants the one beside it with the extension swapped.
  if (auto ok = check_dest(path, out, fs::path(dest)); !ok) return std::unexpected(ok.error());
  auto ran = encode_dest(
      app, state, t->ffmpeg,
      [&](const fs::path& part) {
        return proxy_filter(input_args(path), part, src->alpha, src->vfr, std::nullopt);
      },
      src->duration, job, out);
  if (!ran) return std::unexpected(ran.error());
  return text::to_valid_utf8(out.string());
}

Args share_video_args(std::string_view path, bool vfr, std::uint64_t max_bytes,
                      const fs::path& output) {
  Args a = input_args(path);
  a.emplace_back("-vf");
  // Limits the longer side to 1280 without enlarging, and -2 makes the other side even and in
  // proportion: 1920x1080 becomes 1280x720, and 1080x1920 becomes 720x1280. A square picture takes
  // the height branch.
  a.emplace_back(
      "scale=w='if(gt(iw\\,ih)\\,min(1280\\,iw)\\,-2)':h='if(gt(iw\\,ih)\\,-2\\,min(1280\\,ih))'");
  // A source with a variable frame rate is brought to a constant 30.
  if (vfr)
    for (const char* s : {"-fps_mode", "cfr", "-r", "30"}) a.emplace_back(s);
  h264_proxy_args(a);
  // ffmpeg stops writing at about the -fs size. The extra 1024 bytes let a file that was cut there
  // end above max_bytes, which share_video reports as over. Near the top of the type the sum would
  // wrap round to a tiny limit, so it is held at the maximum; 0 means no limit.
  if (max_bytes > 0) {
    constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
    a.emplace_back("-fs");
    a.push_back(std::to_string(max_bytes > kTop - 1024 ? kTop : max_bytes + 1024));
  }
  a.emplace_back("-y");
  a.push_back(text::to_valid_utf8(output.string()));
  return a;
}

json to_json(const ShareVideo& r) {
  json j = json::object();
  j["path"] = r.path;
  j["bytes"] = r.bytes;
  j["over"] = r.over;
  return j;
}

std::expected<ShareVideo, std::string> share_video(lib::App& app, FfmpegState& state,
                                                   const std::string& job, const std::string& path,
                                                   const std::string& dest,
                                                   std::uint64_t max_bytes) {
  auto t = tools(state);
  if (!t) return std::unexpected(t.error());
  const fs::path out(dest);
  if (auto ok = check_dest(path, out); !ok) return std::unexpected(ok.error());
  auto src = probe(state, path);
  if (!src) return std::unexpected(src.error());
  auto ran = encode_dest(
      app, state, t->ffmpeg,
      [&](const fs::path& part) { return share_video_args(path, src->vfr, max_bytes, part); },
      src->duration, job, out);
  if (!ran) return std::unexpected(ran.error());
  ShareVideo r{text::to_valid_utf8(out.string()), 0, false};
  struct stat st {};
  // If the size cannot be read, bytes stays 0 and over stays false.
  if (::stat(out.c_str(), &st) == 0) r.bytes = static_cast<std::uint64_t>(st.st_size);
  r.over = max_bytes > 0 && r.bytes > max_bytes;
  return r;
}

std::expected<json, std::string> ffmpeg_interpret(lib::App& app, FfmpegState& state,
                                                  std::string job, std::string path, double fps,
                                                  std::string alpha, std::uint32_t loops) {
  auto r = interpret(app, state, job, path, alpha, fps, loops);
  if (!r) return std::unexpected(r.error());
  return to_json(*r);
}

std::expected<std::string, std::string> ffmpeg_reverse_proxy(lib::App& app, FfmpegState& state,
                                                             std::string job, std::string path,
                                                             double in, double out) {
  return reverse_proxy(app, state, job, path, in, out);
}

std::expected<std::string, std::string> ffmpeg_to_mp4(lib::App& app, FfmpegState& state,
                                                      std::string job, std::string path,
                                                      std::string dest) {
  return to_mp4(app, state, job, path, dest);
}

std::expected<std::string, std::string> ffmpeg_share_proxy(lib::App& app, FfmpegState& state,
                                                           std::string job, std::string path,
                                                           std::string dest) {
  return share_proxy(app, state, job, path, dest);
}

// A file above the limit is still a success with "over" set, so the caller has to look at that
// field as well as at the error.
std::expected<json, std::string> ffmpeg_share_video(lib::App& app, FfmpegState& state,
                                                    std::string job, std::string path,
                                                    std::string dest, std::uint64_t max_bytes) {
  auto r = share_video(app, state, job, path, dest, max_bytes);
  if (!r) return std::unexpected(r.error());
  return to_json(*r);
}

}  // namespace ffmpeg
