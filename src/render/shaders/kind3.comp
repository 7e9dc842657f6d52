#version 450
// Levels, one formula in every project mode. k[0..3] = the sets all, R, G, B as (black in,
// white in, 1/γ, black out); k[4] = white out of each set; k[5] = set touched; k[6] = γ equal
// to 1. The kit passes touched in VORN_BODY bits 0-3 and γ 1 in bits 4-7. An untouched set is
// skipped, as the graph leaves its expression out.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"
#include "colour.glsl"

bool touched(int set) {
  return (VORN_BODY & (1u << uint(set))) != 0u;
}
bool plain_gamma(int set) {
  return (VORN_BODY & (16u << uint(set))) != 0u;
}

float level(int set, float v) {
  vec4 s = k[set];
  float span = s.y - s.x;
  // White in on black in: a step at black in.
  float t = span != 0.0 ? clamp((v - s.x) / span, 0.0, 1.0) : float(v >= s.x);
  float g = plain_gamma(set) ? t : spow(t, s.z);
  return s.w + (k[4][set] - s.w) * g;
}

vec4 fx(vec4 c, ivec2 p) {
  vec3 v = c.rgb;
  for (int ch = 0; ch < 3; ++ch) {
    if (touched(0)) v[ch] = level(0, v[ch]);
    if (touched(ch + 1)) v[ch] = level(ch + 1, v[ch]);
  }
  return vec4(unit(v), c.a);
}

#include "core_entry.glsl"
