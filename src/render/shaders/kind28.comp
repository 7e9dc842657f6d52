#version 450
// Displacement by a map (the graph's displace with edge=smear): channel c at p is the input's
// channel c at p + (X − 128, Y − 128), clamped into the frame, the offsets whole. X is the map's
// red and Y its green for the colour channels; the alpha channel is moved by the map's alpha on
// both axes, as the filter's split of one picture gives. aux is the map.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

vec4 fx2(ivec2 p) {
  vec4 m = aux_at(p);
  ivec2 colour = p + offset_of(m.rg) - 128;
  ivec2 alpha = p + offset_of(m.aa) - 128;
  vec4 c = src_clamp(colour);
  return vec4(c.rgb, src_clamp(alpha).a);
}

#include "second_entry.glsl"
