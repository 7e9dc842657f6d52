#version 450
// Directional blur: the graph splits the frame into N branches, shifts each by pad and crop with
// a transparent margin, and mixes them with equal weights (a float sum times 1/N, rounded).
// k[0] = (N, 1/N as a 32-bit float); the table holds the offsets (dx, dy) in pairs.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

vec4 fx2(ivec2 p) {
  // No more branches than the table holds pairs.
  int n = int(clamp(k[0].x, 0.0, float(tab_len() / 2)));
  vec4 sum = vec4(0.0);
  for (int i = 0; i < n; ++i)
    sum += src_zero(p - offset_of(vec2(tabi(2 * i), tabi(2 * i + 1))));
  vec4 v = sum * k[0].y;
  return stage8() ? clamp(roundEven(v), 0.0, 255.0) : v;
}

#include "second_entry.glsl"
