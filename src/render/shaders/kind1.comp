#version 450
// Colour correction and curves. k[0] = (gains R, G, B, contrast); k[1..3] = the saturation
// matrix's rows R, G, B in xyz, with k[1].w "has matrix", k[2].w "has tables" and k[3].w the
// first table row; k[4] = (has gain, 1 + contrast). The kit passes the four switches in
// VORN_BODY: gain 1, contrast 2, matrix 4, tables 8.
//
// In 8-bit projects each step is the graph's filter, a whole code in and out: the gain and
// contrast lookups (x + 0.5 truncated), the channel mixer (each product rounded, halves to
// even) and the curve lookups. Elsewhere the same steps as one unrounded formula.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"
#include "colour.glsl"

const bool GAIN = (VORN_BODY & 1u) != 0u;
const bool CONTRAST = (VORN_BODY & 2u) != 0u;
const bool MATRIX = (VORN_BODY & 4u) != 0u;
const bool TABLES = (VORN_BODY & 8u) != 0u;

// The curve lookup of one code: 255·(a·(1 − t) + b·t) + 0.5 with t = r/255, written as
// 255·a + (b − a)·r + 0.5, where the node number and r are whole numbers.
int curve8(int row, int v) {
  int i = min((32 * v) / 255, 31);
  int r = 32 * v - 255 * i;
  float a = tab_node(i, row), b = tab_node(i + 1, row);
  precise float y = 255.0 * a + (b - a) * float(r) + 0.5;
  return int(lut8(y));
}

vec4 fx(vec4 c, ivec2 p) {
  int row = int(k[3].w);
  if (stage8()) {
    ivec3 v = codes_of(c.rgb);
    for (int i = 0; i < 3; ++i) {
      if (GAIN) v[i] = clamp(floor_half_product(v[i], k[0][i]), 0, 255);
      if (CONTRAST) v[i] = clamp(128 + floor_half_product(v[i] - 128, k[4].y), 0, 255);
    }
    if (MATRIX) {
      ivec3 m;
      for (int i = 0; i < 3; ++i) {
        vec3 w = k[1 + i].xyz;
        m[i] = clamp(round_product(v.r, w.r) + round_product(v.g, w.g) + round_product(v.b, w.b),
                     0, 255);
      }
      v = m;
    }
    if (TABLES)
      for (int i = 0; i < 3; ++i) v[i] = curve8(row + i, v[i]);
    return vec4(vec3(v) / 255.0, c.a);
  }
  vec3 v = c.rgb;
  if (GAIN) v = unit(v * k[0].rgb);
  if (CONTRAST) v = unit((v - 0.5) * (1.0 + k[0].w) + 0.5);
  if (MATRIX) v = unit(vec3(dot(k[1].xyz, v), dot(k[2].xyz, v), dot(k[3].xyz, v)));
  if (TABLES) v = unit(vec3(tab_at(row, v.r), tab_at(row + 1, v.g), tab_at(row + 2, v.b)));
  return vec4(v, c.a);
}

#include "core_entry.glsl"
