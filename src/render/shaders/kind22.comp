#version 450
// Halving, a pyramid step: the mean of the pixels of the 2 × 2 block at 2p that exist (an odd
// edge gives one column or row). Not rounded.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

vec4 fx2(ivec2 p) {
  ivec2 s = src_size();
  vec4 sum = vec4(0.0);
  float count = 0.0;
  for (int dy = 0; dy < 2; ++dy)
    for (int dx = 0; dx < 2; ++dx) {
      ivec2 q = 2 * p + ivec2(dx, dy);
      if (inside(q, s)) {
        sum += src_clamp(q);
        count += 1.0;
      }
    }
  return sum / max(count, 1.0);
}

#include "second_entry.glsl"
