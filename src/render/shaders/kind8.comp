#version 450
// Grain, the noise filter reproduced exactly, in 8 bits in every project mode. The page makes,
// with the filter's own generator, for each plane c (0 G, 1 B, 2 R, 3 A) a block of the table
// from 21504·c: the noise (5120 values), the row shifts (4096) and three offsets a row for
// averaged noise (3 × 4096), read as one flat array. k[1] = noise on each plane; k[2].x =
// averaged; k[2].y = grey grain, plane 0's noise on a base of 128 added to R, G and B alike.
// The kit passes the planes in VORN_BODY bits 0-3, averaged in bit 4, grey in bit 5. Rows are
// taken in order, as the filter takes them on one thread.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"
#include "colour.glsl"

const bool AVERAGED = (VORN_BODY & 16u) != 0u;
const bool GREY = (VORN_BODY & 32u) != 0u;
const int BLOCK = 21504;

bool has_noise(int plane) {
  return (VORN_BODY & (1u << uint(plane))) != 0u;
}

// A table entry as a whole number in lo..hi; anything else (a short table, garbage) is lo or
// its nearest bound.
int entry(int i, int lo, int hi) {
  float v = tabi(i);
  if (!(v >= float(lo))) return lo;
  return v <= float(hi) ? int(v) : hi;
}

// The averaged noise as the filter's x86 code computes it: code and noise sum (wrapped to a
// byte) widened to words by doubling the byte, their product's high word doubled and added to
// the code's word, the high byte of that kept.
int averaged_wide(int v, int n) {
  int a = ((v << 8) | v) << 16 >> 16;
  int b = (((n & 255) << 8) | (n & 255)) << 16 >> 16;
  int m = (a * b) >> 16;
  return ((2 * m + a) & 0xFFFF) >> 8;
}

// The same in the filter's plain C, for the columns past the last whole group of eight.
int averaged_plain(int v, int n) {
  int sv = v > 127 ? v - 256 : v;
  return (sv + ((n * sv) >> 7)) & 255;
}

int noise(int v, int plane, ivec2 p) {
  int base = BLOCK * plane;
  int row = p.y & 4095;
  int shift = entry(base + 5120 + row, 0, 1023);
  int xx = p.x & 4095;
  if (!AVERAGED) return clamp(v + entry(base + shift + xx, -128, 127), 0, 255);
  int o0 = entry(base + 9216 + 3 * row, 0, 1023);
  int o1 = entry(base + 9216 + 3 * row + 1, 0, 1023);
  int o2 = entry(base + 9216 + 3 * row + 2, 0, 1023);
  // After each row's first 4096 columns the filter points offset (shift & 3) at the shift;
  // a 3 lands on the next row's first offset, read when that row comes.
  if (row > 0 && p.y < 4096) {
    int before = entry(base + 5120 + row - 1, 0, 1023);
    if ((before & 3) == 3) o0 = before;
  }
  if (p.x >= 4096) {
    int at = shift & 3;
    o0 = at == 0 ? shift : o0;
    o1 = at == 1 ? shift : o1;
    o2 = at == 2 ? shift : o2;
  }
  int n = entry(base + o0 + xx, -128, 127) + entry(base + o1 + xx, -128, 127) +
          entry(base + o2 + xx, -128, 127);
  int chunk = min(imageSize(dst).x - (p.x - xx), 4096);
  return xx < (chunk & ~7) ? averaged_wide(v, n) : averaged_plain(v, n);
}

int plane(int v, int c, ivec2 p) {
  if (!has_noise(c)) return v;
  if (GREY && c != 3) return clamp(v + noise(128, 0, p) - 128, 0, 255);
  return noise(v, c, p);
}

vec4 fx(vec4 c, ivec2 p) {
  c = mix(c, vec4(0.0), isnan(c));
  ivec4 v = ivec4(clamp(roundEven(255.0 * c), 0.0, 255.0));
  return vec4(plane(v.r, 2, p), plane(v.g, 0, p), plane(v.b, 1, p), plane(v.a, 3, p)) / 255.0;
}

#include "core_entry.glsl"
