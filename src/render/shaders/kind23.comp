#version 450
// Stretch back to the output size, bilinear with pixel centres aligned as linear texture
// sampling does; rounded when k[0].w is set (bit 0 of VORN_BODY).
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

const bool ROUND = (VORN_BODY & 1u) != 0u;

vec4 fx2(ivec2 p) {
  vec2 in_size = vec2(src_size());
  vec2 out_size = max(k[11].xy, vec2(1.0));
  vec2 f = (vec2(p) + 0.5) * in_size / out_size - 0.5;
  vec2 fl = floor(f);
  vec2 t = f - fl;
  ivec2 i = ivec2(fl);
  vec4 a = src_clamp(i), b = src_clamp(i + ivec2(1, 0));
  vec4 c = src_clamp(i + ivec2(0, 1)), d = src_clamp(i + ivec2(1, 1));
  vec4 top = a * (1.0 - t.x) + b * t.x;
  vec4 bottom = c * (1.0 - t.x) + d * t.x;
  vec4 v = top * (1.0 - t.y) + bottom * t.y;
  return ROUND ? q8n(v) : v;
}

#include "second_entry.glsl"
