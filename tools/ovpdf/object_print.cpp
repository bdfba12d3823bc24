/*
 * Reads a subcommand's words and its input file, and turns names, strings and reals into PDF text.
 * The argument reader answers an exit status only when the run must end, and the file reader
 * prints its own error before answering none. The writers append to the caller's string, so an
 * object's text grows in one buffer over successive calls.
 */
#include "tools/ovpdf/object_print.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pdf/syntax/prefault.h"
#include "tools/ovpdf/subcommand.h"

namespace ovpdf {

std::optional<int> read_object_args(
    std::span<char* const> args, std::string_view usage, ObjectArgs& out,
    const std::function<OptionRead(std::string_view word, size_t& i)>& option) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // As the last word, with no value after it, --password goes to `option` instead, and if not
    // taken there it ends in the usage error.
    if (a == "--password" && i + 1 < args.size()) {
      out.password = args[++i];
      continue;
    }
    switch (option(a, i)) {
      case OptionRead::Taken:
        continue;
      case OptionRead::Failed:
        return kUsageStatus;
      case OptionRead::Unknown:
        break;
    }
    if (out.file || a.starts_with("--")) return usage_error(usage);
    out.file = args[i];
  }
  if (!out.file) return usage_error(usage);
  return std::nullopt;
}

std::optional<std::string> read_input(const char* file) {
  std::FILE* f = std::fopen(file, "rb");
  if (!f) {
    fail(std::string("cannot read ") + file + ": " + std::strerror(errno));
    return std::nullopt;
  }
  // Read in one piece at the file's size, where it has one, instead of growing a byte at a time.
  std::string out;
  struct stat st {};
  if (::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
    folaria::syntax::prefault_for_write(out.data(), static_cast<size_t>(st.st_size));
    out.resize(static_cast<size_t>(st.st_size));
  }
  size_t used = 0;
  for (;;) {
    // A full buffer is probed with one byte before it grows: a 10-byte file fills its 10 bytes,
    // meets the end here and is never doubled. With no size known the buffer starts empty, so the
    // first byte read makes it 65536 long.
    if (used == out.size()) {
      // Grown only when more than the expected size is there.
      const int c = std::fgetc(f);
      if (c == EOF) break;
      out.resize(std::max<size_t>(out.size() * 2, 1 << 16));
      out[used++] = static_cast<char>(c);
    }
    const size_t n = std::fread(out.data() + used, 1, out.size() - used, f);
    used += n;
    if (n == 0) break;
  }
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  const int err = errno;
  std::fclose(f);
  if (failed) {
    fail(std::string("cannot read ") + file + ": " + std::strerror(err));
    return std::nullopt;
  }
  out.resize(used);
  return out;
}

bool write_stdout(const void* data, size_t n) {
  return n == 0 || std::fwrite(data, 1, n, stdout) == n;
}

void write_pdf_name(std::string& out, std::string_view bytes) {
  constexpr std::string_view kEscaped = "#%()/<>[]{}";
  out += '/';
  for (unsigned char c : bytes) {
    if (c < 0x21 || c > 0x7E || kEscaped.find(static_cast<char>(c)) != std::string_view::npos) {
      out += fmt::format("#{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

void write_pdf_real(std::string& out, double v, int digits, bool signed_zero) {
  std::string t = std::isfinite(v) ? fmt::format("{:.{}f}", v, digits) : "0";
  // Without a point the zeros are digits of the number: 100 at 0 places must not become 1. At 3
  // places 1.500 becomes 1.5 and 2.000 becomes 2, while -0.0001 becomes -0.000, then -0, which
  // loses its sign unless `signed_zero` is set.
  if (t.find('.') != std::string::npos) {
    while (t.back() == '0') t.pop_back();
    if (t.back() == '.') t.pop_back();
  }
  out += !signed_zero && t == "-0" ? "0" : t;
}

void write_pdf_string(std::string& out, std::string_view bytes, bool hexadecimal) {
  if (hexadecimal) {
    out += '<';
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    out += '>';
    return;
  }
  out += '(';
  for (unsigned char c : bytes) {
    switch (c) {
      case '(':
        out += "\\(";
        break;
      case ')':
        out += "\\)";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c > 0x7E) {
          // Three octal digits, so that a digit following the byte is not read as part of the
          // escape: byte 7 and then "1" give \0071.
          out += fmt::format("\\{:03o}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += ')';
}

}  // namespace ovpdf
