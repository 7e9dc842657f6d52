#version 450
// The compute blur's rows.
#extension GL_GOOGLE_include_directive : require
#include "blur.glsl"

layout(local_size_x_id = 0) in;

void main() {
  rows_pass();
}
