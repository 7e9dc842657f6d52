#version 450
// The compute blur's rows, each step rounded once (64-bit floats).
#extension GL_GOOGLE_include_directive : require
#define VORN_F64
#include "blur.glsl"

layout(local_size_x_id = 0) in;

void main() {
  rows_pass();
}
