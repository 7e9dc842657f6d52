#include "src/media/graph_helpers.h"

#include "src/core/text.h"
#include "src/media/derived.h"

namespace ffmpeg {
namespace {

bool blank(std::string_view s) {
  return text::trim_unicode(s).empty();
}

// Half a frame, by which every cut is moved early so a frame on the cut goes to the later span.
double half_frame(double fps) {
  return fps > 0 ? 0.5 / fps : 0;
}

}  // namespace

void fx_image_inputs(std::span<const exportrec::FxImage> images, std::vector<std::string>& inputs,
                     std::vector<std::string>& statements, SequenceTable& sequences,
                     std::size_t input_offset, std::uint32_t width, std::uint32_t height) {
  for (const auto& img : images) {
    if (blank(img.label) || blank(img.path)) continue;
    const std::size_t q = inputs.size();
    if (img.seq_fps > 0) sequences[q] = {img.seq_fps, img.seq_start};
    inputs.push_back(img.path);
    std::string s = "[" + std::to_string(q + input_offset) + ":v]format=rgba";
    if (!img.clut && !img.atlas)
      s += ",scale=" + std::to_string(width) + ":" + std::to_string(height);
    s += "[" + img.label + "]";
    statements.push_back(std::move(s));
  }
}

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
  return "scale=w=iw*(" + fx + ")" + by + ":h=ih*(" + fy + ")" + by + ":eval=frame" +
         std::string(flags);
}

void gap_segment(std::string_view colour, std::uint32_t width, std::uint32_t height, double fps,
                 double seconds, std::size_t k, std::vector<std::string>& statements,
                 std::vector<std::string>& labels) {
  const std::string label = "[pg" + std::to_string(k) + "]";
  statements.push_back("color=c=" + std::string(colour) + ":s=" + std::to_string(width) + "x" +
                       std::to_string(height) + ":r=" + shortest_text(fps) +
                       ":d=" + fixed_text(seconds, 4) + ",format=yuv420p,setsar=1" + label);
  labels.push_back(label);
}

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
    const double start = spans[k].from - half > 0 ? spans[k].from - half : 0;
    std::string trim = "trim=start=" + fixed_text(start, 4);
    if (k + 1 < n) trim += ":end=" + fixed_text(spans[k].to - half, 4);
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

}  // namespace ffmpeg
