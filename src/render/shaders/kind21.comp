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

// The input at a position known to lie inside it. A raw input is read as stored, without the
// checks of src_at: the loops below are the whole cost of the pass.
vec4 inner(ivec2 p, int q) {
  return raw_input() ? texelFetch(src, along(p, q), 0) : src_at(along(p, q));
}

// Weight i, known to lie inside the table.
float weight(int i) {
  return texelFetch(tab, ivec2(i % 33, i / 33), 0).x;
}

vec4 fx2(ivec2 p) {
  int n = COLUMNS ? src_size().y : src_size().x;
  int x = COLUMNS ? p.y : p.x;
  // Never more taps than the table holds: past it every weight would be 0 anyway.
  int taps = int(clamp(k[0].y, 0.0, float(tab_len() - 1)));
  vec4 sum = vec4(0.0);
  if (!BACKWARD) {
    int inside_taps = min(taps, x);
    for (int j = 0; j <= inside_taps; ++j) sum += inner(p, x - j) * weight(j);
    // The left continuation: the edge value in the repeat and smear modes, else nothing.
    if (EDGE == 1u || EDGE == 3u) {
      float rest = 0.0;
      for (int j = inside_taps + 1; j <= taps; ++j) rest += weight(j);
      sum += inner(p, 0) * rest;
    }
    return sum;
  }
  int inside_taps = min(taps, n - 1 - x);
  for (int i = 0; i <= inside_taps; ++i) sum += inner(p, x + i) * weight(i);
  if (EDGE != 0u && inside_taps < taps) {
    vec4 last = inner(p, n - 1);
    vec4 c = aux_at(along(p, n - 1));
    int m = int(clamp(k[2].y, 0.0, 16777216.0));
    float nu = k[2].z;
    for (int i = inside_taps + 1; i <= taps; ++i) {
      // The tail k = x + i - (n - 1) is at most i, so its power is in the table.
      float pk = weight(min(x + i - (n - 1), m));
      vec4 w;
      if (EDGE == 2u)
        w = last * pk;
      else if (EDGE == 3u)
        w = c * ((1.0 - pk) / (1.0 - nu)) + last * pk;
      else
        w = last;
      sum += w * weight(i);
    }
  }
  sum *= k[2].w;
  if (ROUND) sum = q8n(sum);
  return pick(k[1], sum, aux_at(p));
}

#include "second_entry.glsl"
