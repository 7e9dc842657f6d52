#version 450
// A whole-pixel shift per channel: the graph's pad plus crop (a frame shifted with a transparent
// margin) and rgbashift with edge=smear. k[0] = (dxR, dyR, dxG, dyG), k[1] = (dxB, dyB, dxA,
// dyA): channel c at p is the input's channel c at p − d; beyond the input k[2].x = 0 gives 0,
// 1 the edge pixel (bit 0 of VORN_BODY). The output size is the pass's own.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "second.glsl"

const bool SMEAR = (VORN_BODY & 1u) != 0u;

vec4 shifted(ivec2 q) {
  return SMEAR ? src_clamp(q) : src_zero(q);
}

vec4 fx2(ivec2 p) {
  return vec4(shifted(p - offset_of(k[0].xy)).r, shifted(p - offset_of(k[0].zw)).g,
              shifted(p - offset_of(k[1].xy)).b, shifted(p - offset_of(k[1].zw)).a);
}

#include "second_entry.glsl"
