// The entry of the image operations: the body's fx2 at the pixel, written as the output asks.
void main() {
  ivec2 p;
  if (!target_pixel(p)) return;
  put(p, emit(fx2(p)));
}
