#version 450
// A lookup table per channel (the graph's lutrgb, lutyuv, negate): 4 × 256 values, R, G, B and
// A one after the other, as the filter computes them. k[0] = channels (1 by table, 0 as is);
// k[1].x = step (in float too the input takes the nearest node), k[1].y = linear ramp (in float
// clamp((v − k[2].x)·k[2].y + k[2].z, 0, 255) by formula). 8-bit projects always take the node.
// The kit passes the step in bit 0 of VORN_BODY and the ramp in bit 1.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

const bool STEP = (VORN_BODY & 1u) != 0u;
const bool RAMP = (VORN_BODY & 2u) != 0u;

float lookup(int c, float v) {
  float x = clamp(v, 0.0, 255.0);
  int row = 256 * c;
  if (stage8() || STEP) return tabi(row + int(roundEven(x)));
  if (RAMP) return clamp((v - k[2].x) * k[2].y + k[2].z, 0.0, 255.0);
  int i = min(int(floor(x)), 254);
  float t = x - float(i);
  return tabi(row + i) * (1.0 - t) + tabi(row + i + 1) * t;
}

vec4 fx2(ivec2 p) {
  vec4 v = src_clamp(p);
  vec4 done = vec4(lookup(0, v.r), lookup(1, v.g), lookup(2, v.b), lookup(3, v.a));
  return pick(k[0], done, v);
}

#include "second_entry.glsl"
