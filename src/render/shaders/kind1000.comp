#version 450
// The output conversion of a frame: the working target into the output representation.
// k[0] = (what: 0 linear light, 1 codes; transfer: 0 sRGB, 1 Rec.709, 2 linear;
// range: 0 full, 1 limited; alpha: 0 straight, 1 premultiplied).
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

vec4 fs_out(ivec2 p) {
  vec4 w = fetch(src, p);
  float a = w.a;
  vec3 lin;
  if (code_target())
    lin = srgb_decode3(w.rgb);
  else
    lin = w.a > 0.0 ? w.rgb / w.a : vec3(0.0);
  bool premultiplied = k[0].w > 0.5;
  // A float target keeps light outside 0..1.
  if (k[0].x < 0.5) return premultiplied ? vec4(lin * a, a) : vec4(lin, a);
  vec3 c = clamp(lin, 0.0, 1.0);
  if (k[0].y < 0.5)
    c = srgb_encode3(c);
  else if (k[0].y < 1.5)
    c = vec3(rec709_encode(c.r), rec709_encode(c.g), rec709_encode(c.b));
  if (k[0].z > 0.5) c = (219.0 * c + 16.0) / 255.0;
  if (premultiplied) c *= a;
  return vec4(c, a);
}

void main() {
  ivec2 p;
  if (!target_pixel(p)) return;
  put(p, fs_out(p));
}
