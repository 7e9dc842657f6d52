#version 450
// Motion blur of a layer: the mean of the layer picture (aux) over its positions in the
// shutter window, laid once over the input (k[0].y = 0) or over transparent black (1).
// k[0] = (N, base, blue noise, method: 0 mean and over, 1 add one sample to a running sum,
// 2 lay a finished sum over); k[1] = (alpha factor, 1 applies it; method 1: 1 starts the sum at
// zero; method 1: the sample's weight); k[2] = (x0, y0, x1, y1) the rectangle of every
// position, outside it the base as is; the table holds N inverse maps (a, b, c, d, e, f).
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

vec2 position(int i, vec2 c) {
  int o = 6 * i;
  return vec2(tabi(o) * c.x + tabi(o + 1) * c.y + tabi(o + 4),
              tabi(o + 2) * c.x + tabi(o + 3) * c.y + tabi(o + 5));
}

// Interleaved gradient noise of the pixel: the same in preview and file.
float ign(ivec2 p) {
  return fract(52.9829189 * fract(0.06711056 * float(p.x) + 0.00583715 * float(p.y)));
}

vec4 fx2(ivec2 p) {
  int method = int(k[0].w + 0.5);
  vec2 c = vec2(p) + 0.5;
  bool covered = all(greaterThanEqual(c, k[2].xy)) && all(lessThanEqual(c, k[2].zw));
  if (method == 1) {
    vec4 v = k[1].y > 0.5 ? vec4(0.0) : src_zero(p);
    return covered ? v + layer_tap(position(0, c)) * k[1].z : v;
  }
  vec4 base = k[0].y > 0.5 ? vec4(0.0) : src_zero(p);
  if (!covered) return base;
  if (method == 2) return lay_over(base, straight(aux_at(p)), k[1].xy);
  // No more maps than the table holds.
  int n = int(clamp(k[0].x, 1.0, float(max(tab_len() / 6, 1))));
  vec4 sum = vec4(0.0);
  if (k[0].z > 0.5) {
    float f = ign(p) - 0.5;
    vec2 a = position(0, c);
    vec2 b = n > 1 ? position(1, c) : a;
    vec2 back = b - a;
    for (int i = 0; i < n; ++i) {
      vec2 d = b - a;
      sum += layer_tap(f < 0.0 ? a + back * f : a + d * f);
      back = d;
      a = b;
      b = i + 2 < n ? position(i + 2, c) : a + d;
    }
  } else {
    for (int i = 0; i < n; ++i) sum += layer_tap(position(i, c));
  }
  return lay_over(base, straight(sum / float(n)), k[1].xy);
}

#include "second_entry.glsl"
