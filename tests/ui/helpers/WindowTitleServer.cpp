// Serves the window title given as its argument and ends through exit(0)
// once its standard input closes, without stopping the serving first.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "platform/window/Window.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (!window_standin::ServeWindowTitle(reinterpret_cast<HWND>(uintptr_t{1}), argv[1], {})) return 1;
  char c;
  while (read(0, &c, 1) > 0) {
  }
  std::exit(0);
}
