#version 450
// The output conversion of a frame: the working target into the output representation.
// k[0] = (what: 0 linear light, 1 codes; transfer: 0 sRGB, 1 Rec.709, 2 linear;
// range: 0 full, 1 limited; alpha: 0 straight, 1 premultiplied), passed by the kit in
// VORN_BODY: codes in bit 0, the transfer in bits 1-2, limited in bit 3, premultiplied in bit 4.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

const bool CODES = (VORN_BODY & 1u) != 0u;
const uint TRANSFER = (VORN_BODY >> 1) & 3u;
const bool LIMITED = (VORN_BODY & 8u) != 0u;
const bool PREMULTIPLIED = (VORN_BODY & 16u) != 0u;

vec4 fs_out(ivec2 p) {
  vec4 w = fetch(src, p);
  float a = w.a;
  vec3 lin;
  if (code_target())
    lin = srgb_decode3(w.rgb);
  else
    lin = w.a > 0.0 ? w.rgb / w.a : vec3(0.0);
  // A float target keeps light outside 0..1.
  if (!CODES) return PREMULTIPLIED ? vec4(lin * a, a) : vec4(lin, a);
  vec3 c = clamp(lin, 0.0, 1.0);
  if (TRANSFER == 0u)
    c = srgb_encode3(c);
  else if (TRANSFER == 1u)
    c = vec3(rec709_encode(c.r), rec709_encode(c.g), rec709_encode(c.b));
  if (LIMITED) c = (219.0 * c + 16.0) / 255.0;
  if (PREMULTIPLIED) c *= a;
  return vec4(c, a);
}

void main() {
  ivec2 p;
  if (!target_pixel(p)) return;
  put(p, fs_out(p));
}
