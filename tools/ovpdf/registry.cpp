// The subcommands' table and the run of one command line through it. Malformed input gives a
// one-line error and a non-zero status, never a crash.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tools/ovpdf/subcommand.h"

namespace ovpdf {
namespace {

// What the usage text says: every option with whether a value follows it, and whether the first
// word after the subcommand's name is a file (which may be "-").
struct Entry {
  std::string usage;
  SubcommandFn fn;
  std::map<std::string, bool, std::less<>> options;
  bool file_first = false;
};

std::map<std::string, Entry, std::less<>>& registry() {
  static std::map<std::string, Entry, std::less<>> r;
  return r;
}

bool is_option(std::string_view w) {
  // "-" is standard input and "-5" a number, not options.
  return w.size() > 1 && w[0] == '-' && !(w[1] >= '0' && w[1] <= '9') && w[1] != '.';
}

void read_usage(std::string_view name, Entry& e) {
  // Words, with brackets dropped and "|" (alone or inside a word) breaking between alternatives.
  std::vector<std::string> words;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) words.push_back(cur);
    cur.clear();
  };
  for (char c : e.usage) {
    if (c == ' ') {
      flush();
    } else if (c == '|') {
      flush();
      words.push_back("|");
    } else if (c != '[' && c != ']') {
      cur += c;
    }
  }
  flush();
  for (size_t i = 0; i < words.size(); ++i) {
    if (!is_option(words[i])) continue;
    const bool value = i + 1 < words.size() && words[i + 1] != "|" && !is_option(words[i + 1]) &&
                       words[i + 1] != name;
    e.options[words[i]] |= value;
  }
  e.file_first =
      words.size() > 1 && (words[1] == "FILE" || words[1] == "SCENE" || words[1] == "RUNS.txt");
}

// The usage text, one line per form.
void print_usage(std::FILE* to, std::string_view name, const std::string& usage) {
  const std::string sep = " | " + std::string(name) + " ";
  size_t at = 0;
  for (bool first = true;; first = false) {
    size_t end = usage.find(sep, at);
    std::fprintf(to, "%s ovpdf %s\n", first ? "usage:" : "      ",
                 usage.substr(at, end == std::string::npos ? end : end - at).c_str());
    if (end == std::string::npos) break;
    at = end + 3;
  }
}

void print_tool_usage(std::FILE* to) {
  std::fprintf(to, "usage: ovpdf SUBCOMMAND ... (ovpdf SUBCOMMAND --help for one; --version)\n");
  for (const auto& [name, e] : registry()) std::fprintf(to, "  ovpdf %s\n", e.usage.c_str());
}

// The path that stands for standard input once it is read, and the name messages give it.
std::string& stdin_path() {
  static std::string p;
  return p;
}

// Standard input as a file the subcommand can open (and open again, as render's threads do): a
// regular file given with "<" as it is, anything else (a pipe) copied into memory first.
std::string stdin_as_file(std::string* error) {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) return "/proc/self/fd/0";
  const int fd = ::memfd_create("ovpdf-stdin", MFD_CLOEXEC);
  if (fd < 0) {
    *error = "cannot keep standard input";
    return {};
  }
  std::vector<char> buf(size_t(1) << 16);
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      *error = "cannot read standard input";
      ::close(fd);
      return {};
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buf.data() + done, size_t(n - done));
      if (w <= 0) {
        *error = "cannot keep standard input";
        ::close(fd);
        return {};
      }
      done += w;
    }
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

int print(std::string_view prefix, std::string_view message, int status) {
  std::string text(message);
  // Messages name standard input as the user gave it, not as it was opened.
  if (const std::string& in = stdin_path(); !in.empty())
    for (size_t at; (at = text.find(in)) != std::string::npos;)
      text.replace(at, in.size(), "standard input");
  std::fprintf(stderr, "%.*s%s\n", static_cast<int>(prefix.size()), prefix.data(), text.c_str());
  return status;
}

// The checks the table makes before the subcommand runs: a status to end with, or -1 to go on.
int check_words(std::string_view name, const Entry& e, std::vector<char*>& words,
                std::string& stdin_file) {
  bool positional_seen = false;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "--help" || w == "-h") {
      print_usage(stdout, name, e.usage);
      return 0;
    }
    if (!is_option(w)) {
      if (w == "-" && !positional_seen && e.file_first) {
        std::string error;
        stdin_file = stdin_as_file(&error);
        if (stdin_file.empty()) return fail(error);
        stdin_path() = stdin_file;
        words[i] = stdin_file.data();
      }
      positional_seen = true;
      continue;
    }
    auto it = e.options.find(w);
    if (it == e.options.end())
      return usage_error("unknown option " + std::string(w) + " for " + std::string(name) +
                         " (see ovpdf " + std::string(name) + " --help)");
    if (it->second && ++i >= words.size()) return usage_error(std::string(w) + " needs a value");
  }
  return -1;
}

}  // namespace

// The quick program links its own instead (quick/hand_over.cpp).
[[gnu::weak]] int not_carried(char** argv) {
  const std::string_view first = argv[0] && argv[1] ? argv[1] : "";
  if (first == "--help" || first == "-h") {
    print_tool_usage(stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("ovpdf %s\n", OV_VERSION);
    return 0;
  }
  if (first.empty()) {
    print_tool_usage(stderr);
    return kUsageStatus;
  }
  return usage_error((is_option(first) ? "unknown option " : "unknown subcommand ") +
                     std::string(first) + " (see ovpdf --help)");
}

SubcommandRegistration::SubcommandRegistration(std::string_view name, std::string_view usage,
                                               SubcommandFn fn) {
  Entry& e = registry()[std::string(name)];
  e.usage = std::string(usage);
  e.fn = fn;
  read_usage(name, e);
}

int fail(std::string_view message) { return print("ovpdf: ", message, 1); }

int usage_error(std::string_view message) { return print("ovpdf: ", message, kUsageStatus); }

int stdout_failure() {
  const int err = errno ? errno : EIO;
  return fail(std::string("cannot write standard output: ") + std::strerror(err));
}

namespace {
int run_words(int argc, char** argv) {
  if (argc < 2) return not_carried(argv);
  auto it = registry().find(std::string_view(argv[1]));
  if (it == registry().end()) return not_carried(argv);
  std::vector<char*> words(argv + 2, argv + argc);
  std::string stdin_file;
  stdin_path().clear();  // the test loops run many command lines in one process
  if (int status = check_words(it->first, it->second, words, stdin_file); status >= 0)
    return status;
  try {
    return it->second.fn(std::span<char* const>(words.data(), words.size()));
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("internal error");
  }
}
}  // namespace

int run_command_line(int argc, char** argv) {
  std::clearerr(stdout);
  const int status = run_words(argc, argv);
  errno = 0;
  // A full disk or a closed pipe under standard output is a failure, whatever was written.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  // An error met before the last flush left no errno behind; the descriptor says it again.
  if (!errno && ::write(STDOUT_FILENO, "", 0) == 0) errno = EIO;
  std::clearerr(stdout);
  return status == 0 ? stdout_failure() : status;
}

}  // namespace ovpdf
