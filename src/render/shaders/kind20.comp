#version 450
// Pixel transfer between the working target and a raw intermediate, with the conversion the
// graph does as a filter of its own. k[0].x: 0 as is, 1 premultiply, 2 unpremultiply,
// 3 alpha into all four channels, 4 opaque, 5 red into all four; k[0].y: the write, 0 as is,
// 1 rounded, 2 truncated.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

// 8-bit premultiply as the filter computes it: the alpha's second bit nudges the product, so
// alpha 255 keeps every colour code.
uint premultiply8(uint c, uint a) {
  return (c * (a + ((a >> 1) & 1u)) + 128u) >> 8;
}

vec4 fx2(ivec2 p) {
  vec4 c = src_clamp(p);
  int op = int(k[0].x);
  vec4 v = c;
  if (op == 1) {
    if (stage8()) {
      uvec4 u = uvec4(clamp(roundEven(c), 0.0, 255.0));
      v.rgb = vec3(premultiply8(u.r, u.a), premultiply8(u.g, u.a), premultiply8(u.b, u.a));
    } else {
      v.rgb = c.rgb * c.a / 255.0;
    }
  } else if (op == 2) {
    if (c.a > 0.0 && c.a < 255.0) {
      if (stage8()) {
        uvec4 u = uvec4(clamp(roundEven(c), 0.0, 255.0));
        v.rgb = vec3(min(u.rgb * 255u / max(u.a, 1u), uvec3(255u)));
      } else {
        v.rgb = min(255.0 * c.rgb / c.a, vec3(255.0));
      }
    }
  } else if (op == 3) {
    v = vec4(c.a);
  } else if (op == 4) {
    v.a = 255.0;
  } else if (op == 5) {
    v = vec4(c.r);
  }
  int write = int(k[0].y);
  if (write == 1) return q8n(v);
  if (write == 2) return q8t(v);
  return v;
}

#include "second_entry.glsl"
