// The quick ovpdf carries only some of the subcommands. Any other, and a run without one, is
// ovpdf-full's: it replaces this process, with the same arguments and environment, so that its
// status, output and errors are the run's own.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tools/ovpdf/subcommand.h"

namespace ovpdf {

int not_carried(char** argv) {
  // The whole tool lies beside the program actually running, wherever it was called from.
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0 || size_t(n) >= self.size()) return fail("cannot find the folder of this program");
  self.resize(size_t(n));
  std::string full = self.substr(0, self.rfind('/') + 1) + OVPDF_FULL_NAME;
  argv[0] = full.data();
  ::execv(full.c_str(), argv);
  return fail("cannot start " + full + ": " + std::strerror(errno));
}

}  // namespace ovpdf
