/*
 * Builds the ffmpeg command line for one export: the inputs, the filter graph that stacks clips
 * and adjustment layers, the sound mix and the encoder options. `begin_export` checks the request
 * and lays out the inputs, `composite` stacks the picture, `sound_stage` mixes the sound, and
 * `output_stage` turns the result into arguments; `export_command` runs them in that order. They
 * share one `ExportGraph`, adding text to its `statements` while `current` and `sound` name the
 * links that hold the result so far. Input numbers are worked out from a fixed order: the base
 * canvas, the clips, the extra pictures, then the opacity masks. `check_graph` stands apart and
 * tests a finished argument list by its text alone.
 */
#include "src/media/export_graph.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "src/core/text.h"
#include "src/media/derived.h"
#include "src/media/filtergraph.h"
#include "src/media/graph_time.h"
#include "src/media/proxy.h"
#include "src/media/runner.h"

namespace ffmpeg {
namespace {

namespace fs = std::filesystem;
using exportrec::ExportClip;
using exportrec::ExportSpec;

// Clip angles are in degrees while ffmpeg's rotate filter takes radians, so 90 is written as about
// 1.5708.
constexpr double kRadiansPerDegree = 0.017453292519943295;

std::string num(std::uint64_t v) {
  return std::to_string(v);
}
std::string t4(double v) {
  return fixed_text(v, 4);
}
std::string t6(double v) {
  return fixed_text(v, 6);
}

// The larger of v and floor; a value that is not a number gives floor.
double at_least(double v, double floor) {
  // A comparison with NaN is false, so NaN takes the floor branch. `std::max(v, floor)` would hand
  // the NaN back instead.
  return v > floor ? v : floor;
}

bool blank(std::string_view s) {
  return text::trim_unicode(s).empty();
}

// `more` is taken by value, so a braced list or a function's result can be passed and its strings
// moved into `to`.
void append(Args& to, Args more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// A generated clip's colour: white space and any leading "#" signs dropped, then six hexadecimal
// digits, or black.
std::string generated_color(std::string_view color) {
  std::string_view t = text::trim_unicode(color);
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  std::string c = hex_color("#" + std::string(t));
  return c == "black" ? "0x000000" : c;
}

// Whether ffmpeg's image demuxer takes the path for a numbered series ("%d" once, every other
// "%" doubled) or a glob ("%" before a glob sign) rather than for one file; it is then chosen
// whatever the file holds.
bool expands_as_pattern(std::string_view p) {
  // "shot%04d.png" has one counter and counts as a series; "50%%.png" has none and "a%d_%d.png"
  // has two, so neither does. In "100%.png" a "." follows the sign, which clears `valid`, so that
  // name is one file too.
  int counters = 0;
  bool valid = true;
  bool glob = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') continue;
    // A glob sign counts only directly after "%". The same "%" also clears `valid` further down,
    // but `glob` decides the result by itself.
    if (i + 1 < p.size() && std::string_view("*?[]{}").find(p[i + 1]) != std::string_view::npos)
      glob = true;
    std::size_t k = i + 1;
    while (k < p.size() && p[k] >= '0' && p[k] <= '9') ++k;
    if (k < p.size() && p[k] == '%') {
      i = k;  // "%%" stands for itself
    } else if (k < p.size() && p[k] == 'd') {
      ++counters;
      // Moving `i` to the "d" leaves the digits between behind; the loop's own step then goes past
      // it.
      i = k;
    } else {
      valid = false;
    }
  }
  return glob || (valid && counters == 1);
}

}  // namespace

// With "-pattern_type none" the image demuxer opens the name literally. The options go in just for
// names it would expand, so any other picture keeps ffmpeg's own choice of demuxer.
Args picture_input(std::string_view path) {
  Args a;
  if (expands_as_pattern(path)) a = {"-f", "image2", "-pattern_type", "none"};
  append(a, media_input_args(path));
  return a;
}

namespace {

// A start written with four decimals, on the nearest frame.
double delay_frames(double at, double fps) {
  // The time is read back from its four-decimal text, so the frame is chosen from the rounded
  // figure. At 30 fps a start of 1.01 is 30.3 frames, which rounds to 30 and gives 1.0 s. A rate
  // that is zero, negative or not finite returns the written start without dividing.
  const double written = std::strtod(t4(at).c_str(), nullptr);
  if (!(fps > 0) || !std::isfinite(fps)) return written;
  return std::round(written * fps) / fps;
}

// A label that names a stream of an input file ("0:v", "3:a") rather than a link of the graph.
bool is_input_label(std::string_view label) {
  // At least one digit must come first, followed by the end or a colon. "0:v" and "12" pass; "o3"
  // and "vcat" do not, so the labels made for the graph must not start with a bare number.
  std::size_t k = 0;
  while (k < label.size() && label[k] >= '0' && label[k] <= '9') ++k;
  return k > 0 && (k == label.size() || label[k] == ':');
}

// Entries of another kind still take an ffmpeg input and a stack position and may give sound. They
// are skipped only where a picture is needed.
bool is_video(const ExportClip& c) {
  return c.kind == "video";
}

// The clip whose picture is clip c's track matte: only a video clip kept for its users
// (`matte_only`) is one, and only a video clip that is itself shown uses one. Any other `trkmat`
// is ignored and the clip is stacked as if it had none.
std::optional<std::size_t> track_matte_source(std::span<const ExportClip> clips, std::size_t c) {
  const auto& tm = clips[c].trkmat;
  // The bound is tested before `src` is used as an index, so an index past the end means no matte.
  // As the user must be shown and the source must be `matte_only`, a clip cannot be its own matte
  // and mattes cannot be chained.
  if (!tm || !is_video(clips[c]) || clips[c].matte_only || tm->src >= clips.size()) return {};
  const ExportClip& s = clips[tm->src];
  if (!is_video(s) || !s.matte_only) return {};
  return tm->src;
}

// Whether one of the clip's tracks makes an expression ffmpeg's parser refuses.
bool has_overlong_track(const ExportClip& c) {
  // Each track is counted with the factor its expression is later written with: 1 for the others,
  // radians per degree for rotation. If a track gains another factor where it is written, it has
  // to change here too.
  if (!c.kf) return false;
  const auto& k = *c.kf;
  for (const auto* track : {&k.x, &k.y, &k.scale, &k.scaleY, &k.opacity, &k.volume})
    if (keyframe_terms(*track, 1) > KEYFRAME_TERMS_MAX) return true;
  return keyframe_terms(k.rot, kRadiansPerDegree) > KEYFRAME_TERMS_MAX;
}

// Matte segments, matte picture and effect pictures of one clip or adjustment layer.
template <class Owner>
void collect_extra_inputs(ExportGraph& g, const Owner& owner, MatteSource& matte,
                          std::vector<std::size_t>& segments,
                          std::vector<std::string>& statements) {
  // The positions stored count from the start of `extra_inputs`; readers add the number of clips
  // plus one to get the ffmpeg input. Blank paths get no input, and `mask_clip` has to skip the
  // same ones to keep segments and inputs paired.
  for (const auto& seg : owner.matte_segs) {
    if (blank(seg.path)) continue;
    segments.push_back(g.extra_inputs.size());
    g.extra_inputs.push_back(seg.path);
  }
  // Two segments or more win over the single matte. With fewer, the single matte is used if its
  // path is not blank.
  if (segments.size() >= 2) {
    matte = {MatteSource::Kind::Segments, 0};
  } else if (owner.matte && !blank(*owner.matte)) {
    // The size is read before the push, so it is the index the new entry is about to get.
    matte = {MatteSource::Kind::One, g.extra_inputs.size()};
    g.extra_inputs.push_back(*owner.matte);
  }
  fx_image_inputs(owner.imgs, g.extra_inputs, statements, g.sequences, g.clips.size() + 1, g.spec.w,
                  g.spec.h);
}

// Makes the picture without compositing: each listed clip is fitted to the frame, gaps become
// colour fillers, and one concat joins them. `t` is the timeline time at which the pieces written
// so far end.
void plain_cut(ExportGraph& g) {
  const ExportSpec& spec = g.spec;
  const std::string rate = shortest_text(spec.fps);
  const std::string colour = hex_color(spec.bg);
  const std::string w = num(spec.w);
  const std::string h = num(spec.h);
  const double frame = 1 / at_least(spec.fps, 1);
  // Gaps shorter than half a frame are ignored. At 25 fps a frame is 0.04 s, so a clip starting
  // 0.01 s after the last one follows it directly, while one starting 1 s later gets a filler.
  const double half = frame / 2;
  double t = 0;
  std::vector<std::string> labels;
  const auto& order = *g.plain;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t c = order[k];
    const ExportClip& clip = g.clips[c];
    const double d = at_least(clip.out - clip.in, frame);
    if (clip.at - t >= half)
      gap_segment(colour, spec.w, spec.h, spec.fps, clip.at - t, k, g.statements, labels);
    const std::string label = "[pc" + num(k) + "]";
    // Input 0 is the base canvas, so clip `c` is input `c + 1`.
    std::string s = "[" + num(c + 1) + ":v]setpts=PTS-STARTPTS,fps=" + rate;
    // A source already in the frame's size and marked to pass skips scaling and conversion. It
    // still gets setsar=1, as concat refuses pieces whose sample aspect ratios differ.
    if (clip.src_pass && clip.src_w == spec.w && clip.src_h == spec.h) {
      s += ",setsar=1";
    } else {
      s += ",scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease" +
           (clip.untagged ? ":in_color_matrix=bt709" : "") +
           ":out_color_matrix=bt709:out_range=tv,pad=" + w + ":" + h +
           ":(ow-iw)/2:(oh-ih)/2:color=" + colour + ",format=yuv420p,setsar=1";
    }
    // The input is read slightly past the clip's end, so the trim brings the piece to its exact
    // length. Timestamps are reset again because concat expects each piece to start at zero.
    s += ",trim=duration=" + t4(d) + ",setpts=PTS-STARTPTS" + label;
    g.statements.push_back(std::move(s));
    labels.push_back(label);
    // Taken from the clip's own start and not added up, so small gaps that were skipped do not
    // pile up into a drift.
    t = clip.at + d;
  }
  // A concat of nothing is no graph: an empty cut is one filler.
  if (spec.total - t >= half || labels.empty())
    gap_segment(colour, spec.w, spec.h, spec.fps,
                labels.empty() ? at_least(spec.total - t, frame) : spec.total - t, order.size(),
                g.statements, labels);
  std::string concat;
  for (const auto& l : labels) concat += l;
  // The count comes from the labels written just before it, so fillers and clips cannot fall out
  // of step with "n".
  concat += "concat=n=" + num(labels.size()) + ":v=1:a=0[vcat]";
  g.statements.push_back(std::move(concat));
  g.current = "vcat";
}

}  // namespace

// The standard library gives 0 when it cannot tell the count. That becomes an empty value here,
// for which `thread_count` has its own defaults.
std::optional<unsigned> online_processors() {
  const unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return std::nullopt;
  return n;
}

// A background export takes half the processors and at least one: 8 give 4, 1 gives 1, an unknown
// count gives 2. Otherwise one processor is left free, so 8 give 7, and an unknown count gives 3.
// With one or two processors the result is empty and no thread options are written, which leaves
// the choice to ffmpeg.
std::optional<unsigned> thread_count(bool background, std::optional<unsigned> processors) {
  if (background) return processors ? std::max(1u, *processors / 2) : 2u;
  if (!processors) return 3u;
  if (*processors >= 3) return *processors - 1;
  return std::nullopt;
}

// Zero, negative and NaN speeds count as 1, so the result can be used as a divisor.
double clip_speed(const ExportClip& clip) {
  return clip.speed > 0 ? clip.speed : 1;
}

// The clip's length as played, from which fade-outs are timed. Remap and ramp points hold source
// time first and played time second, so the last point's second value is the length. Otherwise a
// clip from 1 s to 5 s at speed 2 lasts 2 s. The order of the cases must match the one
// `clip_video` uses for its timing.
double clip_length(const ExportClip& clip) {
  if (!clip.remap.empty()) return clip.remap.back()[1];
  if (clip.ramp.size() >= 2 && remap_expr(clip.ramp)) return clip.ramp.back()[1];
  return (clip.out - clip.in) / clip_speed(clip);
}

// Refuses a plain index past the clips and a track with too many keys before any graph exists. It
// then writes the inputs in the order that later stages compute numbers from: base 0, clips 1 to
// n, extra pictures from n + 1, opacity masks after those. A new kind of input can go at the end,
// but putting one in between shifts the numbers already written into statements.
std::expected<ExportGraph, std::string> begin_export(
    const ExportSpec& spec, std::span<const ExportClip> clips,
    std::span<const exportrec::ExportAdjust> adjust, std::string encoder, fs::path output,
    std::optional<std::vector<std::size_t>> plain, std::optional<unsigned> processors) {
  // An audio-only export is the sound of a plain cut of nothing.
  if (is_audio_only(spec.codec) && !plain) {
    // Without layers, their mattes and effect pictures are not opened as inputs for a file that
    // has no picture.
    adjust = {};
    plain.emplace();
  }
  if (plain)
    for (std::size_t c : *plain)
      if (c >= clips.size()) return std::unexpected(text::fill(PLAIN_INDEX_TEXT, {num(c)}));
  for (std::size_t i = 0; i < clips.size(); ++i)
    if (has_overlong_track(clips[i]))
      return std::unexpected(text::fill(TOO_MANY_KEYS_TEXT, {num(i + 1)}));

  ExportGraph g(spec, clips, adjust, std::move(encoder), std::move(output), std::move(plain));
  const std::size_t n = clips.size();
  // These tables run parallel to the clips or layers and are indexed directly by position from
  // here on, so they need their full size before anything is collected.
  g.clip_matte.resize(n);
  g.clip_matte_segs.resize(n);
  g.layer_matte.resize(adjust.size());
  g.layer_matte_segs.resize(adjust.size());
  g.clip_opacity_mask.resize(n);
  g.layer_track_base.resize(adjust.size());
  g.layer_only.resize(adjust.size());
  g.layer_dropped.resize(adjust.size());
  // A listed clip must be a video clip laid before the layer applies, or its copy would go to
  // a track already used up; the rest of the list stands.
  for (std::size_t j = 0; j < adjust.size(); ++j) {
    for (std::uint64_t c : adjust[j].only)
      if (c < n && c < adjust[j].after && is_video(clips[c]) &&
          std::find(g.layer_only[j].begin(), g.layer_only[j].end(), c) == g.layer_only[j].end())
        g.layer_only[j].push_back(c);
    // A layer whose list loses all its clips is dropped, since applying it to the whole composite
    // would change clips it never named. With `only` = {2} and `after` = 2, clip 2 is not yet
    // laid, so the layer goes. A layer that came with an empty list is kept.
    g.layer_dropped[j] = !adjust[j].only.empty() && g.layer_only[j].empty();
  }
  g.matte_users.resize(n);
  g.matte_rank.resize(n);
  // The base canvas is the composite until the first clip is laid over it. If no clip or filter
  // follows, this stays a stream name, which `output_stage` maps without brackets.
  g.current = "0:v";
  g.image_output = is_image_output(spec.codec);
  g.transparent_output = spec.alpha && codec_keeps_alpha(spec.codec);
  g.video = !spec.no_video && !is_audio_only(spec.codec);
  // True only when clips are really stacked. It gates the effect picture statements, opacity
  // masks, layer tracks and the whole of `composite`; a plain cut gets its picture from
  // `plain_cut` instead.
  g.chains = g.video && !g.plain;
  // A total that is zero or NaN still gives a canvas of 0.04 s, so the inputs made from it have a
  // length.
  g.span = at_least(spec.total, 0.04);

  const double frame = 1 / spec.fps;
  const std::string rate = shortest_text(spec.fps);
  const std::string size = num(spec.w) + "x" + num(spec.h);
  const std::string span = t4(g.span);

  // Extra inputs: clips first, then adjustment layers. Their pictures' labels are made only
  // where something can read them.
  std::vector<std::string> unread;
  // The inputs are added in both cases, so the numbering does not change. The statements go to a
  // list that is thrown away when no clip chain will read their labels, because a label made and
  // not read is a graph error.
  std::vector<std::string>& image_statements = g.chains ? g.statements : unread;
  for (std::size_t i = 0; i < n; ++i)
    if (is_video(clips[i]))
      collect_extra_inputs(g, clips[i], g.clip_matte[i], g.clip_matte_segs[i], image_statements);
  for (std::size_t j = 0; j < adjust.size(); ++j)
    if (!g.layer_dropped[j])
      collect_extra_inputs(g, adjust[j], g.layer_matte[j], g.layer_matte_segs[j], image_statements);

  const std::string base =
      g.transparent_output
          ? "color=c=black@0.0:s=" + size + ":r=" + rate + ":d=" + span + ",format=rgba"
          : "color=c=" + hex_color(spec.bg) + ":s=" + size + ":r=" + rate + ":d=" + span;

  g.threads = thread_count(spec.background, processors);
  // ffmpeg applies "-threads" to the next file named, which here is the base input. The encoder
  // needs its own copy, from `encoder_threads`. The two filter options are global.
  if (g.threads) {
    const std::string t = num(*g.threads);
    g.args = {"-threads", t, "-filter_complex_threads", t, "-filter_threads", t};
  }
  append(g.args, {"-hide_banner", "-f", "lavfi", "-i", base});

  for (const ExportClip& c : clips) {
    const double length = at_least(c.out - c.in, frame);
    // A freeze uses only its first frame, so two frames are read. Other video clips read one
    // export frame's worth of source past the end: at 25 fps and speed 2 that is 0.08 s, so 4 s of
    // source becomes 4.08 s.
    const double read = c.freeze ? 2 * frame : length + (is_video(c) ? clip_speed(c) * frame : 0);
    // A generated clip of type "text" is not a colour source and goes on to the file branches
    // below.
    if (c.gen && c.gen->type != "text") {
      append(g.args, {"-f", "lavfi", "-i",
                      "color=c=" + generated_color(c.gen->color) + ":s=" + size + ":r=" + rate +
                          ":d=" + t4(length)});
    } else if (c.still) {
      // A looped picture has no end of its own, so "-t" is what gives it the clip's length.
      append(g.args, {"-loop", "1", "-framerate", rate, "-t", t4(length)});
      append(g.args, picture_input(c.path));
    } else if (c.seq) {
      // A series without a usable rate of its own is played at the export's rate.
      const double r = c.seq->fps > 0 ? c.seq->fps : spec.fps;
      append(g.args, {"-framerate", shortest_text(r), "-start_number", num(c.seq->start), "-ss",
                      t4(c.in), "-t", t4(read)});
      append(g.args, media_input_args(sequence_path(*c.seq)));
    } else {
      append(g.args, {"-ss", t4(c.in), "-t", t4(read)});
      append(g.args, media_input_args(c.path));
    }
  }

  // Written in list order, so entry `k` becomes input n + 1 + k. Single pictures are looped for
  // the whole span, while a series is read at its own rate without a loop.
  for (std::size_t k = 0; k < g.extra_inputs.size(); ++k) {
    const std::string& path = g.extra_inputs[k];
    if (auto s = g.sequences.find(k); s != g.sequences.end()) {
      append(g.args,
             {"-framerate", shortest_text(s->second.fps), "-start_number", num(s->second.start)});
      append(g.args, media_input_args(path));
    } else {
      append(g.args, {"-loop", "1", "-framerate", rate, "-t", span});
      append(g.args, picture_input(path));
    }
  }

  if (g.chains) {
    std::size_t masks = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const ExportClip& c = clips[i];
      // A track of fewer than two keys gets no mask, and the static opacity is used in
      // `clip_video`. Each mask made here is read once by `mask_clip`, so this test and the stored
      // index must go together.
      if (!is_video(c) || !c.kf || c.kf->opacity.size() < 2) continue;
      const std::string x = *keyframe_expr(c.kf->opacity, at_least(c.at, 0), 1, "T");
      // With 3 clips and 2 extra pictures the first mask is input 6: the base is 0, the clips are
      // 1 to 3 and the pictures 4 and 5.
      const std::size_t input = n + 1 + g.extra_inputs.size() + masks;
      // The geq filter evaluates its expression for every pixel. The mask has one value over its
      // whole area, so 16 by 16 pixels are enough and are then scaled up. The expression uses "T",
      // which is geq's name for time; the filters of the clip chain use "t".
      append(g.args, {"-f", "lavfi", "-i", "color=c=white:s=16x16:r=" + rate + ":d=" + span});
      // The mask multiplies the clip's picture before it is placed: the frame and the clip's
      // effect margin on every side.
      g.statements.push_back("[" + num(input) + ":v]format=gray,geq=lum='255*(" + x +
                             ")',scale=" + num(spec.w + 2 * std::uint64_t{c.room}) + ":" +
                             num(spec.h + 2 * std::uint64_t{c.room}) + "[opk" + num(masks) + "]");
      g.clip_opacity_mask[i] = masks++;
    }
  }

  if (g.plain && g.video) plain_cut(g);

  if (g.chains)
    for (std::size_t j = 0; j < adjust.size(); ++j) {
      if (g.layer_only[j].empty()) continue;
      // The track starts as a clear canvas. `stack_clip` lays a copy of each listed clip on it,
      // moving the stored label on each time.
      const std::string label = "trkb" + num(j);
      g.statements.push_back("color=c=black@0.0:s=" + size + ":r=" + rate + ":d=" + span +
                             ",format=rgba[" + label + "]");
      g.layer_track_base[j] = label;
    }

  // Every user of a matte gets its own numbered link. If clips 1 and 4 use clip 2, they get ranks
  // 0 and 1 and clip 2 counts two users. The count must be complete before `composite`, which
  // splits the matte into that many links when it reaches it.
  for (std::size_t c = 0; c < n; ++c)
    if (auto src = track_matte_source(clips, c)) g.matte_rank[c] = g.matte_users[*src]++;
  return g;
}

// Returns the clip's filter chain in two parts, so that `mask_clip` can change the alpha between
// them. The head reads the source, sets time and rate and fits the picture; the tail does effects,
// scale, rotation and fades and ends in the label "[v" plus the index. A remapped clip also adds
// statements to the graph, so call this once for each clip.
ClipVideo clip_video(ExportGraph& g, std::size_t i) {
  const ExportSpec& spec = g.spec;
  const ExportClip& c = g.clips[i];
  const std::string rate = shortest_text(spec.fps);
  const std::string idx = num(i);
  const double speed = clip_speed(c);
  const double length = clip_length(c);
  const double at = at_least(c.at, 0);
  // The source is fitted with the part of the margin it can fill, and the rest is added as clear
  // padding. With a width of 1920, `room` 40 and `src_room` 10, the fit is 1940 wide and `margin`
  // 30 adds 60, which gives 1920 + 2 * 40.
  const std::uint64_t fit_room = std::min(c.room, c.src_room);
  const std::uint64_t fit_w = spec.w + 2 * fit_room;
  const std::uint64_t fit_h = spec.h + 2 * fit_room;
  const std::uint64_t margin = c.room - fit_room;
  const double sx = c.scale > 0 ? c.scale : 1;
  const double sy = c.scale_y && *c.scale_y > 0 ? *c.scale_y : sx;
  const std::string flags = c.draft ? ":flags=neighbor" : "";
  const std::string bilinear = c.draft ? ":bilinear=0" : "";
  // Masks, effect pictures and timed effect segments work on a picture of known size, and blend
  // and alphamerge need both their inputs equal. Such a clip is therefore padded to its whole box
  // and is not left at its fitted size.
  const bool padded = g.clip_matte[i].kind != MatteSource::Kind::None || !c.imgs.empty() ||
                      g.clip_opacity_mask[i] || c.fx_segs.size() >= 2;
  // Supersampling: the source is fitted at a multiple of the frame and scaled down by the clip
  // scale, which only works while nothing in between depends on the frame's size.
  const std::uint32_t ss =
      !padded && c.src_ss >= 2 && c.fx.empty() && c.fx_pre.empty() && c.room == c.src_room
          ? c.src_ss
          : 1;

  std::string source;
  if (!c.remap.empty()) {
    // The remap statements already put the frames in played order, so the chain starts at their
    // label and later only resets the timestamps to zero.
    for (auto& s : remap_chain(c, i, i + 1, spec.fps)) g.statements.push_back(std::move(s));
    source = "[rmc" + idx + "]";
  } else {
    source = "[" + num(i + 1) + ":v]";
  }

  std::string lead;
  if (c.remap.empty() && c.untagged) lead += "scale=in_color_matrix=bt709,format=rgba,";
  // Keeps the first frame, repeats it without end, numbers the copies at the export's rate and
  // cuts them at the clip's length. A freeze wins over reverse. The comma in "eq(n\\,0)" is
  // escaped because a bare one would end the filter.
  if (c.freeze)
    lead += "select=eq(n\\,0),loop=loop=-1:size=1,setpts=N/" + rate +
            "/TB,trim=duration=" + t4(length) + ",setpts=PTS-STARTPTS,";
  else if (c.reverse)
    lead += "reverse,";

  // Dividing timestamps by the speed plays faster: at speed 2 the frame at 4 s shows at 2 s. A
  // ramp that yields no expression falls back to the constant speed, as in `clip_length`.
  std::string timing;
  if (!c.remap.empty()) {
    timing = "setpts=PTS-STARTPTS";
  } else if (auto e = c.ramp.size() >= 2 ? remap_expr(c.ramp) : std::nullopt) {
    timing = "setpts=(" + *e + ")/TB";
  } else {
    timing = "setpts=(PTS-STARTPTS)/" + t6(speed);
  }
  // The rate conversion follows the timing step, so frames are dropped, repeated or blended
  // according to the speed at which they are played.
  const std::string frames =
      c.fblend ? "minterpolate=fps=" + rate + ":mi_mode=blend" : "fps=" + rate;

  std::optional<std::string> track_x, track_y;
  if (c.kf) {
    if (c.kf->scale.size() >= 2) track_x = keyframe_expr(c.kf->scale, at, 1, "t");
    if (c.kf->scaleY.size() >= 2) track_y = keyframe_expr(c.kf->scaleY, at, 1, "t");
  }
  // The scale track animates the clip's one scale: without a vertical factor of its own the
  // height follows it too, as the static height follows the static scale.
  const bool own_height = c.scale_y && *c.scale_y > 0;
  if (!track_y && !own_height) track_y = track_x;
  const std::string zoom = scale_expr(track_x, track_y, sx, sy, flags, ss);

  // The fades run before the timestamps are moved to the timeline, so their times count from the
  // clip's own start. With alpha=1 only the transparency changes. A fade-out longer than the clip
  // starts at 0.
  std::string fades;
  if (c.lin_in > 0) fades += "fade=t=in:st=0:d=" + t4(c.lin_in) + ":alpha=1,";
  if (c.lin_out > 0)
    fades += "fade=t=out:st=" + t4(at_least(length - c.lin_out, 0)) + ":d=" + t4(c.lin_out) +
             ":alpha=1,";
  // Each fade twice: the alpha is multiplied by the ramp twice, which makes it quadratic.
  if (c.fade_in > 0) {
    // Halfway through, each pass leaves half the alpha, so the two together leave a quarter.
    const std::string f = "fade=t=in:st=0:d=" + t4(c.fade_in) + ":alpha=1,";
    fades += f + f;
  }
  if (c.fade_out > 0) {
    const std::string f = "fade=t=out:st=" + t4(at_least(length - c.fade_out, 0)) +
                          ":d=" + t4(c.fade_out) + ":alpha=1,";
    fades += f + f;
  }

  // Flips come before the rotation, so a flipped clip still turns the way its angle says.
  std::string geometry;
  if (c.flip_h) geometry += "hflip,";
  if (c.flip_v) geometry += "vflip,";
  // One key is enough for rotation, unlike the other tracks, and the static angle is then ignored.
  if (c.kf && !c.kf->rot.empty()) {
    const std::string e = keyframe_expr(c.kf->rot, at, kRadiansPerDegree, "t").value_or("0");
    double widest = 1e-6;
    for (const auto& k : c.kf->rot)
      widest = at_least(std::fabs(k.value) * kRadiansPerDegree, widest);
    // The frame is sized for the largest angle the track reaches.
    geometry += "rotate=" + e + ":c=none:ow=rotw(" + t6(widest) + "):oh=roth(" + t6(widest) + ")" +
                bilinear + ",";
  } else if (std::fabs(c.rot) > 1e-6) {
    const std::string b = t6(c.rot * kRadiansPerDegree);
    geometry += "rotate=" + b + ":c=none:ow=rotw(" + b + "):oh=roth(" + b + ")" + bilinear + ",";
  }
  // A track of one key is no track: the static opacity holds.
  const bool keyed_opacity = c.kf && c.kf->opacity.size() >= 2;
  // Opacity from 0.999 up adds no filter. Keyed opacity is left to the mask that `begin_export`
  // made, so it is not applied twice.
  if (!keyed_opacity && c.opacity < 0.999)
    geometry += "colorchannelmixer=aa=" + t4(at_least(c.opacity, 0)) + ",";

  std::string room;
  if (margin > 0)
    room = "pad=iw+" + num(2 * margin) + ":ih+" + num(2 * margin) + ":" + num(margin) + ":" +
           num(margin) + ":color=0x00000000,";

  std::string fx = c.fx;
  std::string fx_pre = c.fx_pre;
  // Timed effects replace the clip's own effect texts. Their size is the frame plus the full
  // margin, which holds because two segments force `padded` and the head adds the rest of the
  // margin before `fx_pre`. The two stems keep the labels of the two chains apart.
  if (c.fx_segs.size() >= 2) {
    std::vector<TimedFx> post, pre;
    for (const auto& s : c.fx_segs) {
      post.push_back({s.from, s.to, s.fx});
      pre.push_back({s.from, s.to, s.fx_pre});
    }
    const std::uint64_t seg_w = spec.w + 2 * std::uint64_t{c.room};
    const std::uint64_t seg_h = spec.h + 2 * std::uint64_t{c.room};
    fx = fx_seg_chain("fxa" + idx, post, seg_w, seg_h, spec.fps);
    fx_pre = fx_seg_chain("fxb" + idx, pre, seg_w, seg_h, spec.fps);
  }

  // The picture's time becomes timeline time by moving its timestamps as many whole frames as
  // the clip starts late, the count transparent padding would have. The overlay that takes the
  // picture lets the composite through until its first frame, as it would through padding, but
  // without blending a clear frame into every frame before the clip: with padding, 20 clips end
  // to end took four times the plain cut of them.
  // setpts cuts the fraction off its result, so the shift is rounded to the time base itself.
  const std::string delay =
      "setpts=PTS+round(" + t6(delay_frames(at, spec.fps)) + "/TB)[v" + idx + "]";

  // A padded clip is filled out to the exact box with clear pixels. Otherwise the picture keeps
  // its fitted size, at `ss` times the box: a 1920 wide frame with `ss` 2 is fitted at 3840, and
  // `zoom` was built with the same factor.
  std::string fit;
  if (padded) {
    const std::string box = num(fit_w) + ":" + num(fit_h);
    fit = "scale=" + box + ":force_original_aspect_ratio=decrease,pad=" + box +
          ":(ow-iw)/2:(oh-ih)/2:color=0x00000000,";
  } else {
    fit = "scale=" + num(fit_w * ss) + ":" + num(fit_h * ss) +
          ":force_original_aspect_ratio=decrease,";
  }

  ClipVideo v;
  v.padded = padded;
  // `fx_pre` and `fx` are joined to what follows without a comma, so a text that is not empty must
  // end in one. The head also ends in a comma, which lets `mask_clip` continue it with either
  // "split" or the tail.
  v.head = source + lead + timing + "," + frames + ",format=rgba," + fit + room + fx_pre;
  v.tail = fx + zoom + "," + geometry + fades + delay;
  return v;
}

namespace {

// A clear full frame as long as the export, under `label`.
std::string canvas(const ExportGraph& g, const std::string& label) {
  return "color=c=black@0.0:s=" + num(g.spec.w) + "x" + num(g.spec.h) +
         ":r=" + shortest_text(g.spec.fps) + ":d=" + t4(g.span) + ",format=rgba[" + label + "]";
}

// One coordinate of the placement: the static value, or the track's expression of export time
// when it has two keys or more.
std::string place_term(double value, const std::vector<exportrec::Keyframe>* track) {
  // The start given is 0 because the overlay runs after the clip's timestamps have been moved to
  // export time. The filters inside `clip_video` run before that and pass the clip's start
  // instead.
  if (track && track->size() >= 2) return *keyframe_expr(*track, 0, 1, "t");
  return fixed_text(value, 2);
}

// A track matte's own filter turns the source into the matte; an empty text, or one that ends
// in a comma, still needs a filter before the label.
std::string matte_filter(const std::string& text) {
  if (text.empty() || text.back() == ',') return text + "null";
  return text;
}

// Masks (step 1): the clip's statements, its alpha multiplied by its matte and opacity mask.
void mask_clip(ExportGraph& g, std::size_t i, ClipVideo v) {
  // Without masks the head and tail form one statement. Otherwise the head is split in two: one
  // copy keeps the colours, the other gives its alpha, which is multiplied by the masks and merged
  // back before the tail. As the tail scales, flips and rotates, the masks move with the clip.
  const ExportClip& c = g.clips[i];
  const std::string idx = num(i);
  const std::uint32_t w = g.spec.w;
  const std::uint32_t h = g.spec.h;
  // A matte fills the frame; the clip's head is the frame with its effect margin on every side,
  // so the matte gets a clear margin as wide.
  std::string margin;
  if (c.room > 0)
    margin = "pad=" + num(w + 2 * std::uint64_t{c.room}) + ":" +
             num(h + 2 * std::uint64_t{c.room}) + ":" + num(c.room) + ":" + num(c.room) +
             ":color=0x00000000,";
  std::vector<std::string> masks;
  std::vector<std::string> matte;
  const MatteSource& source = g.clip_matte[i];
  if (source.kind == MatteSource::Kind::One) {
    matte.push_back("[" + num(g.clips.size() + 1 + source.position) + ":v]scale=" + num(w) + ":" +
                    num(h) + ",format=rgba," + margin + "alphaextract,format=gray[mkM" + idx + "]");
  } else if (source.kind == MatteSource::Kind::Segments) {
    std::vector<MatteInput> segments;
    std::size_t k = 0;
    for (const auto& seg : c.matte_segs) {
      // Skips what `collect_extra_inputs` skipped. `k` advances only for the segments kept, so
      // each one finds its own input.
      if (blank(seg.path)) continue;
      segments.push_back({seg.from, seg.to, g.clips.size() + 1 + g.clip_matte_segs[i].at(k++)});
    }
    matte_chain(matte, segments, w, h, "mkM" + idx, g.spec.fps, c.room);
  }
  if (source.kind != MatteSource::Kind::None) masks.push_back("mkM" + idx);
  if (g.clip_opacity_mask[i]) masks.push_back("opk" + num(*g.clip_opacity_mask[i]));

  if (masks.empty()) {
    g.statements.push_back(v.head + v.tail);
    return;
  }
  g.statements.push_back(v.head + "split[mkA" + idx + "][mkB" + idx + "]");
  g.statements.push_back("[mkB" + idx + "]format=rgba,alphaextract,format=gray[mkS" + idx + "]");
  for (auto& m : matte) g.statements.push_back(std::move(m));
  std::string alpha = "mkS" + idx;
  // There are at most two masks, so two label names are enough: the first product is "mkK", the
  // second "mkO". Multiplying keeps the result within both, so an alpha of 0.5 under a mask of 0.5
  // gives 0.25. The masks can outlast the clip, and shortest=1 ends the result with the picture.
  for (std::size_t k = 0; k < masks.size(); ++k) {
    const std::string out = (k == 0 ? "mkK" : "mkO") + idx;
    g.statements.push_back("[" + alpha + "][" + masks[k] +
                           "]blend=all_mode=multiply:shortest=1,format=gray[" + out + "]");
    alpha = out;
  }
  g.statements.push_back("[mkA" + idx + "][" + alpha + "]alphamerge=shortest=1," + v.tail);
}

// Steps 1 to 4 for video clip i.
void stack_clip(ExportGraph& g, AdjustLayers& a, std::size_t i) {
  const ExportClip& c = g.clips[i];
  const std::string idx = num(i);
  mask_clip(g, i, clip_video(g, i));
  // Names the link that holds the clip's picture and is still unread. A graph label can be read
  // only once, so each extra use below splits it and moves this name on.
  std::string picture = "v" + idx;

  const bool keyed = c.kf.has_value();
  // The offset counts from the centre of the frame. A picture 960 wide in a frame of 1920 with x
  // at 100 lands at 480 + 100 = 580. With eof_action=pass the composite goes on unchanged once the
  // clip has ended.
  const std::string place = "overlay=x=(" + num(g.spec.w) + "-w)/2+" +
                            place_term(c.x, keyed ? &c.kf->x : nullptr) + ":y=(" + num(g.spec.h) +
                            "-h)/2+" + place_term(c.y, keyed ? &c.kf->y : nullptr) +
                            ":eof_action=pass:format=rgb";

  // Copies for the layers that list the clip, laid as in the composite.
  for (std::size_t j = 0; j < g.adjust.size(); ++j) {
    // Layers already applied take no more copies. For layer 0 and clip 2, "vs0_2" goes onto the
    // layer's track, which becomes "trk0_2", and "vm0_2" goes on to the composite.
    const auto& listed = g.layer_only[j];
    if (a.applied[j] || !a.track[j] || std::find(listed.begin(), listed.end(), i) == listed.end())
      continue;
    const std::string copy = num(j) + "_" + idx;
    g.statements.push_back("[" + picture + "]split[vm" + copy + "][vs" + copy + "]");
    g.statements.push_back("[" + *a.track[j] + "][vs" + copy + "]" + place + "[trk" + copy + "]");
    a.track[j] = "trk" + copy;
    picture = "vm" + copy;
  }

  // A matte clip is laid on a canvas of its own and `current` stays as it was, so it does not
  // show. Without users its picture still has to be read by something, hence the nullsink.
  if (c.matte_only) {
    const std::uint32_t users = g.matte_users[i];
    if (users == 0) {
      g.statements.push_back("[" + picture + "]nullsink");
      return;
    }
    g.statements.push_back(canvas(g, "tmbg" + idx));
    g.statements.push_back("[tmbg" + idx + "][" + picture + "]" + place + "[tmp" + idx + "]");
    std::string fan = "[tmp" + idx + "]" + (users == 1 ? "null" : "split=" + num(users));
    for (std::uint32_t k = 0; k < users; ++k) fan += "[tmu" + idx + "_" + num(k) + "]";
    g.statements.push_back(std::move(fan));
    return;
  }

  const std::string out = "o" + idx;
  std::string placed;  // the layer already on a full frame
  // The clip is first laid on a clear full frame, because the matte is one too and the two alphas
  // must match in size and position. The clip's alpha is multiplied by the filtered matte and
  // merged back. The matte's link is found by the rank given in `begin_export`.
  if (auto src = track_matte_source(g.clips, i)) {
    g.statements.push_back(canvas(g, "tmcbg" + idx));
    g.statements.push_back("[tmcbg" + idx + "][" + picture + "]" + place + "[tmpl" + idx + "]");
    g.statements.push_back("[tmpl" + idx + "]split[tmc" + idx + "][tma" + idx + "]");
    g.statements.push_back("[tma" + idx + "]format=rgba,alphaextract,format=gray[tms" + idx + "]");
    g.statements.push_back("[tmu" + num(*src) + "_" + num(g.matte_rank[i]) + "]" +
                           matte_filter(c.trkmat->filter) + "[tmm" + idx + "]");
    g.statements.push_back("[tms" + idx + "][tmm" + idx +
                           "]blend=all_mode=multiply:shortest=1,format=gray[tmk" + idx + "]");
    g.statements.push_back("[tmc" + idx + "][tmk" + idx + "]alphamerge[tmv" + idx + "]");
    placed = "tmv" + idx;
  }

  if (c.blend && !c.blend->empty()) {
    // A blend needs both pictures at full frame size. A clip with a track matte already is, so its
    // frame is used again.
    if (placed.empty()) {
      g.statements.push_back(canvas(g, "bbg" + idx));
      g.statements.push_back("[bbg" + idx + "][" + picture + "]" + place + "[bpl" + idx + "]");
      placed = "bpl" + idx;
    }
    if (*c.blend == "addition") {
      // Clear pixels can still hold colour, which addition would add to the picture.
      // Premultiplying scales the colour by alpha first, so a value of 200 at half alpha adds
      // about 100 and a clear pixel adds nothing.
      g.statements.push_back("[" + placed + "]premultiply=inplace=1[bplp" + idx + "]");
      g.statements.push_back("[bplp" + idx + "][" + g.current +
                             "]blend=all_mode=addition:shortest=1[" + out + "]");
    } else {
      // The blend result shows only where the layer has alpha, over the untouched composite.
      g.statements.push_back("[" + placed + "]split[bplc" + idx + "][bpla" + idx + "]");
      g.statements.push_back("[bpla" + idx + "]alphaextract,format=gray[bplm" + idx + "]");
      g.statements.push_back("[" + g.current + "]split[bacc" + idx + "][bund" + idx + "]");
      // The mode's name is written as given, so it must be one the blend filter knows.
      g.statements.push_back("[bplc" + idx + "][bacc" + idx + "]blend=all_mode=" + *c.blend +
                             ":shortest=1[bmix" + idx + "]");
      g.statements.push_back("[bmix" + idx + "][bplm" + idx + "]alphamerge[bmixa" + idx + "]");
      g.statements.push_back("[bund" + idx + "][bmixa" + idx +
                             "]overlay=0:0:eof_action=pass:format=rgb[" + out + "]");
    }
  } else if (!placed.empty()) {
    g.statements.push_back("[" + g.current + "][" + placed +
                           "]overlay=0:0:eof_action=pass:format=rgb[" + out + "]");
  } else {
    g.statements.push_back("[" + g.current + "][" + picture + "]" + place + "[" + out + "]");
  }
  g.current = out;
}

}  // namespace

void composite(ExportGraph& g) {
  // In a plain cut `current` already names the finished picture, and without a picture there is
  // nothing to stack.
  if (!g.chains) return;
  const std::size_t n = g.clips.size();
  // One state object serves the whole walk: `stack_clip` advances the layers' tracks in it, and
  // the adjustment steps read them from the same place.
  AdjustLayers a;
  a.layers = g.adjust;
  a.width = g.spec.w;
  a.height = g.spec.h;
  a.fps = g.spec.fps;
  a.matte = g.layer_matte;
  a.matte_segs = g.layer_matte_segs;
  a.input_offset = n + 1;
  a.order = adjust_order(g.adjust, g.layer_dropped);
  a.last = n;
  a.track = g.layer_track_base;
  a.saved.resize(g.adjust.size());
  a.applied.resize(g.adjust.size());
  // Every clip entry is a stack position, whatever its kind: `after` counts entries.
  auto step = [&](std::uint64_t position) {
    adjust_chain(a, position, g.statements, g.current);
    adjust_matte_chain(a, position, g.statements, g.current);
  };
  // Position 0 lies below the first clip. After clip `i` the position is `i + 1`, so a layer with
  // `after` 2 comes once entries 0 and 1 have been laid.
  step(0);
  for (std::size_t i = 0; i < n; ++i) {
    if (is_video(g.clips[i])) stack_clip(g, a, i);
    step(i + 1);
  }
}

Args encoder_threads(const ExportGraph& g) {
  if (!g.threads) return {};
  return {"-threads", num(*g.threads)};
}

// The separator goes between statements only, so an empty graph gives an empty text. Links are
// found by label, which is why statements may stand in any order.
std::string graph_text(const ExportGraph& g) {
  std::string out;
  for (std::size_t i = 0; i < g.statements.size(); ++i) {
    if (i) out += ';';
    out += g.statements[i];
  }
  return out;
}

// The clip's kind is not looked at, so a video clip's own sound counts as well as a sound clip.
// Image outputs have none.
bool gives_sound(const ExportGraph& g, std::size_t i) {
  const ExportClip& c = g.clips[i];
  return !c.muted && c.volume > 0 && !c.gen && !c.still && !g.image_output;
}

namespace {

// One piece of a speed ramp: source span and its playback rate.
struct RampPiece {
  double from = 0;
  double to = 0;
  double rate = 1;
};

// The points (0, 0), (2, 1) and (5, 4) give source 0 to 2 at rate 2 and source 2 to 5 at rate 1.
// Spans of a millionth of a second or less on either side, and points that run backwards, are left
// out, so the division has a positive divisor.
std::vector<RampPiece> ramp_pieces(const ExportClip& c) {
  std::vector<RampPiece> out;
  if (c.ramp.size() < 2) return out;
  for (std::size_t k = 0; k + 1 < c.ramp.size(); ++k) {
    const auto& p = c.ramp[k];
    const auto& q = c.ramp[k + 1];
    if (q[0] - p[0] > 0.000001 && q[1] - p[1] > 0.000001)
      out.push_back({p[0], q[0], (q[0] - p[0]) / (q[1] - p[1])});
  }
  return out;
}

// Returns the clip's last sound statement, ending in "[a" plus the index, and adds the statements
// before it to the graph itself. Speed comes first and the delay last, so volume, effects and
// fades work in the clip's own played time.
std::string clip_sound(ExportGraph& g, std::size_t i) {
  const ExportClip& c = g.clips[i];
  const std::string idx = num(i);
  const std::size_t input = i + 1;
  const std::string source = "[" + num(input) + ":a]asetpts=PTS-STARTPTS";
  std::vector<std::string> chain;
  const auto pieces = ramp_pieces(c);
  if (!pieces.empty()) {
    const std::string stem = "ar" + idx;
    // A ramp is played in pieces of constant rate: the sound is split once for each piece, each
    // copy is trimmed and given its tempo, and a concat joins them in order.
    std::string split = source + ",asplit=" + num(pieces.size());
    std::string join;
    for (std::size_t k = 0; k < pieces.size(); ++k) split += "[" + stem + "i" + num(k) + "]";
    g.statements.push_back(audio_resample_prefix(g.spec, source, input, std::move(split)));
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      const std::string piece = "[" + stem + "s" + num(k) + "]";
      g.statements.push_back(audio_resample_prefix(
          g.spec, source, input,
          "[" + stem + "i" + num(k) + "]atrim=start=" + t6(pieces[k].from) + ":end=" +
              t6(pieces[k].to) + ",asetpts=PTS-STARTPTS," + atempo_chain(pieces[k].rate) + piece));
      join += piece;
    }
    g.statements.push_back(audio_resample_prefix(
        g.spec, source, input,
        join + "concat=n=" + num(pieces.size()) + ":v=0:a=1[" + stem + "rmp]"));
    // The parts in `chain` are joined with commas, so the joined ramp needs a filter at its head
    // for the next part to follow; anull passes it on unchanged.
    chain.push_back("[" + stem + "rmp]anull");
  } else {
    chain.push_back(audio_resample_prefix(g.spec, source, input, source));
    chain.push_back(atempo_chain(clip_speed(c)));
  }
  const double at = at_least(c.at, 0);
  // By default the volume filter evaluates its expression once; eval=frame makes it follow the
  // track.
  if (c.kf && c.kf->volume.size() >= 2)
    chain.push_back("volume=volume=" + *keyframe_expr(c.kf->volume, at, 1, "t") + ":eval=frame");
  else if (std::fabs(c.volume - 1) > 0.000001)
    chain.push_back("volume=" + t4(c.volume));
  if (!c.afx.empty()) chain.push_back(c.afx);
  // The quadratic curve matches the picture's fade, where the linear ramp is applied twice.
  if (c.fade_in > 0) chain.push_back("afade=t=in:st=0:d=" + t4(c.fade_in) + ":curve=qua");
  // Timed from the played length, as the tempo change has already been made at this point.
  if (c.fade_out > 0)
    chain.push_back("afade=t=out:st=" + t4(at_least(clip_length(c) - c.fade_out, 0)) +
                    ":d=" + t4(c.fade_out) + ":curve=qua");
  // The delay is in milliseconds, so a start of 2.5 s is written as 2500. Without all=1 only the
  // first channel would be delayed.
  chain.push_back("adelay=" + num(static_cast<std::uint64_t>(std::llround(at * 1000))) + ":all=1");
  // Numbers the timestamps from the sample count, which gives the mix one unbroken run from zero.
  chain.push_back("asetpts=N/SR/TB");
  std::string out;
  for (const auto& part : chain) out += (out.empty() ? "" : ",") + part;
  return out + "[a" + idx + "]";
}

// The target is held between -40 and -5, so a request for -3 becomes -5. With measured values
// loudnorm can apply one linear gain; without them it adjusts as it goes. The caller has already
// ruled out a target that is not finite.
std::string loudnorm(const ExportSpec& spec) {
  const double target = std::clamp(spec.loudness, -40.0, -5.0);
  std::string f = "loudnorm=I=" + shortest_text(target) + ":TP=-1:LRA=11";
  if (spec.loud) {
    const auto& m = *spec.loud;
    f += ":measured_I=" + fixed_text(m.i, 2) + ":measured_TP=" + fixed_text(m.tp, 2) +
         ":measured_LRA=" + fixed_text(m.lra, 2) + ":measured_thresh=" + fixed_text(m.thresh, 2) +
         ":offset=" + fixed_text(m.offset, 2) + ":linear=true";
  }
  return f;
}

}  // namespace

// Adds one chain for each clip that gives sound and mixes them into "[aout]". `g.sound` names the
// link to map and `g.sounds` tells how many clips are in it. With no sound the name is set
// although nothing makes the link, so readers must test `g.sounds` first.
void sound_stage(ExportGraph& g) {
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < g.clips.size(); ++i) {
    if (!gives_sound(g, i)) continue;
    g.statements.push_back(clip_sound(g, i));
    labels.push_back("[a" + num(i) + "]");
  }
  g.sound = "[aout]";
  g.sounds = labels.size();
  if (labels.empty()) return;
  if (labels.size() == 1) {
    g.statements.push_back(labels[0] + "anull[aout]");
  } else {
    std::string mix;
    for (const auto& l : labels) mix += l;
    // amix by default scales its inputs down by their number; normalize=0 keeps each clip at its
    // own level.
    g.statements.push_back(mix + "amix=inputs=" + num(labels.size()) +
                           ":duration=longest:normalize=0[aout]");
  }
  const ExportSpec& spec = g.spec;
  // These outputs keep the mix as it is. `output_stage` maps "[aout]" by name for them, so a
  // filter added after the mix here would leave that label read twice.
  if (is_nested(spec.codec) || is_prores4444(spec.codec)) return;
  // A target of zero or above, or one that is not a number, turns the loudness step off.
  if (!std::isfinite(spec.loudness) || !(spec.loudness < 0)) return;
  g.statements.push_back("[aout]" + loudnorm(spec) + "[aln]");
  g.sound = "[aln]";
}

namespace {

// A file of sound alone lasts as long as its sound: silence pads it to the composition's length,
// which "-t" then cuts it at. A video export gets its length from the picture.
void pad_sound_to_span(ExportGraph& g) {
  g.statements.push_back(g.sound + "apad=whole_dur=" + t4(g.span) + "[aspan]");
  g.sound = "[aspan]";
}

Args audio_only_output(ExportGraph& g) {
  const ExportSpec& spec = g.spec;
  // Without sound there is nothing to write, and the empty list tells the caller so. The test has
  // to come before the padding, which reads the link `g.sound` names.
  if (g.statements.empty() || g.sounds == 0) return {};
  pad_sound_to_span(g);
  Args a = std::move(g.args);
  append(a, {"-filter_complex", graph_text(g), "-map", g.sound});
  std::string word = spec.audio_codec;
  // The sound format follows the output's own codec if none was chosen. With `no_video` the codec
  // may be a video one, so the word stays empty and the fallback below applies.
  if (word.empty() && !spec.no_video) {
    const std::string id = codec_key(spec.codec);
    word = id == "wav"    ? "pcm16"
           : id == "mp3"  ? "mp3"
           : id == "m4a"  ? "aac"
           : id == "flac" ? "flac"
                          : "opus";
  }
  // The sound of a video export made on its own (smart cut, the GPU export) keeps the bitrate
  // the user chose for it.
  const Args fallback =
      is_mov_codec(spec.codec)
          ? Args{"-c:a", "pcm_s16le"}
          : Args{"-c:a", "aac", "-b:a", spec.no_video ? audio_bitrate(spec.audio_kbps) : "192k"};
  append(a, audio_codec_args(spec, word, fallback));
  append(a, {"-vn", "-t", t4(g.span), "-y", g.output.string()});
  return a;
}

// The GIF palette pair, the output rate, the size fit and the colour tags, each taking the
// composite's label on.
void finishing_filters(ExportGraph& g, bool gif, bool tags) {
  const ExportSpec& spec = g.spec;
  // Each filter reads the current label and puts its own in place, so the steps can be left out
  // one by one without breaking the chain.
  auto add = [&](const std::string& filter, const std::string& label) {
    g.statements.push_back("[" + g.current + "]" + filter + "[" + label + "]");
    g.current = label;
  };
  if (gif) {
    // A GIF rate that was asked for is held to 1 to 50. Otherwise the export's rate is used, up to
    // 15, so 30 fps becomes 15.
    const double rate =
        spec.gif_fps > 0 ? std::clamp(spec.gif_fps, 1.0, 50.0) : std::clamp(spec.fps, 1.0, 15.0);
    const std::uint32_t width = spec.gif_width != 0 ? std::clamp(spec.gif_width, 16u, 3840u)
                                : spec.out_w != 0   ? spec.out_w
                                                    : std::min(spec.w, 720u);
    g.statements.push_back("[" + g.current + "]fps=" + fps_arg(rate) + ",scale=" + num(width) +
                           ":-1:flags=lanczos,split[g0][g1]");
    // The palette is drawn from one copy of the frames and used on the other, hence the split. For
    // a transparent GIF one palette entry is kept for clear pixels, and alpha below 128 becomes
    // clear.
    g.statements.push_back(std::string("[g0]palettegen=stats_mode=diff") +
                           (g.transparent_output ? ":reserve_transparent=1" : "") + "[gpal]");
    g.statements.push_back(std::string("[g1][gpal]paletteuse=dither=sierra2_4a") +
                           (g.transparent_output ? ":alpha_threshold=128" : "") + "[vgif]");
    g.current = "vgif";
    return;
  }
  if (spec.out_fps > 0 && std::fabs(spec.out_fps - spec.fps) > 1e-6)
    add("fps=" + fps_arg(std::clamp(spec.out_fps, 1.0, 240.0)), "vfps");
  if (spec.out_w != 0 && spec.out_h != 0 && (spec.out_w != spec.w || spec.out_h != spec.h)) {
    // Sizes are rounded down to even numbers, at least 2, because formats with halved colour
    // planes need them: 1081 becomes 1080 and 1 becomes 2.
    const std::string w = num(std::max(spec.out_w / 2 * 2, 2u));
    const std::string h = num(std::max(spec.out_h / 2 * 2, 2u));
    const std::string pad = g.transparent_output ? "black@0" : hex_color(spec.bg);
    const std::string scale = "scale=" + w + ":" + h + ":flags=lanczos";
    // "fit" keeps the whole picture and pads it, "fill" covers the size and crops the excess, and
    // any other value stretches.
    if (spec.out_fit == "fit")
      add(scale + ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
              ":(ow-iw)/2:(oh-ih)/2:color=" + pad,
          "vfit");
    else if (spec.out_fit == "fill")
      add(scale + ":force_original_aspect_ratio=increase,crop=" + w + ":" + h, "vfit");
    else
      add(scale, "vfit");
  }
  if (tags) add(color_params_filter(spec.color_tags), "vtag");
}

}  // namespace

// Writes the output's maps, codec options and path after the inputs; ffmpeg applies such options
// to the next file named, so the path must come last. The argument list is moved out of the graph,
// so this can be called once for a graph, after the picture and sound stages.
Args output_stage(ExportGraph& g) {
  const ExportSpec& spec = g.spec;
  if (!g.video) return audio_only_output(g);
  const std::string id = codec_key(spec.codec);
  const auto still = still_ext(spec.codec);
  const bool gif = id == "gif";
  const bool tags = !gif && id != "ffv1" && id != "webpanim" && !still && !is_nested(spec.codec);
  finishing_filters(g, gif, tags);

  Args a = std::move(g.args);
  if (!g.statements.empty()) append(a, {"-filter_complex", graph_text(g)});
  // A link of the graph is mapped in brackets. A picture no filter has touched is still the input
  // stream "0:v", which is mapped bare.
  append(a, {"-map", is_input_label(g.current) ? g.current : "[" + g.current + "]"});
  if (tags) append(a, color_tag_args(spec.color_tags));

  const bool alpha = g.transparent_output;
  const std::string d = t4(g.span);
  const Args pcm = {"-c:a", "pcm_s16le"};
  auto video = [&](const std::string& codec) {
    append(a, {"-t", d, "-c:v", codec});
    append(a, encoder_threads(g));
  };
  auto sound = [&](const Args& fallback) {
    if (g.sounds > 0) map_args(g.sound, spec, a, fallback);
  };
  // Maps the mix by its fixed name, which works because `sound_stage` stops at "[aout]" for the
  // codecs that use this.
  auto pcm_mix = [&] {
    if (g.sounds > 0) append(a, {"-map", "[aout]", "-c:a", "pcm_s16le"});
  };

  if (gif) {
    video("gif");
    // For GIF, 0 repeats without end and -1 plays once. Animated WebP below also uses 0 for
    // endless, but 1 for a single play.
    append(a, {"-loop", spec.gif_loop ? "0" : "-1"});
  } else if (id == "ffv1") {
    sound(pcm);
    video("ffv1");
    const std::string f = spec.depth == 10   ? (alpha ? "gbrap10le" : "gbrp10le")
                          : spec.depth == 16 ? (alpha ? "gbrap16le" : "gbrp16le")
                                             : (alpha ? "bgra" : "bgr0");
    append(a, {"-level", "3", "-pix_fmt", f, "-slices", "24", "-slicecrc", "1"});
  } else if (id == "webpanim") {
    video("libwebp_anim");
    append(a, still_codec_args("webp", spec.quality, alpha));
    append(a, {"-loop", spec.gif_loop ? "0" : "1"});
  } else if (still) {
    video(still_encoder(*still));
    append(a, still_codec_args(*still, spec.quality, alpha));
    // Sixteen-bit samples are written big-endian for PNG and little-endian for TIFF, the forms
    // ffmpeg's encoders for them take.
    const bool deep = spec.depth == 16;
    if (*still == "png")
      append(a, {"-pix_fmt", deep ? (alpha ? "rgba64be" : "rgb48be") : (alpha ? "rgba" : "rgb24")});
    else if (*still == "tif")
      append(a, {"-pix_fmt", deep ? (alpha ? "rgba64le" : "rgb48le") : (alpha ? "rgba" : "rgb24")});
    else if (*still == "jpg")
      append(a, {"-pix_fmt", "yuvj420p"});
  } else if (is_nested(spec.codec)) {
    pcm_mix();
    video("ffv1");
    append(a, {"-pix_fmt", alpha ? "bgra" : "bgr0", "-slices", "24", "-slicecrc", "0"});
  } else if (is_prores4444(spec.codec)) {
    pcm_mix();
    video("prores_ks");
    append(a, {"-profile:v", "4444", "-pix_fmt", alpha ? "yuva444p10le" : "yuv444p10le"});
  } else if (is_webm_codec(spec.codec)) {
    if (g.sounds > 0) {
      append(a, {"-map", g.sound});
      append(a, audio_codec_args(spec, spec.audio_codec.empty() ? "opus" : spec.audio_codec, {}));
    }
    video("libvpx-vp9");
    append(a, vp9_args(spec, alpha));
  } else if (is_prores(spec.codec)) {
    sound(pcm);
    append(a, timecode_args(spec.timecode));
    video("prores_ks");
    append(a, prores_args(spec.profile, alpha));
  } else if (is_dnxhr(spec.codec)) {
    sound(pcm);
    append(a, timecode_args(spec.timecode));
    video("dnxhd");
    append(a, dnxhr_args(spec.profile));
  } else {
    sound(is_mov_codec(spec.codec) ? pcm
                                   : Args{"-c:a", "aac", "-b:a", audio_bitrate(spec.audio_kbps)});
    append(a, timecode_args(spec.timecode));
    video(g.encoder);
    append(a, encoder_args(spec, g.encoder, g.plain.has_value()));
  }
  append(a, {"-y", g.output.string()});
  return a;
}

// Runs the stages in the order they depend on: the picture and sound must have added their
// statements before the output stage joins them into one graph. Errors come from `begin_export`
// alone. A sound-only export without any sound succeeds with an empty list, which the caller has
// to expect.
std::expected<Args, std::string> export_command(const ExportSpec& spec,
                                                std::span<const ExportClip> clips,
                                                std::span<const exportrec::ExportAdjust> adjust,
                                                std::string encoder, fs::path output,
                                                std::optional<std::vector<std::size_t>> plain,
                                                std::optional<unsigned> processors) {
  auto begun = begin_export(spec, clips, adjust, std::move(encoder), std::move(output),
                            std::move(plain), processors);
  if (!begun) return std::unexpected(begun.error());
  ExportGraph& g = *begun;
  composite(g);
  sound_stage(g);
  return output_stage(g);
}

namespace {

std::unexpected<std::string> graph_fault(std::string_view what) {
  return std::unexpected(text::fill(GRAPH_FAULT_TEXT, {what}));
}

// A number option of a filter, given by key or, for the first option, by place.
std::optional<std::uint64_t> number_option(std::string_view options, std::string_view key,
                                           bool first) {
  std::size_t pos = 0;
  // An item without "=" counts only in first place, as in "split=3". For "n=4:v=0:a=1" and the key
  // "a" the result is 1. An option that is missing, or not made of digits alone, gives no number,
  // and the caller puts in the filter's default.
  for (std::size_t k = 0; pos <= options.size(); ++k) {
    std::size_t end = options.find(':', pos);
    if (end == std::string_view::npos) end = options.size();
    std::string_view item = options.substr(pos, end - pos);
    std::string_view value;
    if (auto eq = item.find('='); eq != std::string_view::npos) {
      if (item.substr(0, eq) == key) value = item.substr(eq + 1);
    } else if (first && k == 0) {
      value = item;
    }
    if (!value.empty()) {
      std::uint64_t v = 0;
      for (char ch : value) {
        if (ch < '0' || ch > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(ch - '0');
      }
      return v;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// The number of links a filter of the graph must have on one side, where the graph's own
// filters make it certain; none for any other filter.
std::optional<std::uint64_t> pads(const GraphFilter& f, bool outputs) {
  // A sink takes one link and gives none. These numbers must match ffmpeg's own, as `check_graph`
  // treats a difference as a fault.
  if (f.name == "nullsink" || f.name == "anullsink") {
    if (outputs) return 0;
    return 1;
  }
  if (outputs) {
    if (f.name == "split" || f.name == "asplit")
      return number_option(f.options, "outputs", true).value_or(2);
    return std::nullopt;
  }
  if (f.name == "overlay" || f.name == "blend" || f.name == "alphamerge") return 2;
  // concat takes one link for each stream of each piece: "n=4:v=0:a=1" needs 4 * (0 + 1) = 4, and
  // without options it needs 2 * (1 + 0) = 2.
  if (f.name == "concat")
    return number_option(f.options, "n", false).value_or(2) *
           (number_option(f.options, "v", false).value_or(1) +
            number_option(f.options, "a", false).value_or(0));
  return std::nullopt;
}

// Sources: a chain may start with them without a link.
bool is_source(std::string_view name) {
  for (std::string_view s :
       {"color", "nullsrc", "anullsrc", "sine", "aevalsrc", "anoisesrc", "testsrc", "testsrc2"})
    if (name == s) return true;
  return false;
}

}  // namespace

// Checks a finished command without running ffmpeg: each filter must have the links it needs, and
// each label must be made once and read once. It stops at the first fault and names the filter or
// label. The loop ends one short of the last argument because each option is looked at together
// with its value.
std::expected<void, std::string> check_graph(const Args& args) {
  std::size_t inputs = 0;
  std::string_view graph;
  std::vector<std::string> mapped;
  for (std::size_t k = 0; k + 1 < args.size(); ++k) {
    if (args[k] == "-i") ++inputs;
    if (args[k] == "-filter_complex") graph = args[k + 1];
    // A map in brackets reads a link of the graph and is counted as such; a bare stream such as
    // "0:v" is not.
    if (args[k] == "-map" && args[k + 1].size() > 2 && args[k + 1].front() == '[' &&
        args[k + 1].back() == ']')
      mapped.push_back(args[k + 1].substr(1, args[k + 1].size() - 2));
  }
  auto filters = split_filters(graph);
  if (!filters)
    return graph_fault(filters.error().name.empty() ? std::to_string(filters.error().at)
                                                    : filters.error().name);

  // Labels in the order they first appear, with how often each is made and read.
  struct Count {
    std::string label;
    int made = 0;
    int read = 0;
  };
  std::vector<Count> counts;
  auto count = [&](const std::string& label) -> Count& {
    // Searched in order of appearance, so the label reported is the first faulty one in the graph.
    for (auto& c : counts)
      if (c.label == label) return c;
    counts.push_back({label});
    return counts.back();
  };
  bool linked = false;  // the previous filter's output runs into this one
  for (const GraphFilter& f : *filters) {
    if (f.name.empty()) return graph_fault(f.inputs.empty() ? "" : f.inputs.back());
    for (const std::string& label : f.inputs) {
      if (is_input_label(label)) {
        const std::string_view number = std::string_view(label).substr(0, label.find(':'));
        // More than nine digits are refused before the conversion, so `std::stoul` cannot throw
        // for its range. With 3 inputs the numbers 0 to 2 pass. Input streams are not counted as
        // labels, since several filters may read the same one.
        if (number.size() > 9 || std::stoul(std::string(number)) >= inputs)
          return graph_fault(label);
      } else {
        ++count(label).read;
      }
    }
    // A comma before the filter brings in the previous filter's output as one more link, without a
    // label.
    const std::uint64_t in = f.inputs.size() + (linked ? 1 : 0);
    if (in == 0 && !is_source(f.name)) return graph_fault(f.name);
    if (auto want = pads(f, false); want && *want != in) return graph_fault(f.name);
    linked = f.separator == ',';
    for (const std::string& label : f.outputs) ++count(label).made;
    const std::uint64_t out = f.outputs.size() + (linked ? 1 : 0);
    // Where the number of outputs is known it must match exactly. Any other filter needs at least
    // one, or its result would go nowhere.
    if (auto want = pads(f, true); want ? *want != out : out == 0) return graph_fault(f.name);
  }
  // A comma after the last filter leads into nothing.
  if (linked) return graph_fault(filters->back().name);
  for (const std::string& label : mapped) ++count(label).read;
  for (const Count& c : counts)
    if (c.made != 1 || c.read != 1) return graph_fault(c.label);
  return {};
}

}  // namespace ffmpeg
