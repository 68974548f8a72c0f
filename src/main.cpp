// Entry point: hands over to the application's run function.
#include <cstdio>

int main() {
  std::fputs("Vorlanthe: the window is not built yet.\n", stderr);
  return 0;
}
