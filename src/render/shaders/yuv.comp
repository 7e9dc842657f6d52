#version 450
// A decoded YUV frame converted into an RGB target, one invocation a pixel. With VORN_OUT_RGBA8
// the exact 8-bit conversion, integers only: the fixed-point arithmetic of ffmpeg's scaler, whose
// 16-bit multiplies keep the high half. Otherwise the float conversion into an Rgba16Float
// target. The plane layout is specialised: 0 I420, 1 NV12, 2 I420 with 10-bit samples, 3 P010.
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0, std140) uniform Block {
  uint mode;
  uint lay;
  uint bits;
  uint full;
  int yc;
  int yo;
  int vr;
  int ub;
  int ug;
  int vg;
  float kr;
  float kb;
};
layout(set = 0, binding = 1) uniform utexture2D plane_y;
layout(set = 0, binding = 2) uniform utexture2D plane_u;
layout(set = 0, binding = 3) uniform utexture2D plane_v;
#if defined(VORN_OUT_RGBA8)
// The integer view of the 8-bit target: codes are stored exactly.
layout(set = 0, binding = 4, rgba8ui) uniform writeonly uimage2D dst;
#else
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D dst;
#endif

layout(constant_id = 0) const uint LAYOUT = 0u;

// Every read is clamped into its plane: nothing relies on the device's robustness.
uvec4 sample_at(utexture2D t, ivec2 p) {
  return texelFetch(t, clamp(p, ivec2(0), textureSize(t, 0) - 1), 0);
}

int mulhi(int a, int b) {
  return (a * b) >> 16;
}

int s16(int x) {
  return clamp(x, -32768, 32767);
}

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(p, imageSize(dst)))) return;
  uint y = sample_at(plane_y, p).r;
  // The nearest chroma sample, one for each 2 × 2 block, no interpolation.
  ivec2 c = p / 2;
  uint cb, cr;
  if (LAYOUT == 1u || LAYOUT == 3u) {
    uvec2 uv = sample_at(plane_u, c).rg;
    cb = uv.x;
    cr = uv.y;
  } else {
    cb = sample_at(plane_u, c).r;
    cr = sample_at(plane_v, c).r;
  }
  if (LAYOUT == 3u) {
    y >>= 6;
    cb >>= 6;
    cr >>= 6;
  }
#if defined(VORN_OUT_RGBA8)
  if (bits > 8u) {
    y >>= bits - 8u;
    cb >>= bits - 8u;
    cr >>= bits - 8u;
  }
  int l = mulhi(int(y) * 8 - yo, yc);
  int u = int(cb) * 8 - 1024;
  int v = int(cr) * 8 - 1024;
  int blue = s16(l + mulhi(u, ub));
  int green = s16(s16(l + mulhi(u, ug)) + mulhi(v, vg));
  int red = s16(l + mulhi(v, vr));
  imageStore(dst, p, uvec4(clamp(ivec3(red, green, blue), 0, 255), 255));
#else
  float k = exp2(float(bits) - 8.0);
  float yf, cbf, crf;
  if (full == 1u) {
    float m = exp2(float(bits)) - 1.0;
    yf = float(y) / m;
    cbf = (float(cb) - 128.0 * k) / m;
    crf = (float(cr) - 128.0 * k) / m;
  } else {
    yf = (float(y) - 16.0 * k) / (219.0 * k);
    cbf = (float(cb) - 128.0 * k) / (224.0 * k);
    crf = (float(cr) - 128.0 * k) / (224.0 * k);
  }
  float red = yf + 2.0 * (1.0 - kr) * crf;
  float blue = yf + 2.0 * (1.0 - kb) * cbf;
  float green = (yf - kr * red - kb * blue) / (1.0 - kr - kb);
  imageStore(dst, p, vec4(clamp(vec3(red, green, blue), 0.0, 1.0), 1.0));
#endif
}
