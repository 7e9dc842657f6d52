#version 450
// Mosaic, step 2: every output pixel takes its block's value, the input at p / n in integer
// division (n = k[0].x, at least 1).
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

vec4 fx2(ivec2 p) {
  int n = int(clamp(k[0].x, 1.0, 16384.0));
  return src_clamp(p / n);
}

#include "second_entry.glsl"
