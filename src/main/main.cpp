#include <cstdio>

// The mode switch (helper, scan, daemon, window) arrives with the processing subsystems.
int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "vortle: no mode is available in this build yet\n");
  return 2;
}
