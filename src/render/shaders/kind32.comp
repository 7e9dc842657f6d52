#version 450
// Colour conversion for keying, two filters of the graph by k[0].x:
// 0 scale=out_range=full,format=yuva444p: full-range U and V along the scaler's integer path,
//   k[1] = (RU, GU, BU), k[2] = (RV, GV, BV), k[3] = (coefficient, offset) of the range
//   conversion; output (0, U, V, alpha), in float projects too (the keyer reads codes);
// 1 colorchannelmixer with the rows k[1], k[2], k[3]: in 8-bit the products each rounded; a
//   float weight cannot round as the filter's double does, so when the table holds the
//   filter's own lookups (row-major weight i·3 + j, 256 codes each) those are taken.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

int full_chroma(ivec3 rgb, vec3 row) {
  ivec3 c = ivec3(clamp(row, -65536.0, 65536.0)) * 256;
  int v14 = (c.x * rgb.r + c.y * rgb.g + c.z * rgb.b + 1073807360) >> 17;
  int vj = min((2 * v14 * int(k[3].x) + int(k[3].y)) >> 14, 32767);
  return clamp((vj + 64) >> 7, 0, 255);
}

vec4 fx2(ivec2 p) {
  vec4 v = src_clamp(p);
  if (k[0].x < 0.5) {
    ivec3 rgb = codes(v).rgb;
    return vec4(0.0, float(full_chroma(rgb, k[1].xyz)), float(full_chroma(rgb, k[2].xyz)), v.a);
  }
  vec3 out_rgb;
  ivec3 c = codes(v).rgb;
  bool looked_up = tab_len() >= 9 * 256;
  for (int i = 0; i < 3; ++i) {
    vec3 row = k[1 + i].xyz;
    if (!stage8())
      out_rgb[i] = dot(row, v.rgb);
    else if (looked_up)
      out_rgb[i] = tabi(768 * i + c.r) + tabi(768 * i + 256 + c.g) + tabi(768 * i + 512 + c.b);
    else
      out_rgb[i] = dot(roundEven(row * vec3(c)), vec3(1.0));
  }
  return vec4(clamp(out_rgb, 0.0, 255.0), v.a);
}

#include "second_entry.glsl"
