#version 450
// Vignette: the page's picture of it (colour, with alpha strength × (1 − coverage)) laid over
// the frame, Porter–Duff over on straight codes. One formula in every mode.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"
#include "colour.glsl"

vec4 fx(vec4 c, ivec2 p) {
  // Outside the picture nothing is laid over.
  vec4 o = fetch(aux, p);
  if (raw_aux()) o /= 255.0;
  o = clamp(mix(o, vec4(0.0), isnan(o)), 0.0, 1.0);
  float A = o.a + c.a * (1.0 - o.a);
  if (!(A > 0.0)) return vec4(0.0);
  return vec4(unit((o.rgb * o.a + c.rgb * c.a * (1.0 - o.a)) / A), A);
}

#include "core_entry.glsl"
