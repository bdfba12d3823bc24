// The subcommands' table and the run of one command line through it. Malformed input gives a
// one-line error and a non-zero status, never a crash.
#include <cstdio>
#include <map>
#include <string>

#include "tools/ovpdf/subcommand.h"

namespace ovpdf {
namespace {
struct Entry {
  std::string usage;
  SubcommandFn fn;
};
std::map<std::string, Entry, std::less<>>& registry() {
  static std::map<std::string, Entry, std::less<>> r;
  return r;
}
}  // namespace

// The quick program links its own instead (quick/hand_over.cpp).
[[gnu::weak]] int not_carried(char**) {
  std::fprintf(stderr, "usage: ovpdf SUBCOMMAND ...\n");
  for (const auto& [name, e] : registry()) std::fprintf(stderr, "  ovpdf %s\n", e.usage.c_str());
  return 2;
}

SubcommandRegistration::SubcommandRegistration(std::string_view name, std::string_view usage,
                                               SubcommandFn fn) {
  registry()[std::string(name)] = Entry{std::string(usage), fn};
}

int fail(std::string_view message) {
  std::fprintf(stderr, "ovpdf: %.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

int run_command_line(int argc, char** argv) {
  if (argc < 2) return not_carried(argv);
  auto it = registry().find(std::string_view(argv[1]));
  if (it == registry().end()) return not_carried(argv);
  try {
    return it->second.fn(std::span<char* const>(argv + 2, static_cast<size_t>(argc - 2)));
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("internal error");
  }
}

}  // namespace ovpdf
