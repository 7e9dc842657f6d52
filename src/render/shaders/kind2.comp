#version 450
// Hue curves. k[0] = (first table row, grey threshold); rows r, r + 1, r + 2 are curves over
// the input hue: hue shift, saturation factor, value factor. 8-bit projects take the Hald
// table of the same curves, the pass's picture, as the graph's filter does.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"
#include "colour.glsl"

vec4 fx(vec4 c, ivec2 p) {
  if (stage8()) return vec4(hald8(vec3(codes_of(c.rgb))) / 255.0, c.a);
  int row = int(k[0].x);
  float threshold = k[0].y;
  vec3 hsv = rgb_to_hsv(unit(c.rgb));
  // Grey has no hue: the curves fade in with saturation.
  float hw = threshold > 0.0 ? smoothstep(0.0, threshold, hsv.y) : float(hsv.y > 0.0);
  float dh = (tab_at(row, hsv.x) - 0.5) * 2.0 * hw;
  float S = 1.0 + (2.0 * tab_at(row + 1, hsv.x) - 1.0) * hw;
  float V = 1.0 + (2.0 * tab_at(row + 2, hsv.x) - 1.0) * hw;
  vec3 back = hsv_to_rgb(
      vec3(fract(hsv.x + dh / 2.0), clamp(hsv.y * S, 0.0, 1.0), clamp(hsv.z * V, 0.0, 1.0)));
  return vec4(unit(back), c.a);
}

#include "core_entry.glsl"
