#version 450
// The blend of two inputs: the graph's blend (17 modes with their opacity), overlay,
// alphamerge and maskedmerge. The input A is blend's top or overlay's main frame, aux B its
// bottom or the overlaid layer, img the mask of maskedmerge. k[0] = (mode, opacity, alpha from
// A, final rounding), k[1] = channels (pick, maskedmerge), k[2] = (k1, k2) of the sharpen
// expression. 8-bit projects compute on whole codes with the filters' integer divisions. The
// kit passes the mode in bits 0-4 of VORN_BODY (17 for a mode past the list), alpha from A in
// bit 5 and the rounding in bit 6.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

const uint MODE = VORN_BODY & 31u;
const bool ALPHA_FROM_A = (VORN_BODY & 32u) != 0u;
const bool ROUND = (VORN_BODY & 64u) != 0u;

const uint NORMAL = 0u, SCREEN = 1u, MULTIPLY = 2u, DARKEN = 3u, SHARPEN = 4u, OVERLAY = 5u,
           ALPHAMERGE = 6u, MASKEDMERGE = 7u, PICK = 8u, ADDITION = 9u, LIGHTEN = 10u,
           OVER = 11u, HARDLIGHT = 12u, DIFFERENCE = 13u, EXCLUSION = 14u, DODGE = 15u,
           BURN = 16u;

// The per-channel modes on whole codes, with the filter's integer divisions. A divisor that
// could be 0 is kept at 1 where its result is not taken: both sides of a choice may run.
ivec4 mode8(ivec4 a, ivec4 b) {
  ivec4 c255 = ivec4(255);
  if (MODE == SCREEN) return 255 - (255 - a) * (255 - b) / 255;
  if (MODE == MULTIPLY) return a * b / 255;
  if (MODE == DARKEN) return min(a, b);
  if (MODE == OVERLAY)
    return mix(255 - 2 * ((255 - a) * (255 - b) / 255), 2 * (a * b / 255), lessThan(a, ivec4(128)));
  if (MODE == ADDITION) return min(c255, a + b);
  if (MODE == LIGHTEN) return max(a, b);
  if (MODE == HARDLIGHT)
    return mix(255 - 2 * ((255 - b) * (255 - a) / 255), 2 * (b * a / 255), lessThan(b, ivec4(128)));
  if (MODE == DIFFERENCE) return abs(a - b);
  if (MODE == EXCLUSION) return a + b - 2 * a * b / 255;
  if (MODE == DODGE)
    return mix(min(c255, (b << 8) / max(255 - a, ivec4(1))), a, equal(a, c255));
  if (MODE == BURN)
    return mix(max(ivec4(0), 255 - ((255 - b) << 8) / max(a, ivec4(1))), a, equal(a, ivec4(0)));
  return a;
}

// The same modes with float division, for float projects.
vec4 modef(vec4 a, vec4 b) {
  vec4 c255 = vec4(255.0);
  if (MODE == SCREEN) return 255.0 - (255.0 - a) * (255.0 - b) / 255.0;
  if (MODE == MULTIPLY) return a * b / 255.0;
  if (MODE == DARKEN) return min(a, b);
  if (MODE == OVERLAY)
    return mix(255.0 - 2.0 * ((255.0 - a) * (255.0 - b) / 255.0), 2.0 * (a * b / 255.0),
               lessThan(a, vec4(128.0)));
  if (MODE == ADDITION) return min(c255, a + b);
  if (MODE == LIGHTEN) return max(a, b);
  if (MODE == HARDLIGHT)
    return mix(255.0 - 2.0 * ((255.0 - b) * (255.0 - a) / 255.0), 2.0 * (b * a / 255.0),
               lessThan(b, vec4(128.0)));
  if (MODE == DIFFERENCE) return abs(a - b);
  if (MODE == EXCLUSION) return a + b - 2.0 * a * b / 255.0;
  if (MODE == DODGE)
    return mix(min(c255, 256.0 * b / max(255.0 - a, 1e-30)), a, greaterThanEqual(a, c255));
  if (MODE == BURN)
    return mix(max(vec4(0.0), 255.0 - 256.0 * (255.0 - b) / max(a, 1e-30)), a,
               lessThanEqual(a, vec4(0.0)));
  return a;
}

vec4 blend(vec4 a, vec4 b, ivec2 p) {
  // An opacity that is not a number blends fully.
  float o = isnan(k[0].y) ? 1.0 : k[0].y;
  if (MODE == NORMAL) {
    if (o >= 1.0) return a;
    if (o <= 0.0) return b;
    vec4 v = a * o + b * (1.0 - o);
    return stage8() ? trunc(v) : v;
  }
  if (MODE == SHARPEN) {
    vec4 v = clamp(a * k[2].x - b * k[2].y, 0.0, 255.0);
    return stage8() ? trunc(v) : v;
  }
  if (MODE == ALPHAMERGE) return vec4(a.rgb, b.r);
  if (MODE == MASKEDMERGE) {
    vec4 m = img_at(p);
    vec4 v;
    if (stage8()) {
      ivec4 ia = codes(a), ib = codes(b), im = codes(m);
      v = vec4((ia * (255 - im) + im * ib + 127) / 255);
    } else {
      v = (a * (255.0 - m) + m * b) / 255.0;
    }
    return pick(k[1], v, a);
  }
  if (MODE == PICK) return pick(k[1], b, a);
  if (MODE == OVER) return stage8() ? overlay8(a, b) : overlayf(a, b);
  if (MODE > BURN) return a;
  if (stage8()) {
    vec4 ca = vec4(codes(a));
    vec4 e = vec4(mode8(codes(a), codes(b)));
    return trunc(ca + (e - ca) * o);
  }
  return a + (modef(a, b) - a) * o;
}

vec4 fx2(ivec2 p) {
  vec4 a = src_clamp(p);
  vec4 v = blend(a, aux_at(p), p);
  if (ALPHA_FROM_A) v.a = a.a;
  return ROUND ? q8n(v) : v;
}

#include "second_entry.glsl"
