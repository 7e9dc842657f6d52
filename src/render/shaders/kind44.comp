#version 450
// The scaler's vertical half and its way back to RGB with full chroma: the rows of kind 43's
// integers filtered down each column (coefficients of 4096) and turned into RGBA codes with
// the scaler's 16-bit coefficients, limited range. k[0] = (taps, input height), k[1] = (Y
// coefficient, Y offset, V to red, V to green), k[2] = (U to green, U to blue); the table
// holds per output row [position, coefficients …]. Two taps summing to 4096 take the scaler's
// two-line form, which adds no half before the shifts of Y, U and V.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

// A coefficient of the scaler's 16-bit filters.
int coef(float v) {
  return isnan(v) ? 0 : int(clamp(v, -32768.0, 32767.0));
}

int taps_of(float v, int top) {
  return isnan(v) ? 0 : int(clamp(v, 0.0, float(top)));
}
int entry_of(int i, int taps, int top) {
  float at = float(i) * float(taps + 1);
  return at < float(top) ? int(at) : -1;
}
// The intermediate holds 16-bit integers; anything else is kept within them.
ivec4 sample_at(ivec2 q) {
  vec4 v = src_clamp(q);
  return ivec4(clamp(mix(v, vec4(0.0), isnan(v)), -32768.0, 32767.0));
}
int clip30(int v) {
  return v < 0 ? 0 : min(v, (1 << 30) - 1);
}

vec4 fx2(ivec2 p) {
  int n = tab_len();
  int taps = taps_of(k[0].x, n);
  int in_h = clamp(taps_of(k[0].y, 16384), 1, src_size().y);
  ivec4 sum = ivec4(0);
  int first = 0, second = 0;
  int e = entry_of(p.y, taps, n);
  if (e >= 0) {
    int at = offset_of(tabi(e));
    for (int j = 0; j < taps; ++j) {
      int c = coef(tabi(e + 1 + j));
      if (j == 0) first = c;
      if (j == 1) second = c;
      sum += sample_at(ivec2(p.x, clamp(at + j, 0, in_h - 1))) * c;
    }
  }
  bool two_line = taps == 2 && first + second == 4096 && second >= 0 && second <= 4096;
  int rnd = two_line ? 0 : 512;
  int y = (sum.x + rnd) >> 10;
  int u = (sum.y + rnd - (128 << 19)) >> 10;
  int v = (sum.z + rnd - (128 << 19)) >> 10;
  int a = (sum.w + (1 << 18)) >> 19;
  if ((a & 256) != 0) a = clamp(a, 0, 255);
  int yc = (y - coef(k[1].y)) * coef(k[1].x) + (1 << 21);
  int r = yc + v * coef(k[1].z);
  int g = yc + v * coef(k[1].w) + u * coef(k[2].x);
  int b = yc + u * coef(k[2].y);
  if (((r | g | b) & 0xC0000000) != 0) {
    r = clip30(r);
    g = clip30(g);
    b = clip30(b);
  }
  return vec4(uvec4(uint(r) >> 22, uint(g) >> 22, uint(b) >> 22, uint(a) & 255u));
}

#include "second_entry.glsl"
