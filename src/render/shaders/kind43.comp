#version 450
// The scaler's horizontal half, as the graph's scale=W:H takes RGBA: the input codes turned
// into the scaler's 14-bit Y, U, V (limited range; chroma of pixel pairs when k[0].z is set)
// and A, each filtered along the row as its horizontal filter does (>> 13, at most 32767).
// k[0] = (luma taps, chroma taps, pairs, chroma table start), k[1..3] = the Y, U, V rows of
// the conversion; the table holds per output column [position, coefficients …], the luma
// entries first. The output holds the integers raw, the input's height and the output's width.
// VORN_BODY: pairs 1, chroma on the luma entries 2 (single pixels, the same taps from the
// table's start), so each tap's pixel is read once.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

const bool PAIRS = (VORN_BODY & 1u) != 0u;
const bool SHARED = (VORN_BODY & 2u) != 0u;

ivec3 row_of(vec4 r) {
  return ivec3(clamp(r.xyz, -65536.0, 65536.0));
}

// The input's codes at column x of the row, clamped into the picture.
ivec4 code_at(int x, int y) {
  return codes(src_at(ivec2(clamp(x, 0, src_size().x - 1), y)));
}

int luma(ivec3 c) {
  ivec3 r = row_of(k[1]) * 256;
  return (r.x * c.r + r.y * c.g + r.z * c.b + 134283264) >> 17;
}
int chroma(ivec3 c, vec4 row) {
  ivec3 r = row_of(row) * 256;
  return (r.x * c.r + r.y * c.g + r.z * c.b + 1073807360) >> 17;
}
// Of a pair of pixels the scaler sums the codes first, in unsigned arithmetic.
int chroma_pair(ivec3 s, vec4 row) {
  uvec3 r = uvec3(row_of(row) * 256);
  uint t = r.x * uint(s.r) + r.y * uint(s.g) + r.z * uint(s.b);
  return int((t + 2147614720u) >> 18);
}

// A tap count from a word: whole, at least 0 and no more than the table holds.
// A coefficient of the scaler's 16-bit filters.
int coef(float v) {
  return isnan(v) ? 0 : int(clamp(v, -32768.0, 32767.0));
}

int taps_of(float v, int top) {
  return isnan(v) ? 0 : int(clamp(v, 0.0, float(top)));
}

// Where the entry of output column i starts, or -1 when it lies past the table.
int entry_of(int start, int i, int taps, int top) {
  float at = float(start) + float(i) * float(taps + 1);
  return at < float(top) ? int(at) : -1;
}

vec4 fx2(ivec2 p) {
  int n = tab_len();
  int ltaps = taps_of(k[0].x, n), ctaps = taps_of(k[0].y, n);
  int cstart = taps_of(k[0].w, n);
  ivec4 sum = ivec4(0);
  int e = entry_of(0, p.x, ltaps, n);
  if (e >= 0) {
    int at = offset_of(tabi(e));
    for (int j = 0; j < ltaps; ++j) {
      ivec4 q = code_at(at + j, p.y);
      int c = coef(tabi(e + 1 + j));
      sum.x += luma(q.rgb) * c;
      sum.w += ((q.a << 6) | (q.a >> 2)) * c;
      if (SHARED) {
        sum.y += chroma(q.rgb, k[2]) * c;
        sum.z += chroma(q.rgb, k[3]) * c;
      }
    }
  }
  e = SHARED ? -1 : entry_of(cstart, p.x, ctaps, n);
  if (e >= 0) {
    int at = offset_of(tabi(e));
    for (int j = 0; j < ctaps; ++j) {
      int c = coef(tabi(e + 1 + j));
      int x = at + j;
      if (PAIRS) {
        ivec3 s = code_at(2 * x, p.y).rgb + code_at(2 * x + 1, p.y).rgb;
        sum.y += chroma_pair(s, k[2]) * c;
        sum.z += chroma_pair(s, k[3]) * c;
      } else {
        ivec3 one = code_at(x, p.y).rgb;
        sum.y += chroma(one, k[2]) * c;
        sum.z += chroma(one, k[3]) * c;
      }
    }
  }
  return vec4(min(sum >> 13, ivec4(32767)));
}

#include "second_entry.glsl"
