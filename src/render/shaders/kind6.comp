#version 450
// Tint and tritone: the luma mapped through two or three colour stops, mixed into the picture.
// k[0] = (stops, strength, lookup rounding 0 or 1); k[1..3] = the stop colours; k[4] = luma
// weights; k[5] = (s1 − s0 per channel, strength rounded to 4 digits); k[6] = s2 − s1. The kit
// passes three stops in VORN_BODY bit 0.
//
// In 8-bit projects: the luma of the channel mixer (each product rounded), the stops' lookup
// of that luma, and the blend of the lookup over the picture, each a whole code.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"
#include "colour.glsl"

const bool THREE = (VORN_BODY & 1u) != 0u;

vec4 fx(vec4 c, ivec2 p) {
  float a8 = k[5].w;
  if (stage8()) {
    ivec3 v = codes_of(c.rgb);
    int lum = clamp(round_product(v.r, k[4].r) + round_product(v.g, k[4].g) +
                        round_product(v.b, k[4].b),
                    0, 255);
    float h = k[0].z / 2.0;
    float x = float(lum);
    precise float t = x / 255.0;
    vec4 o;
    for (int ch = 0; ch < 3; ++ch) {
      precise float y;
      if (!THREE)
        y = (k[1][ch] + k[5][ch] * x / 255.0) * 255.0 + h;
      else if (t < 0.5)
        y = (k[1][ch] + k[5][ch] * 2.0 * t) * 255.0 + h;
      else
        y = (k[2][ch] + k[6][ch] * (2.0 * t - 1.0)) * 255.0 + h;
      float top = lut8(y);
      // The blend truncates without the lookup's half.
      precise float mixed = top * a8 + float(v[ch]) * (1.0 - a8);
      o[ch] = clamp(trunc(mixed), 0.0, 255.0);
    }
    float A = mix(roundEven(255.0 * clamp(c.a, 0.0, 1.0)), 0.0, isnan(c.a));
    precise float alpha = A * a8 + A * (1.0 - a8);
    o.a = clamp(trunc(alpha), 0.0, 255.0);
    o = mix(o, vec4(0.0), isnan(o));
    return o / 255.0;
  }
  float a = k[0].y;
  float lum = clamp(dot(k[4].rgb, c.rgb), 0.0, 1.0);
  vec3 t;
  if (!THREE)
    t = k[1].rgb + (k[2].rgb - k[1].rgb) * lum;
  else if (lum < 0.5)
    t = k[1].rgb + (k[2].rgb - k[1].rgb) * 2.0 * lum;
  else
    t = k[2].rgb + (k[3].rgb - k[2].rgb) * (2.0 * lum - 1.0);
  t = unit(t);
  return vec4(unit(t * a + c.rgb * (1.0 - a)), c.a);
}

#include "core_entry.glsl"
