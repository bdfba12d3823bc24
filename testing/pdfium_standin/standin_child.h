#pragma once
// Helpers for tests over the stand-in PDFium. PDFium is loaded once per process, so each case
// runs in a forked child; the stand-in's counters are read from the library the child loaded.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

namespace orvanta::testing {

struct ChildOutput {
  std::string result;  // what the body returned
  std::string err;     // what it wrote to standard error
};

// Runs `body` in a fresh child process; stderr is captured.
inline ChildOutput in_child(const std::function<std::string()>& body) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {"pipe failed", ""};
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::close(err[0]);
    ::dup2(err[1], 2);
    std::string r = body();
    std::fflush(stderr);
    (void)!::write(out[1], r.data(), r.size());
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  auto drain = [](int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return s;
  };
  // Bodies write little to stderr, so reading the result pipe first cannot block the child.
  ChildOutput o{drain(out[0]), drain(err[0])};
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) o.result += " [child failed]";
  return o;
}

// A counter of the stand-in loaded from `dir` ("ov_standin_document_loads", ...); -1 when the
// library is not loaded.
inline int standin_counter(const std::filesystem::path& dir, const char* name) {
  void* h = ::dlopen((dir / "libpdfium.so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return -1;
  auto fn = reinterpret_cast<int (*)()>(::dlsym(h, name));
  int v = fn ? fn() : -1;
  ::dlclose(h);
  return v;
}

// A "PDF" the stand-in reads: one page per media box.
inline std::string standin_pdf(std::initializer_list<std::pair<int, int>> pages,
                               const std::string& extra = {}) {
  std::string s = "%PDF-1.7\n" + extra;
  for (auto [w, h] : pages)
    s += "<< /Type /Page /MediaBox [0 0 " + std::to_string(w) + " " + std::to_string(h) + "] >>\n";
  return s;
}

inline std::filesystem::path write_fixture(const std::filesystem::path& p,
                                           const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  return p;
}

}  // namespace orvanta::testing
