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
  // Without even a program name (a run with no arguments at all) there is no slot for the path.
  if (!argv[0]) return fail("started without a program name");
  // The whole tool lies beside the program actually running, wherever it was called from (a
  // link elsewhere, a name found on the PATH); without /proc, the path it was started by.
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n > 0 && size_t(n) < self.size())
    self.resize(size_t(n));
  else if (std::strchr(argv[0], '/'))
    self = argv[0];
  else
    return fail("cannot find the folder of this program");
  std::string full = self.substr(0, self.rfind('/') + 1) + OVPDF_FULL_NAME;
  argv[0] = full.data();
  ::execv(full.c_str(), argv);
  return fail("cannot start " + full + ": " + std::strerror(errno));
}

}  // namespace ovpdf
