// A library exporting `int main(void)` that returns how many times it has been called,
// so that a test can read from the host's exit status which call's value it passed on.
int main() {
  static int calls = 0;
  return ++calls;
}
