#version 450
// Chroma key (the graph's chromakey, 8-bit): U and V in the second and third channels, the
// matte in all four. k[0] = (key U, key V, similarity, blend), k[1].x = the filter's slice
// count. The mean distance of the 3 × 3 window decides the matte; a cell beyond the frame
// holds what the filter's window last held there in its walk of the slice, or the key.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

vec2 uv_of(ivec2 q) {
  return vec2(codes(src_at(q)).gb);
}

// The first row of the slice that holds row y, with the filter's slice positions.
int slice_start(int y, int h) {
  int nb = max(1, min(h, int(clamp(k[1].x, 1.0, 16384.0))));
  int j = ((y + 1) * nb - 1) / h;
  return h * j / nb;
}

vec2 cell(ivec2 p, int xo, int yo, ivec2 size, int start) {
  ivec2 q = p + ivec2(xo, yo) - 1;
  if (inside(q, size)) return uv_of(q);
  int ry = q.y;
  if (ry >= 0 && ry < size.y) {
    int xp = min(p.x - 1, size.x - xo);
    if (xp >= max(0, 1 - xo)) return uv_of(ivec2(xp + xo - 1, ry));
  }
  for (int k1 = 1; k1 <= 3; ++k1) {
    int yp = p.y - k1;
    if (yp < start) break;
    int row = yp + yo - 1;
    if (row >= 0 && row < size.y) return uv_of(ivec2(min(size.x - 1, size.x - xo) + xo - 1, row));
  }
  return k[0].xy;
}

vec4 fx2(ivec2 p) {
  ivec2 size = src_size();
  int start = slice_start(p.y, size.y);
  float sum = 0.0;
  for (int yo = 0; yo < 3; ++yo)
    for (int xo = 0; xo < 3; ++xo) {
      vec2 d = cell(p, xo, yo, size, start) - k[0].xy;
      sum += sqrt((d.x * d.x + d.y * d.y) / (255.0 * 255.0 * 2.0));
    }
  float mean = sum / 9.0;
  float sim = k[0].z, blend = k[0].w;
  float a;
  if (blend > 0.0001) {
    a = clamp((mean - sim) / blend, 0.0, 1.0) * 255.0;
    a = stage8() ? trunc(a) : a;
  } else {
    a = mean > sim ? 255.0 : 0.0;
  }
  return vec4(a);
}

#include "second_entry.glsl"
