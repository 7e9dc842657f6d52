#version 450
// The compute blur's columns.
#extension GL_GOOGLE_include_directive : require
#include "blur.glsl"

layout(local_size_x_id = 0) in;

void main() {
  cols_pass();
}
