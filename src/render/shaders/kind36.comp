#version 450
// The Gaussian blur for a large sigma: kind 21's two one-sided sums per axis, built by
// doubling, S_2n(x) = S_n(x) + ν^n·S_n(x ∓ n), so that a direction needs log2(L) passes for
// any reach. Beyond the frame S_n is continued in closed form as the edge mode says.
// k[0] = (axis: 0 rows, 1 columns; direction: 0 forward, 1 backward; n; ν^n), k[1] = channels,
// k[2] = (edge: 0 zero, 1 repeat, 2 transparent margin, 3 smear margin; margin m; ν;
// postscale), k[3] = (last step of the direction, final rounding); aux is the axis input, img
// the forward result.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

// Σ_{i<cnt} ν^(e0 + s·i), 0 for no terms.
float gsum(float nu, float e0, float s, float cnt) {
  if (cnt <= 0.0) return 0.0;
  float r = pow(nu, s);
  float first = pow(nu, e0);
  return r == 1.0 ? first * cnt : first * (1.0 - pow(r, cnt)) / (1.0 - r);
}

vec4 fx2(ivec2 p) {
  bool columns = k[0].x > 0.5;
  ivec2 size = src_size();
  int len = columns ? size.y : size.x;
  int x = columns ? p.y : p.x;
  ivec2 unit = columns ? ivec2(0, 1) : ivec2(1, 0);
  // A step is at most the axis long; beyond that every term lies outside.
  int n = int(clamp(k[0].z, 1.0, 16384.0));
  float nun = k[0].w;
  int edge = int(k[2].x + 0.5);
  float nu = clamp(k[2].z, 0.0, 0.999999);
  float fn = float(n);
  vec4 v = src_at(p);
  if (k[0].y < 0.5) {
    int q = x - n;
    vec4 t = vec4(0.0);
    if (q >= 0)
      t = src_at(p - n * unit);
    else if (edge == 1 || edge == 3)
      t = aux_at(p - x * unit) * gsum(nu, 0.0, 1.0, fn);
    return v + t * nun;
  }
  int q = x + n;
  vec4 t = vec4(0.0);
  if (q < len) {
    t = src_at(p + n * unit);
  } else if (edge != 0) {
    ivec2 end = p + (len - 1 - x) * unit;
    vec4 y = img_at(end);
    float kk = float(q - (len - 1));
    float m = clamp(k[2].y, 0.0, 16777216.0);
    float i1 = clamp(m - kk + 1.0, 0.0, fn);
    float s = gsum(nu, kk, 2.0, i1) + pow(nu, m) * gsum(nu, i1, 1.0, fn - i1);
    if (edge == 2) {
      t = y * s;
    } else if (edge == 3) {
      vec4 a = aux_at(end) / (1.0 - nu);
      t = a * gsum(nu, 0.0, 1.0, fn) + (y - a) * s;
    } else {
      t = y * gsum(nu, 0.0, 1.0, fn);
    }
  }
  v += t * nun;
  if (k[3].x < 0.5) return v;
  v *= k[2].w;
  if (k[3].y > 0.5) v = q8n(v);
  return pick(k[1], v, aux_at(p));
}

#include "second_entry.glsl"
