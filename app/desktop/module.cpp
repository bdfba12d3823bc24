// The desktop as a library loaded at run time, for tools that run commands without a window:
// they link no toolkit, and load this only when a command asks for the desktop. The entry hands
// over a heap-held shared pointer, which the caller takes and deletes.
#include "app/desktop/shell_desktop.h"

extern "C" __attribute__((visibility("default"))) void* ov_desktop_module_create() {
  return new std::shared_ptr<orvanta::Desktop>(orvanta::make_shell_desktop(nullptr));
}
