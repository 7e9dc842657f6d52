#version 450
// The Gaussian blur of the graph's one-step recursive filter as direct one-sided convolutions:
// per axis a forward pass (the exponential over the input continued to the left by its edge)
// and a backward pass over the forward result, continued to the right as the edge mode says.
// k[0] = (axis: 0 rows, 1 columns; taps L; direction: 0 forward, 1 backward; final rounding),
// k[1] = channels to blur, k[2] = (edge: 0 zero, 1 repeat, 2 transparent margin, 3 smear
// margin; margin m; ν; postscale of the axis); the table holds ν^i for i = 0..L; aux is the
// axis input (the edge pixel of a smear margin, the channels left as they are). The kit passes
// the axis in bit 0 of VORN_BODY, the direction in bit 1, the rounding in bit 2, the edge in
// bits 3-4.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

const bool COLUMNS = (VORN_BODY & 1u) != 0u;
const bool BACKWARD = (VORN_BODY & 2u) != 0u;
const bool ROUND = (VORN_BODY & 4u) != 0u;
const uint EDGE = (VORN_BODY >> 3) & 3u;

ivec2 along(ivec2 p, int q) {
  return COLUMNS ? ivec2(p.x, q) : ivec2(q, p.y);
}

vec4 fx2(ivec2 p) {
  int n = COLUMNS ? src_size().y : src_size().x;
  int x = COLUMNS ? p.y : p.x;
  // Never more taps than the table holds: past it every weight would be 0 anyway.
  int taps = int(clamp(k[0].y, 0.0, float(tab_len() - 1)));
  vec4 sum = vec4(0.0);
  if (!BACKWARD) {
    // The left continuation: the edge value in the repeat and smear modes, else nothing.
    vec4 edge = (EDGE == 1u || EDGE == 3u) ? src_at(along(p, 0)) : vec4(0.0);
    for (int j = 0; j <= taps; ++j) {
      int q = x - j;
      sum += (q >= 0 ? src_at(along(p, q)) : edge) * tabi(j);
    }
    return sum;
  }
  vec4 last = src_at(along(p, n - 1));
  vec4 c = aux_at(along(p, n - 1));
  int m = int(clamp(k[2].y, 0.0, 16777216.0));
  float nu = k[2].z;
  for (int i = 0; i <= taps; ++i) {
    int q = x + i;
    vec4 w;
    if (q < n) {
      w = src_at(along(p, q));
    } else {
      // The tail k = q - (n - 1) is at most i, so its power is in the table.
      float pk = tabi(min(q - (n - 1), m));
      if (EDGE == 2u)
        w = last * pk;
      else if (EDGE == 3u)
        w = c * ((1.0 - pk) / (1.0 - nu)) + last * pk;
      else if (EDGE == 1u)
        w = last;
      else
        w = vec4(0.0);
    }
    sum += w * tabi(i);
  }
  sum *= k[2].w;
  if (ROUND) sum = q8n(sum);
  return pick(k[1], sum, aux_at(p));
}

#include "second_entry.glsl"
