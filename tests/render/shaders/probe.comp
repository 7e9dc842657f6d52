#version 450
// A test kind: the common parts' functions applied to the raw input, written raw, so tests
// compare them with a reference on the host. k[0].x selects: 0 q16 per channel; 1 tab_at of row
// k[0].y per channel; 2 (spow(x, y), lut8(z), tabi(w), 0); 3 (q8n(x), q8t(y), q8n(z), q8t(w));
// 4 pick(x, (1, 2, 3, 4), (5, 6, 7, 8)); 5 reads by k[0].y (0 src_at, 1 src_clamp, 2 src_zero,
// 3 aux_at, 4 aux_ws, 5 img_at) at the pixel moved by k[1].xy.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

vec4 fx2(ivec2 p) {
  int op = int(k[0].x);
  if (op == 5) {
    int from = int(k[0].y);
    ivec2 q = p + ivec2(k[1].xy);
    if (from == 0) return src_at(q);
    if (from == 1) return src_clamp(q);
    if (from == 2) return src_zero(q);
    if (from == 3) return aux_at(q);
    if (from == 4) return aux_ws(q);
    return img_at(q);
  }
  vec4 x = fetch(src, p);
  if (op == 0) return q16(x);
  if (op == 1) {
    int row = int(k[0].y);
    return vec4(tab_at(row, x.x), tab_at(row, x.y), tab_at(row, x.z), tab_at(row, x.w));
  }
  if (op == 2) return vec4(spow(x.x, x.y), lut8(x.z), tabi(int(x.w)), 0.0);
  if (op == 3) return vec4(q8n(x.x), q8t(x.y), q8n(x.z), q8t(x.w));
  return pick(x, vec4(1.0, 2.0, 3.0, 4.0), vec4(5.0, 6.0, 7.0, 8.0));
}

#include "second_entry.glsl"
