// What the colour effects share (after common.glsl and second.glsl, whose picture and table reads
// they use): products of whole codes and float weights rounded exactly as the filters' double
// arithmetic rounds them, the level-8 Hald table with tetrahedral interpolation, and the HSV
// conversion.

// ---- Exact products of a whole code and a float ----

// |v·w| = m·2^-s exactly: v has at most 9 bits and the mantissa of w 24, so m fits 32 bits.
// A weight that is not finite counts as the largest float, so results clamp.
void exact_product(int v, float w, out uint m, out int s) {
  uint bits = floatBitsToUint(w);
  uint e = (bits >> 23) & 255u;
  uint mant = bits & 0x7FFFFFu;
  if (e == 255u) {
    e = 254u;
    mant = 0x7FFFFFu;
  }
  if (e != 0u) mant |= 0x800000u;
  m = uint(abs(v)) * mant;
  s = 150 - int(max(e, 1u));
}

bool product_negative(int v, float w) {
  return v != 0 && ((v < 0) != (floatBitsToUint(w) >= 0x80000000u));
}

const int PRODUCT_CAP = 1 << 20;

// ⌊m·2^-s⌋; large values stop at PRODUCT_CAP.
int scaled(uint m, int s) {
  if (s <= 0) {
    if (m == 0u) return 0;
    if (-s >= 20 || m > (uint(PRODUCT_CAP) >> uint(-s))) return PRODUCT_CAP;
    return int(m << uint(-s));
  }
  return s >= 32 ? 0 : int(m >> uint(s));
}

// The part of m below the binary point, against one half: -1 below, 0 at, 1 above.
int fraction_vs_half(uint m, int s) {
  // A whole number, or below 2^32·2^-33.
  if (s <= 0 || s > 32) return -1;
  uint r = s == 32 ? m : m & ((1u << uint(s)) - 1u);
  uint half_ = 1u << uint(s - 1);
  return r < half_ ? -1 : r == half_ ? 0 : 1;
}

// v·w rounded to the nearest whole number, halves to even (C lrint of the double product).
int round_product(int v, float w) {
  uint m;
  int s;
  exact_product(v, w, m, s);
  int h = fraction_vs_half(m, s);
  int q = scaled(m, s);
  if (h > 0 || (h == 0 && (q & 1) == 1)) q += 1;
  return product_negative(v, w) ? -q : q;
}

// ⌊v·w + 0.5⌋, exactly.
int floor_half_product(int v, float w) {
  uint m;
  int s;
  exact_product(v, w, m, s);
  int h = fraction_vs_half(m, s);
  int q = scaled(m, s);
  if (!product_negative(v, w)) return h >= 0 ? q + 1 : q;
  return h > 0 ? -(q + 1) : -q;
}

// ---- Hald table, level 8 ----

// The table's node (r, g, b) as the filter keeps it: its code over 255.
vec3 hald_node(int r, int g, int b) {
  int i = r + 64 * g + 4096 * b;
  vec3 code = aux_at(ivec2(i & 511, i >> 9)).rgb;
  precise vec3 node = code / 255.0;
  return node;
}

// The filter's tetrahedral interpolation on 8-bit input, to a code per channel.
vec3 hald8(vec3 code) {
  // The code times the float 1/255, then times 63, as the filter scales it.
  precise vec3 s = clamp(code * uintBitsToFloat(0x3b808081u) * 63.0, 0.0, 63.0);
  ivec3 lo = ivec3(s);
  ivec3 hi = min(lo + 1, ivec3(63));
  precise vec3 d = s - vec3(lo);
  vec3 c000 = hald_node(lo.r, lo.g, lo.b);
  vec3 c111 = hald_node(hi.r, hi.g, hi.b);
  precise vec3 c;
  if (d.r > d.g) {
    if (d.g > d.b) {
      vec3 c100 = hald_node(hi.r, lo.g, lo.b);
      vec3 c110 = hald_node(hi.r, hi.g, lo.b);
      c = (1.0 - d.r) * c000 + (d.r - d.g) * c100 + (d.g - d.b) * c110 + d.b * c111;
    } else if (d.r > d.b) {
      vec3 c100 = hald_node(hi.r, lo.g, lo.b);
      vec3 c101 = hald_node(hi.r, lo.g, hi.b);
      c = (1.0 - d.r) * c000 + (d.r - d.b) * c100 + (d.b - d.g) * c101 + d.g * c111;
    } else {
      vec3 c001 = hald_node(lo.r, lo.g, hi.b);
      vec3 c101 = hald_node(hi.r, lo.g, hi.b);
      c = (1.0 - d.b) * c000 + (d.b - d.r) * c001 + (d.r - d.g) * c101 + d.g * c111;
    }
  } else {
    if (d.b > d.g) {
      vec3 c001 = hald_node(lo.r, lo.g, hi.b);
      vec3 c011 = hald_node(lo.r, hi.g, hi.b);
      c = (1.0 - d.b) * c000 + (d.b - d.g) * c001 + (d.g - d.r) * c011 + d.r * c111;
    } else if (d.b > d.r) {
      vec3 c010 = hald_node(lo.r, hi.g, lo.b);
      vec3 c011 = hald_node(lo.r, hi.g, hi.b);
      c = (1.0 - d.g) * c000 + (d.g - d.b) * c010 + (d.b - d.r) * c011 + d.r * c111;
    } else {
      vec3 c010 = hald_node(lo.r, hi.g, lo.b);
      vec3 c110 = hald_node(hi.r, hi.g, lo.b);
      c = (1.0 - d.g) * c000 + (d.g - d.r) * c010 + (d.r - d.b) * c110 + d.b * c111;
    }
  }
  precise vec3 scaled_c = c * 255.0;
  return clamp(trunc(scaled_c), 0.0, 255.0);
}

// ---- HSV ----

// The hue sector value (before its division by 6), the saturation and the value.
vec3 hsv_sector(vec3 c) {
  float mx = max(c.r, max(c.g, c.b));
  float mn = min(c.r, min(c.g, c.b));
  float d = mx - mn;
  float h = 0.0;
  if (d > 1e-9) {
    if (mx == c.r) {
      float x = (c.g - c.b) / d;
      h = x - 6.0 * trunc(x / 6.0);
    } else if (mx == c.g) {
      h = (c.b - c.r) / d + 2.0;
    } else {
      h = (c.r - c.g) / d + 4.0;
    }
  }
  return vec3(h, mx > 1e-9 ? d / mx : 0.0, mx);
}

vec3 rgb_to_hsv(vec3 c) {
  vec3 x = hsv_sector(c);
  float h = x.x / 6.0;
  return vec3(h < 0.0 ? h + 1.0 : h, x.y, x.z);
}

vec3 hsv_to_rgb(vec3 hsv) {
  float h = hsv.x, s = hsv.y, v = hsv.z;
  float i = floor(6.0 * h);
  float f = 6.0 * h - i;
  float P = v * (1.0 - s), Q = v * (1.0 - f * s), T = v * (1.0 - (1.0 - f) * s);
  int sector = ((int(i) % 6) + 6) % 6;
  if (sector == 0) return vec3(v, T, P);
  if (sector == 1) return vec3(Q, v, P);
  if (sector == 2) return vec3(P, v, T);
  if (sector == 3) return vec3(P, Q, v);
  if (sector == 4) return vec3(T, P, v);
  return vec3(v, P, Q);
}

// ---- Small helpers ----

// Codes of an 8-bit step; a value that is not a number counts as 0.
ivec3 codes_of(vec3 c) {
  c = mix(c, vec3(0.0), isnan(c));
  return ivec3(clamp(roundEven(255.0 * c), 0.0, 255.0));
}

// A float result kept in 0..1; not a number becomes 0.
vec3 unit(vec3 v) {
  v = mix(v, vec3(0.0), isnan(v));
  return clamp(v, 0.0, 1.0);
}
