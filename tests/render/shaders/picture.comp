#version 450
// A test kind: the pass's picture (by handle or its own image) as the pass's output, in the
// frame's working space, so tests can bring a source into a frame.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

vec4 fx2(ivec2 p) {
  return aux_ws(p);
}

#include "second_entry.glsl"
