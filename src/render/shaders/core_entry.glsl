// The entry of the colour effects: the body's fx in the code domain.
void main() {
  ivec2 p;
  if (!target_pixel(p)) return;
  put(p, write_code(fx(read_code(p), p)));
}
