#version 450
// Reads an 8-bit texture as a sampled image, adds a uniform offset to its codes and stores them
// through the target's integer view: every binding kind a pass uses, exact to the code.
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform texture2D src;
layout(set = 0, binding = 1) uniform Params { uvec4 add; } params;
layout(set = 0, binding = 2, rgba8ui) uniform writeonly uimage2D dst;
layout(push_constant) uniform Size { uint width; uint height; } size;

void main() {
  uvec2 p = gl_GlobalInvocationID.xy;
  if (p.x >= size.width || p.y >= size.height) return;
  uvec4 code = uvec4(round(texelFetch(src, ivec2(p), 0) * 255.0));
  imageStore(dst, ivec2(p), (code + params.add) & 255u);
}
