// Stands in for the window executable: prints its argument vector, one entry a
// line, and exits 7, so a test sees exactly what the console executable handed over.
#include <cstdio>

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) std::printf("%s\n", argv[i]);
  return 7;
}
