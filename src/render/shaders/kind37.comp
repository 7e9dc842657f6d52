#version 450
// A layer into the frame (the graph's overlay=x:y:format=rgb). aux is the layer picture, laid
// over the input (k[0].y = 0) or over transparent black (1). k[0].x is the method: 0 a whole
// shift as the overlay filter, 2 a whole shift copied as pad copies (no blending), 1 an affine
// inverse map with sampling: source point (a·x + b·y + e, c·x + d·y + f) at the output pixel
// centre, k[1] = (a, b, c, d), k[2].xy = (e, f), k[3].x = 1 the nearest pixel. k[0].zw is the
// shift; k[2].z the alpha factor, applied when k[2].w = 1.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

vec4 fx2(ivec2 p) {
  int method = int(k[0].x + 0.5);
  vec4 d = k[0].y > 0.5 ? vec4(0.0) : src_zero(p);
  vec4 s;
  if (method != 1) {
    ivec2 q = p - offset_of(k[0].zw);
    if (!inside(q, aux_size())) return d;
    s = aux_ws(q);
    if (method == 2) return s;
  } else {
    vec2 c = vec2(p) + 0.5;
    vec2 at = vec2(dot(k[1].xy, c) + k[2].x, dot(k[1].zw, c) + k[2].y);
    if (k[3].x > 0.5) {
      ivec2 q = ivec2(floor(layer_point(at)));
      s = inside(q, aux_size()) ? aux_ws(q) : vec4(0.0);
    } else {
      s = straight(layer_tap(at));
    }
  }
  return lay_over(d, s, k[2].zw);
}

#include "second_entry.glsl"
