#version 450
// Writes each texel's own coordinates into a 32-bit float target.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, rgba32f) uniform writeonly image2D dst;
layout(push_constant) uniform Size { uint width; uint height; } size;

void main() {
  uvec2 p = gl_GlobalInvocationID.xy;
  if (p.x >= size.width || p.y >= size.height) return;
  imageStore(dst, ivec2(p), vec4(float(p.x), float(p.y), float(p.x + p.y) * 0.5, -1.0));
}
