#pragma once
// What the renderer's benches share: 50 random 1080p frames, as RGBA for the device and as one
// planar gbrap file for ffmpeg, and ffmpeg's own real time for a run over that file.

#include <cstdint>
#include <string>
#include <vector>

inline constexpr int kFrames = 50;
inline constexpr std::uint32_t kFramesW = 1920, kFramesH = 1080;

struct Frames {
  std::vector<std::vector<std::uint8_t>> rgba;
  std::string gbrap_path;
};

const Frames& frames();

// ffmpeg -benchmark reading the frames file as its first input, then `args` (more inputs, the
// filters); its rtime in seconds, or -1 when it failed.
double ffmpeg_rtime(const std::vector<std::string>& args);
