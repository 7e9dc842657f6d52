#version 450
// Colour balance (lift, gamma and gain or a colour decision list, reduced by the page to three
// numbers a channel): k[0] = slope, k[1] = offset, k[2] = power. One formula in every mode.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"
#include "colour.glsl"

vec4 fx(vec4 c, ivec2 p) {
  vec3 v = unit(c.rgb * k[0].rgb + k[1].rgb);
  for (int ch = 0; ch < 3; ++ch) v[ch] = spow(v[ch], k[2][ch]);
  return vec4(unit(v), c.a);
}

#include "core_entry.glsl"
