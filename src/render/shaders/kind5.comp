#version 450
// Vibrance: pale colours gain more than saturated ones, and skin tones are protected.
// k[0] = (strength, skin hue in degrees, skin width, skin protection); k[1] = luma weights.
// 8-bit projects take the page's Hald table of the same formula, the pass's picture. The kit
// passes "no strength" in VORN_BODY bit 0.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"
#include "colour.glsl"

const bool NONE = (VORN_BODY & 1u) != 0u;

vec4 fx(vec4 c, ivec2 p) {
  if (stage8()) return vec4(hald8(vec3(codes_of(c.rgb))) / 255.0, c.a);
  if (NONE) return c;
  vec3 x = hsv_sector(c.rgb);
  float h = x.x * 60.0;
  if (h < 0.0) h += 360.0;
  float dh = abs(h - k[0].y);
  if (dh > 180.0) dh = 360.0 - dh;
  float z = dh / k[0].z;
  float skin = exp(-z * z);
  float w = (1.0 - x.y) * (1.0 - k[0].w * skin);
  float lum = dot(k[1].rgb, c.rgb);
  float m = max(0.0, 1.0 + k[0].x * w);
  return vec4(unit(lum + (c.rgb - lum) * m), c.a);
}

#include "core_entry.glsl"
