#version 450
// Pixel transfer between the working target and a raw intermediate, with the conversion the
// graph does as a filter of its own. k[0].x: 0 as is, 1 premultiply, 2 unpremultiply,
// 3 alpha into all four channels, 4 opaque, 5 red into all four; k[0].y: the write, 0 as is,
// 1 rounded, 2 truncated. The kit passes both in VORN_BODY: the operation in bits 0-2, the
// write in bits 3-4 (any other value: as is).
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

// 8-bit premultiply as the filter computes it: the alpha's second bit nudges the product, so
// alpha 255 keeps every colour code.
uint premultiply8(uint c, uint a) {
  return (c * (a + ((a >> 1) & 1u)) + 128u) >> 8;
}

const uint OP = VORN_BODY & 7u;
const uint WRITE = (VORN_BODY >> 3) & 3u;

vec4 fx2(ivec2 p) {
  vec4 c = src_clamp(p);
  vec4 v = c;
  if (OP == 1u) {
    if (stage8()) {
      uvec4 u = uvec4(clamp(roundEven(c), 0.0, 255.0));
      v.rgb = vec3(premultiply8(u.r, u.a), premultiply8(u.g, u.a), premultiply8(u.b, u.a));
    } else {
      v.rgb = c.rgb * c.a / 255.0;
    }
  } else if (OP == 2u) {
    if (stage8()) {
      // ⌊255·c / a⌋ of whole codes. A quotient below 256 lies at least 1/254 from the next
      // whole number, so the float quotient nudged by 1/512 floors exactly, without the
      // integer division a CPU device cannot do in vector lanes.
      vec4 u = clamp(roundEven(c), 0.0, 255.0);
      if (u.a > 0.0 && u.a < 255.0)
        v.rgb = min(floor(u.rgb * 255.0 / u.a + 1.0 / 512.0), vec3(255.0));
    } else if (c.a > 0.0 && c.a < 255.0) {
      v.rgb = min(255.0 * c.rgb / c.a, vec3(255.0));
    }
  } else if (OP == 3u) {
    v = vec4(c.a);
  } else if (OP == 4u) {
    v.a = 255.0;
  } else if (OP == 5u) {
    v = vec4(c.r);
  }
  if (WRITE == 1u) return q8n(v);
  if (WRITE == 2u) return q8t(v);
  return v;
}

#include "second_entry.glsl"
