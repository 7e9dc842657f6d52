#version 450
// The layer generator: a solid or a gradient, with the page canvas's fill model at the pixel
// centre. k[0] = (type: 0 solid, 1 linear, 2 radial, 3 conic; stop count), k[1] = (x1, y1,
// x2, y2) the ends in frame pixels, k[2] = the solid colour; the table holds the stops, five
// numbers each (position, R, G, B, A in codes), mixed in straight alpha.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

vec4 stop_colour(int i) {
  return vec4(tabi(5 * i + 1), tabi(5 * i + 2), tabi(5 * i + 3), tabi(5 * i + 4));
}

vec4 fill(ivec2 p) {
  int type = int(k[0].x + 0.5);
  // No more stops than the table holds.
  int n = int(clamp(k[0].y, 0.0, float(tab_len() / 5)));
  if (type == 0 || n == 0) return k[2];
  vec2 c = vec2(p) + 0.5, a = k[1].xy, b = k[1].zw, ab = b - a;
  float t;
  if (type == 1) {
    t = dot(c - a, ab) / max(dot(ab, ab), 1e-6);
  } else if (type == 2) {
    t = length(c - a) / max(1.0, length(ab));
  } else {
    vec2 ca = c - a;
    t = fract((atan(ca.y, ca.x) - atan(ab.y, ab.x)) / 6.283185307179586);
  }
  t = clamp(mix(t, 0.0, isnan(t)), 0.0, 1.0);
  if (t <= tabi(0)) return stop_colour(0);
  int lo = 0;
  for (int i = 1; i < n; ++i)
    if (tabi(5 * i) <= t) lo = i;
  if (lo == n - 1) return stop_colour(lo);
  float p0 = tabi(5 * lo), p1 = tabi(5 * lo + 5);
  float f = p1 > p0 ? (t - p0) / (p1 - p0) : 0.0;
  return mix(stop_colour(lo), stop_colour(lo + 1), f);
}

vec4 fx2(ivec2 p) {
  vec4 v = fill(p);
  return stage8() ? clamp(roundEven(v), 0.0, 255.0) : v;
}

#include "second_entry.glsl"
