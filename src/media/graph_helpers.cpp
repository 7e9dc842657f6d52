/*
 * Writes FFmpeg filter-graph text: most functions append whole statements to the caller's list,
 * joined by labels numbered after the layer, segment or input. Adjustment layers share
 * AdjustLayers between calls: adjust_chain stores a backdrop label for a layer, and
 * adjust_matte_chain later applies the layers that are due and moves the cursor. The backdrop has
 * to be saved before its layer is applied, or the layer takes the route without one. Throughout,
 * `current` names the running picture's label and is replaced whenever a statement consumes it.
 */
#include "src/media/graph_helpers.h"

#include <algorithm>

#include "src/core/text.h"
#include "src/media/derived.h"

namespace ffmpeg {
namespace {

bool blank(std::string_view s) {
  return text::trim_unicode(s).empty();
}

// Half a frame, by which every cut is moved early so a frame on the cut goes to the later span.
double half_frame(double fps) {
  // At 25 fps this is 0.02 seconds; without a positive rate the cuts stay where they are.
  return fps > 0 ? 0.5 / fps : 0;
}

// The larger of v and 0; a value that is not a number gives 0.
double not_below_zero(double v) {
  return v > 0 ? v : 0;
}

std::string num(std::uint64_t v) {
  return std::to_string(v);
}

// Layer j's matte as gray under "adjm{j}", when it has one.
bool layer_matte(const AdjustLayers& a, std::size_t j, std::vector<std::string>& statements) {
  const std::string label = "adjm" + num(j);
  switch (a.matte[j].kind) {
    case MatteSource::Kind::None:
      return false;
    case MatteSource::Kind::One:
      // Positions count from the start of the caller's list, while FFmpeg counts all inputs, hence
      // the offset: position 2 with offset 1 reads "[3:v]".
      statements.push_back("[" + num(a.matte[j].position + a.input_offset) +
                           ":v]scale=" + num(a.width) + ":" + num(a.height) +
                           ",format=rgba,alphaextract,format=gray[" + label + "]");
      return true;
    case MatteSource::Kind::Segments: {
      // The usable segments, in list order, each with its own input.
      std::vector<MatteInput> segments;
      // Counts only segments with a path, because matte_segs holds entries for those alone: with
      // paths "a", "" and "b", the entries used are 0 and 1. at() throws if the lists disagree.
      std::size_t k = 0;
      for (const auto& seg : a.layers[j].matte_segs) {
        if (blank(seg.path)) continue;
        segments.push_back({seg.from, seg.to, a.matte_segs[j].at(k++) + a.input_offset});
      }
      matte_chain(statements, segments, a.width, a.height, label, a.fps);
      return true;
    }
  }
  return false;
}

// Puts one layer's effect on the running picture, by one of two routes. With a track of its own
// and a saved backdrop, the effect runs on that track alone and is laid over the backdrop.
// Otherwise it runs on a copy of the whole picture, limited by whatever masks exist.
void apply_layer(AdjustLayers& a, std::size_t j, std::vector<std::string>& statements,
                 std::string& current) {
  const exportrec::ExportAdjust& layer = a.layers[j];
  const std::string n = num(j);
  const std::string w = num(a.width);
  const std::string h = num(a.height);
  // Outside this window the overlay passes the picture through unchanged. Both ends are held at 0:
  // a start of -1 with a duration of 3 gives 0 to 2. The quotes keep the commas from ending the
  // filter.
  const std::string window = "enable='between(t," + fixed_text(not_below_zero(layer.at), 4) + "," +
                             fixed_text(not_below_zero(layer.at + layer.dur), 4) + ")'";
  // The crop and the centred clear pad bring whatever size the effect gives back to the frame.
  const std::string effect = "format=rgba," + layer.fx + "crop=min(iw\\," + w + "):min(ih\\," + h +
                             "),pad=" + w + ":" + h + ":(ow-iw)/2:(oh-ih)/2:color=0x00000000";
  const auto& track = a.track[j];
  const auto& saved = a.saved[j];
  std::string top;
  if (!layer.only.empty() && track && saved) {
    statements.push_back("[" + *track + "]" + effect + "[adjf" + n + "]");
    statements.push_back("[" + *saved + "][adjf" + n + "]overlay=0:0:format=rgb[adju" + n + "]");
    if (layer_matte(a, j, statements)) {
      statements.push_back("[adju" + n + "][adjm" + n + "]alphamerge[adjk" + n + "]");
      top = "adjk" + n;
    } else {
      top = "adju" + n;
    }
    statements.push_back("[" + current + "][" + top + "]overlay=0:0:format=rgb:" + window + "[adj" +
                         n + "]");
  } else {
    // A label can be read only once, so the picture is split: one copy stays as the base, the
    // other takes the effect.
    statements.push_back("[" + current + "]split[adjo" + n + "][adjp" + n + "]");
    statements.push_back("[adjp" + n + "]" + effect + "[adjf" + n + "]");
    std::vector<std::string> masks;
    if (layer_matte(a, j, statements)) masks.push_back("adjm" + n);
    // With no backdrop route, the track's alpha still marks where the effect may show.
    if (track) {
      statements.push_back("[" + *track + "]alphaextract,format=gray[trka" + n + "]");
      masks.push_back("trka" + n);
    }
    if (masks.empty()) {
      top = "adjf" + n;
    } else {
      std::string mask = masks[0];
      // Multiplying lets the effect show only where both masks do: black in either one gives
      // black.
      if (masks.size() == 2) {
        statements.push_back("[" + masks[0] + "][" + masks[1] +
                             "]blend=all_mode=multiply:shortest=1,format=gray[adjmm" + n + "]");
        mask = "adjmm" + n;
      }
      statements.push_back("[adjf" + n + "][" + mask + "]alphamerge[adjk" + n + "]");
      top = "adjk" + n;
    }
    statements.push_back("[adjo" + n + "][" + top + "]overlay=0:0:format=rgb:" + window + "[adj" +
                         n + "]");
  }
  // The next layer builds on this result. The applied flag also keeps adjust_chain from saving a
  // backdrop for a layer already done.
  current = "adj" + n;
  a.applied[j] = true;
}

}  // namespace

// Adds each usable image as an input and a statement that names its picture. An image without a
// label or a path is skipped and takes no input number.
void fx_image_inputs(std::span<const exportrec::FxImage> images, std::vector<std::string>& inputs,
                     std::vector<std::string>& statements, SequenceTable& sequences,
                     std::size_t input_offset, std::uint32_t width, std::uint32_t height) {
  for (const auto& img : images) {
    if (blank(img.label) || blank(img.path)) continue;
    // Read before the push, so it is the index the image is about to get. With three inputs
    // present and an offset of 1, the statement reads "[4:v]".
    const std::size_t q = inputs.size();
    if (img.seq_fps > 0) sequences[q] = {img.seq_fps, img.seq_start};
    inputs.push_back(img.path);
    std::string s = "[" + std::to_string(q + input_offset) + ":v]format=rgba";
    // Images marked clut or atlas keep their own pixel size; the others are stretched to the given
    // one.
    if (!img.clut && !img.atlas)
      s += ",scale=" + std::to_string(width) + ":" + std::to_string(height);
    s += "[" + img.label + "]";
    statements.push_back(std::move(s));
  }
}

// With no expression the factors are constants and the division is done here: 1 with divisor 2
// becomes 0.5. With an expression for either axis, the division is written into the text and
// eval=frame has FFmpeg work it out for each frame. Divisors 0 and 1 mean no division.
std::string scale_expr(const std::optional<std::string>& x, const std::optional<std::string>& y,
                       double sx, double sy, std::string_view flags, std::uint32_t divisor) {
  const bool divided = divisor >= 2;
  if (!x && !y) {
    if (divided) {
      sx /= divisor;
      sy /= divisor;
    }
    return "scale=iw*" + fixed_text(sx, 6) + ":ih*" + fixed_text(sy, 6) + std::string(flags);
  }
  const std::string fx = x ? *x : fixed_text(sx, 6);
  const std::string fy = y ? *y : fixed_text(sy, 6);
  const std::string by = divided ? "/" + std::to_string(divisor) : "";
  // The brackets make the factor apply to the whole expression: "1+t" with divisor 2 gives
  // iw*(1+t)/2.
  return "scale=w=iw*(" + fx + ")" + by + ":h=ih*(" + fy + ")" + by + ":eval=frame" +
         std::string(flags);
}

// The stored label includes its square brackets, as "[pg3]", unlike the bare names kept in
// `current`.
void gap_segment(std::string_view colour, std::uint32_t width, std::uint32_t height, double fps,
                 double seconds, std::size_t k, std::vector<std::string>& statements,
                 std::vector<std::string>& labels) {
  const std::string label = "[pg" + std::to_string(k) + "]";
  statements.push_back("color=c=" + std::string(colour) + ":s=" + std::to_string(width) + "x" +
                       std::to_string(height) + ":r=" + shortest_text(fps) +
                       ":d=" + fixed_text(seconds, 4) + ",format=yuv420p,setsar=1" + label);
  labels.push_back(label);
}

// Returns a fragment for the middle of a chain: it begins with a split that takes the preceding
// picture and ends with a comma after the concat, so a filter must follow. It needs at least one
// span, and each fx text must be empty or end with a comma.
std::string fx_seg_chain(std::string_view stem, std::span<const TimedFx> spans, std::uint64_t width,
                         std::uint64_t height, double fps) {
  const std::string l(stem);
  const std::size_t n = spans.size();
  const double half = half_frame(fps);
  const std::string w = std::to_string(width);
  const std::string h = std::to_string(height);
  std::string out = "split=" + std::to_string(n);
  for (std::size_t k = 0; k < n; ++k) out += "[" + l + "s" + std::to_string(k) + "i]";
  out += ';';
  for (std::size_t k = 0; k < n; ++k) {
    // At 25 fps a span from 2 seconds starts at 1.98; the first span is held at 0 instead of going
    // negative.
    const double start = spans[k].from - half > 0 ? spans[k].from - half : 0;
    std::string trim = "trim=start=" + fixed_text(start, 4);
    // The last span has no end, so it runs on to the end of the stream.
    if (k + 1 < n) trim += ":end=" + fixed_text(spans[k].to - half, 4);
    // Timestamps restart at 0 because concat sets the parts one after another. Padding to at least
    // the frame and then cropping evens out effects that change the size, as concat needs equal
    // sizes.
    out += "[" + l + "s" + std::to_string(k) + "i]" + trim + ",setpts=PTS-STARTPTS," +
           std::string(spans[k].fx) + "pad=w=max(iw\\," + w + "):h=max(ih\\," + h +
           "):x=(ow-iw)/2:y=(oh-ih)/2:color=0x00000000,crop=" + w + ":" + h +
           ",setsar=1,format=rgba,fps=" + shortest_text(fps) + ",settb=1/90000[" + l + "s" +
           std::to_string(k) + "];";
  }
  for (std::size_t k = 0; k < n; ++k) out += "[" + l + "s" + std::to_string(k) + "]";
  out += "concat=n=" + std::to_string(n) + ":v=1:a=0,";
  return out;
}

// Cuts each input to its span, joins the parts and turns their alpha into one gray stream under
// the given label. The segments must not be empty.
void matte_chain(std::vector<std::string>& statements, std::span<const MatteInput> segments,
                 std::uint32_t width, std::uint32_t height, std::string_view label, double fps,
                 std::uint32_t room) {
  const std::string l(label);
  const double half = half_frame(fps);
  std::string pad;
  // Adds a clear border on each side, which becomes black in the matte: width 1920 with room 10
  // gives 1940. The sums are 64-bit so that they cannot wrap.
  if (room > 0)
    pad = "pad=" + num(width + 2 * std::uint64_t{room}) + ":" +
          num(height + 2 * std::uint64_t{room}) + ":" + num(room) + ":" + num(room) +
          ":color=0x00000000,";
  std::string concat;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    std::string trim = "trim=start=" + fixed_text(not_below_zero(segments[k].from - half), 4);
    if (k + 1 < segments.size()) trim += ":end=" + fixed_text(segments[k].to - half, 4);
    const std::string part = "[" + l + "P" + num(k) + "]";
    statements.push_back("[" + num(segments[k].input) + ":v]scale=" + num(width) + ":" +
                         num(height) + ",format=rgba," + pad + trim + ",setpts=PTS-STARTPTS" +
                         part);
    concat += part;
  }
  statements.push_back(concat + "concat=n=" + num(segments.size()) +
                       ":v=1:a=0,alphaextract,format=gray[" + l + "]");
}

std::vector<std::size_t> adjust_order(std::span<const exportrec::ExportAdjust> layers,
                                      const std::vector<bool>& skip) {
  std::vector<std::size_t> order;
  // A skip list shorter than the layers is allowed; layers past its end are kept.
  for (std::size_t j = 0; j < layers.size(); ++j)
    if (j >= skip.size() || !skip[j]) order.push_back(j);
  // Stable, so layers with the same `after` keep their list order: values 3, 1, 3 give the order
  // 1, 0, 2.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return layers[x].after < layers[y].after; });
  return order;
}

// Saves the running picture for the layers whose `before` is this position. With none to save, no
// statement is added and `current` stays.
void adjust_chain(AdjustLayers& a, std::uint64_t position, std::vector<std::string>& statements,
                  std::string& current) {
  std::vector<std::size_t> chosen;
  for (std::size_t j = 0; j < a.layers.size(); ++j)
    // A layer already applied has no use for a backdrop taken later.
    if (!a.layers[j].only.empty() && a.track[j] && a.layers[j].before == position && !a.saved[j] &&
        !a.applied[j])
      chosen.push_back(j);
  if (chosen.empty()) return;
  // One copy for each chosen layer and one to carry on: layers 0 and 2 at position 5 give a split
  // of 3 into pre0, pre2 and prec5.
  std::string s = "[" + current + "]split=" + num(chosen.size() + 1);
  for (std::size_t j : chosen) {
    a.saved[j] = "pre" + num(j);
    s += "[" + *a.saved[j] + "]";
  }
  current = "prec" + num(position);
  s += "[" + current + "]";
  statements.push_back(std::move(s));
}

// Applies the layers due by this position. The loop stops at the first that is not due, so the
// order must be sorted by `after`, as adjust_order leaves it. The cursor keeps its place between
// calls.
void adjust_matte_chain(AdjustLayers& a, std::uint64_t position,
                        std::vector<std::string>& statements, std::string& current) {
  while (a.cursor < a.order.size()) {
    const std::size_t j = a.order[a.cursor];
    // Capping at `last` keeps a late layer from being lost: with `after` 9 and `last` 4 it is
    // applied at position 4.
    if (std::min(a.layers[j].after, a.last) > position) break;
    apply_layer(a, j, statements, current);
    ++a.cursor;
  }
}

std::string audio_resample_prefix(const exportrec::ExportSpec& spec, std::string_view source,
                                  std::size_t input, std::string statement) {
  // An empty source has to stop here, because it would match at every place in the text.
  if (!spec.fix || source.empty()) return statement;
  const std::string fixed =
      "[" + std::to_string(input) + ":a]aresample=async=0:first_pts=0,asetpts=PTS-STARTPTS";
  // The search resumes behind the inserted text, since that text may contain the source itself,
  // such as "[1:a]", and would otherwise be replaced without end.
  for (std::size_t at = statement.find(source); at != std::string::npos;
       at = statement.find(source, at + fixed.size()))
    statement.replace(at, source.size(), fixed);
  return statement;
}

// The label is passed as given, so a graph output must arrive with its brackets. The codec
// arguments follow the map they belong to.
void map_args(std::string_view label, const exportrec::ExportSpec& spec, Args& args,
              const Args& fallback) {
  args.insert(args.end(), {"-map", std::string(label)});
  Args codec = audio_codec_args(spec, spec.audio_codec, fallback);
  args.insert(args.end(), codec.begin(), codec.end());
}

}  // namespace ffmpeg
