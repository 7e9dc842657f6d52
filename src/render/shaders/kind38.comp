#version 450
// Rotation as the graph's rotate=A:c=none:ow=rotw(A):oh=roth(A), in the filter's 16.16 integer
// arithmetic. aux is the picture; k[0] = (cos, sin, input width, input height) as 16.16
// integers, k[1] = (x0 high, x0 low, y0 high, y0 low) the start values split so that they
// survive float words, k[2].x = 1 the nearest pixel instead of bilinear sampling.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

vec4 fx2(ivec2 p) {
  // An angle that is not a number draws nothing rather than an undefined integer.
  if (any(isnan(k[0]))) return vec4(0.0);
  int c = int(clamp(k[0].x, -65536.0, 65536.0)), s = int(clamp(k[0].y, -65536.0, 65536.0));
  // The picture as it is bound; the words only say which part of it the page meant.
  ivec2 in_size = min(ivec2(clamp(k[0].zw, 1.0, 16384.0)), aux_size());
  int x = offset_of(k[1].x) * 65536 + offset_of(k[1].y) + p.y * s + p.x * c;
  int y = offset_of(k[1].z) * 65536 + offset_of(k[1].w) + p.y * c - p.x * s;
  ivec2 at = ivec2(x, y) >> 16;
  if (any(lessThan(at, ivec2(-1))) || any(greaterThan(at, in_size))) return vec4(0.0);
  ivec2 i = clamp(at, ivec2(0), in_size - 1);
  if (k[2].x > 0.5) return aux_at(i);
  ivec2 i1 = min(i + 1, in_size - 1);
  uint fx = uint(x) & 65535u, fy = uint(y) & 65535u;
  vec4 p00 = aux_at(i), p01 = aux_at(ivec2(i1.x, i.y));
  vec4 p10 = aux_at(ivec2(i.x, i1.y)), p11 = aux_at(i1);
  if (!stage8()) {
    vec2 f = vec2(fx, fy) / 65536.0;
    return mix(mix(p00, p01, f.x), mix(p10, p11, f.x), f.y);
  }
  // ((65536 − fy)·s0 + fy·s1) >> 32 does not fit 32 bits: the rows' sums are split in halves.
  uvec4 s0 = (65536u - fx) * uvec4(codes(p00)) + fx * uvec4(codes(p01));
  uvec4 s1 = (65536u - fx) * uvec4(codes(p10)) + fx * uvec4(codes(p11));
  uvec4 hi = (65536u - fy) * (s0 >> 16) + fy * (s1 >> 16);
  uvec4 lo = (65536u - fy) * (s0 & 65535u) + fy * (s1 & 65535u);
  return vec4((hi + (lo >> 16)) >> 16);
}

#include "second_entry.glsl"
