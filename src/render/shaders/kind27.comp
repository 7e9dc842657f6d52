#version 450
// Sampling at a computed coordinate: the graph's geq with bilinear sampling, the coordinate
// clamped as the filter clamps it and the write cut to a whole code; alpha is the input's at p.
// k[0].x selects (bits 0-1 of VORN_BODY):
// 0 wave: the table holds dy(X) in its first W values and dx(Y) in the next H; k[0].y and k[0].z
//   say whether each is there (bits 2 and 3); R, G and B are sampled at (X + dx, Y + dy);
// 1 smeared aberration: k[1] to k[5] = (dxR, dyR, dxB, dyB) of five samples, R and B the
//   means of their samples, G the input's;
// 2 radial aberration: k[1] = (cx, cy, samples n), k[2] to k[6] = (sR, sB) per sample, R the
//   mean of R at (cx + (X − cx)·sR, cy + (Y − cy)·sR), B likewise;
// 3 rgbashift edge=smear: R from p − (rh, rv), B from p − (bh, bv), whole pixels,
//   k[1] = (rh, rv, bh, bv), not cut.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

const uint OP = VORN_BODY & 3u;
const bool HAS_DY = (VORN_BODY & 4u) != 0u;
const bool HAS_DX = (VORN_BODY & 8u) != 0u;

// The filter's bilinear sample of the input at (x, y): the coordinate is clamped to the
// second-last column and row, so the last ones are reached only as the right and lower taps.
vec4 sample_at(vec2 at) {
  ivec2 last = src_size() - 1;
  // A coordinate that is not a number is taken as the first pixel.
  vec2 c = clamp(mix(at, vec2(0.0), isnan(at)), vec2(0.0), vec2(max(last - 1, 0)));
  vec2 fl = floor(c);
  vec2 f = c - fl;
  ivec2 i = ivec2(fl);
  ivec2 n = min(i + 1, last);
  vec4 a = src_clamp(i), b = src_clamp(ivec2(n.x, i.y));
  vec4 cc = src_clamp(ivec2(i.x, n.y)), d = src_clamp(n);
  return (1.0 - f.y) * ((1.0 - f.x) * a + f.x * b) + f.y * ((1.0 - f.x) * cc + f.x * d);
}

vec4 fx2(ivec2 p) {
  vec4 orig = src_clamp(p);
  vec2 xy = vec2(p);
  vec4 v = orig;
  if (OP == 0u) {
    vec2 d = vec2(0.0);
    int w = int(k[11].x);
    if (HAS_DY) d.y = tabi(p.x);
    if (HAS_DX) d.x = tabi(w + p.y);
    v.rgb = sample_at(xy + d).rgb;
  } else if (OP == 1u) {
    float r = 0.0, b = 0.0;
    for (int i = 0; i < 5; ++i) {
      vec4 s = k[1 + i];
      r += sample_at(xy + s.xy).r;
      b += sample_at(xy + s.zw).b;
    }
    v.r = r / 5.0;
    v.b = b / 5.0;
  } else if (OP == 2u) {
    vec2 c = k[1].xy;
    // From one sample to the five the block has room for.
    int count = int(clamp(k[1].z, 1.0, 5.0));
    float r = 0.0, b = 0.0;
    for (int i = 0; i < count; ++i) {
      vec2 s = k[2 + i].xy;
      r += sample_at(c + (xy - c) * s.x).r;
      b += sample_at(c + (xy - c) * s.y).b;
    }
    v.r = r / float(count);
    v.b = b / float(count);
  } else {
    v.r = src_clamp(p - offset_of(k[1].xy)).r;
    v.b = src_clamp(p - offset_of(k[1].zw)).b;
    return v;
  }
  v.rgb = stage8() ? clamp(trunc(v.rgb), 0.0, 255.0) : v.rgb;
  return v;
}

#include "second_entry.glsl"
