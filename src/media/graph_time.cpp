#include "src/media/graph_time.h"

#include <cmath>

#include "src/media/derived.h"

namespace ffmpeg {
namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A value of a term counts only when it changes something.
bool contributes(double span, double step) {
  return span > 1e-9 && std::fabs(step) >= 1e-9;
}

// Source seconds to a frame number, a hair above so that an exact frame time stays on its frame.
double frame_of(double rate, double seconds) {
  return std::floor(rate * seconds + 0.000001);
}

double positive_or_zero(double v) {
  return v > 0 ? v : 0;
}

}  // namespace

std::string atempo_chain(double s) {
  if (!std::isfinite(s) || !(s > 0)) s = 1;
  std::string out;
  auto add = [&](std::string_view part) {
    if (!out.empty()) out += ',';
    out += part;
  };
  bool added = false;
  while (s > 2) {
    add("atempo=2");
    s /= 2;
    added = true;
  }
  while (s < 0.5) {
    add("atempo=0.5");
    s *= 2;
    added = true;
  }
  if (std::fabs(s - 1) > 1e-6 || !added) add("atempo=" + fixed_text(s, 6));
  return out;
}

std::string sum_expr(std::vector<std::string> terms) {
  while (terms.size() > 60) {
    std::vector<std::string> groups;
    groups.reserve(terms.size() / 50 + 1);
    for (std::size_t i = 0; i < terms.size(); i += 50) {
      std::string g = "(";
      for (std::size_t k = i; k < std::min(i + 50, terms.size()); ++k) {
        if (k > i) g += '+';
        g += terms[k];
      }
      g += ')';
      groups.push_back(std::move(g));
    }
    terms = std::move(groups);
  }
  return joined(terms, "+");
}

std::size_t keyframe_terms(std::span<const exportrec::Keyframe> keys, double factor) {
  std::size_t n = 0;
  for (std::size_t k = 1; k < keys.size(); ++k)
    if (contributes(keys[k].time - keys[k - 1].time,
                    factor * keys[k].value - factor * keys[k - 1].value))
      ++n;
  return n;
}

std::optional<std::string> keyframe_expr(std::span<const exportrec::Keyframe> keys, double offset,
                                         double factor, std::string_view var) {
  if (keys.empty()) return std::nullopt;
  const std::string base = fixed_text(factor * keys[0].value, 6);
  std::vector<std::string> terms;
  for (std::size_t k = 1; k < keys.size(); ++k) {
    const auto& a = keys[k - 1];
    const auto& b = keys[k];
    const double width = b.time - a.time;
    const double delta = factor * b.value - factor * a.value;
    if (!contributes(width, delta)) continue;
    std::string term = "clip((";
    term += var;
    term += "-" + fixed_text(a.time - offset, 4) + ")/" + fixed_text(width, 4) + "\\,0\\,1)*" +
            fixed_text(delta, 6);
    terms.push_back(std::move(term));
  }
  if (terms.empty()) return base;
  return base + "+" + sum_expr(std::move(terms));
}

std::optional<std::string> remap_expr(std::span<const std::array<double, 2>> points) {
  if (points.size() < 2) return std::nullopt;
  std::vector<std::string> terms;
  double prev = 0;
  for (std::size_t k = 1; k < points.size(); ++k) {
    const auto& p = points[k - 1];
    const auto& q = points[k];
    const double dx = q[0] - p[0];
    if (!(dx > 1e-9)) continue;
    const double slope = (q[1] - p[1]) / dx;
    if (std::fabs(slope - prev) >= 1e-9)
      terms.push_back(fixed_text(slope - prev, 6) + "*max(0\\,(T-STARTT)-" + fixed_text(p[0], 6) +
                      ")");
    prev = slope;
  }
  if (terms.empty()) return std::nullopt;
  return joined(terms, "+");
}

std::vector<std::string> remap_chain(const exportrec::ExportClip& clip, std::size_t label,
                                     std::size_t input, double fps) {
  const std::string a = std::to_string(label);
  const std::size_t n = clip.remap.size();
  const double rf = clip.remap_fps > 0 ? clip.remap_fps : fps;
  const double frame = 1 / fps;
  const std::string rate = shortest_text(fps);
  // A frame's time since the segment's first, put back on the source's frame grid: containers
  // that keep milliseconds (Matroska, WebM) are off by up to half of one, enough to move a frame
  // across an output frame's edge and show its neighbour twice.
  const std::string grid = shortest_text(rf);
  const std::string source_time = "round((PTS-STARTPTS)*TB*" + grid + ")/" + grid;

  std::vector<std::string> out;
  out.reserve(n + 2);
  std::string first = "[" + std::to_string(input) + ":v]";
  if (clip.untagged) first += "scale=in_color_matrix=bt709,format=rgba,";
  first += "split=" + std::to_string(n);
  for (std::size_t k = 0; k < n; ++k) first += "[rm" + a + "_" + std::to_string(k) + "]";
  out.push_back(std::move(first));

  for (std::size_t k = 0; k < n; ++k) {
    const auto& [s0, s1, c, d] = clip.remap[k];
    double dd = s1 - s0;
    if (!(dd > frame)) dd = frame;
    const double fc = frame_of(rf, c);
    const double fd = frame_of(rf, d);
    // Trims start a quarter frame early so the frame at that time is kept whatever the rounding.
    auto at = [&](double frames) {
      return fixed_text(positive_or_zero((frames - 0.25) / rf - clip.in), 6);
    };
    std::string r;
    if (std::fabs(d - c) < 1e-9) {
      // The trim ends one frame later: left open, the source runs to its end, and ffmpeg carries
      // that end through the re-timing, so a later fps filter would repeat the frame up to it.
      r = "trim=start=" + at(fc) + ":end=" + at(fc + 1) + ",select=eq(n\\,0),setpts=PTS-STARTPTS";
    } else if (d > c) {
      r = "trim=start=" + at(fc) + ":end=" + at(fd + 1) + ",settb=1/1000000,setpts=max(0\\,(" +
          source_time + "+(" + fixed_text(fc / rf - c, 6) + "))*" + fixed_text(dd / (d - c), 6) +
          "-0.0001)/TB";
    } else {
      r = "trim=start=" + at(fd) + ":end=" + at(fc + 1) +
          ",setpts=PTS-STARTPTS,reverse,settb=1/1000000,setpts=max(0\\,(" + source_time + "+(" +
          fixed_text(c - (fc + 1) / rf, 6) + "))*" + fixed_text(dd / (c - d), 6) + "+0.0001)/TB";
    }
    const std::string len = fixed_text(dd, 6);
    out.push_back("[rm" + a + "_" + std::to_string(k) + "]" + r + ",fps=" + rate +
                  ":round=up,tpad=stop_mode=clone:stop_duration=" + len + ",trim=duration=" + len +
                  ",setpts=PTS-STARTPTS[rs" + a + "_" + std::to_string(k) + "]");
  }

  std::string last;
  if (n == 1) {
    last = "[rs" + a + "_0]null";
  } else {
    for (std::size_t k = 0; k < n; ++k) last += "[rs" + a + "_" + std::to_string(k) + "]";
    last += "concat=n=" + std::to_string(n) + ":v=1:a=0";
  }
  last += "[rmc" + a + "]";
  out.push_back(std::move(last));
  return out;
}

}  // namespace ffmpeg
