#version 450
// Convolution with a symmetric kernel along one axis (mask feathering): k[0] = (axis: 0 row,
// 1 column; half length L; edge: 0 transparent beyond the frame, 1 the edge pixel); the table
// holds the weights w0 … wL.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

vec4 tap(ivec2 p, bool edge) {
  return edge ? src_clamp(p) : src_zero(p);
}

vec4 fx2(ivec2 p) {
  ivec2 d = k[0].x > 0.5 ? ivec2(0, 1) : ivec2(1, 0);
  // No more weights than the table holds.
  int taps = int(clamp(k[0].y, 0.0, float(max(tab_len() - 1, 0))));
  bool edge = k[0].z > 0.5;
  vec4 sum = tabi(0) * tap(p, edge);
  for (int i = 1; i <= taps; ++i) sum += tabi(i) * (tap(p + i * d, edge) + tap(p - i * d, edge));
  return q8n(sum);
}

#include "second_entry.glsl"
