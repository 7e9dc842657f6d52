#version 450
// The compute blur's output: the frame cut from the padded buffer, scaled, clipped to codes and
// rounded as the filter's lrintf when asked; channels not blurred keep the input.
#extension GL_GOOGLE_include_directive : require
#include "blur.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(p, imageSize(dst)))) return;
  uint w, h;
  bool fits = padded(w, h);
  uvec2 q = uvec2(p + margin());
  vec4 v = vec4(0.0);
  if (fits && q.x < w && q.y < h) v = buf[q.y * w + q.x] * k[1].y;
  v = clamp(mix(v, vec4(0.0), isnan(v)), 0.0, 255.0);
  if (k[1].w > 0.5) v = roundEven(v);
  imageStore(dst, p, mix(input_at(p, false), v, greaterThan(k[2], vec4(0.5))));
}
