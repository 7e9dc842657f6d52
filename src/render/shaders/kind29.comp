#version 450
// Mosaic, step 1 (pixelize with mode=avg): output pixel p is the mean of the input block of side
// n = k[0].x at n·p, an edge block over its own pixels only; in 8-bit the filter's integer
// division of the sum by the count.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

vec4 fx2(ivec2 p) {
  ivec2 s = src_size();
  // A side below 1 is 1; a side past the input covers it.
  int n = int(clamp(k[0].x, 1.0, 16384.0));
  ivec2 from = min(p * n, s);
  ivec2 to = min(from + n, s);
  ivec2 span = to - from;
  int count = max(span.x * span.y, 1);
  if (stage8()) {
    // Whole codes summed as integers: a large block passes what a float holds exactly.
    uvec4 sum = uvec4(0u);
    for (int y = from.y; y < to.y; ++y)
      for (int x = from.x; x < to.x; ++x) sum += uvec4(codes(src_clamp(ivec2(x, y))));
    return vec4(sum / uint(count));
  }
  vec4 sum = vec4(0.0);
  for (int y = from.y; y < to.y; ++y)
    for (int x = from.x; x < to.x; ++x) sum += src_clamp(ivec2(x, y));
  return sum / float(count);
}

#include "second_entry.glsl"
