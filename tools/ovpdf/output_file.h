#pragma once
// The files the subcommands write are the user's: "-" is standard output; a symbolic link named
// as the output is written through (its target is replaced, the link stays); an output that
// exists and is no regular file (a pipe, a device, /dev/stdout), or that the user may write in a
// folder they may not, is written in place; anything else is written
// through "<file>.part" renamed into place, created with the mode the umask leaves (an existing
// file keeps its mode). Errors name the file the user gave and the reason. An interrupt
// (Ctrl-C, a hang-up, a termination) removes every ".part" still open before the process ends.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string>

namespace ovpdf {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // An output opened and not committed is dropped: its ".part" goes.
  ~OutputFile();

  // "" or the error ("cannot write FILE: reason").
  std::string open(const std::string& path);
  std::FILE* stream() const { return f_; }
  // Flushes, closes and renames into place: "" or the error. `failed` drops the output instead
  // (an encoder that stopped half-way), and the answer is "".
  std::string commit(bool failed = false);

 private:
  void drop();
  std::string user_path_, target_, part_;
  std::FILE* f_ = nullptr;
  bool to_stdout_ = false;
  int slot_ = -1;
};

// Where a subcommand's report lines go: standard error while standard output carries the
// output itself ("-o -", "-o /dev/stdout").
std::FILE* report_stream(const std::string& output);

// A folder for many outputs (render --all): made when missing, then tested for writing before
// any work starts. "" or the error naming the folder and the reason.
std::string prepare_output_dir(const std::string& dir);

// Pages written so far of `total`, for the line an interrupt leaves ("interrupted: N of M pages
// written"); total 0 says nothing.
void set_interrupt_count(const std::atomic<size_t>* written, size_t total);

}  // namespace ovpdf
