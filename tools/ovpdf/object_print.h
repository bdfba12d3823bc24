#pragma once
// What the object-model subcommands (`load`, `cos`) share: their words, the input file, and PDF
// text for names and strings.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ovpdf {

enum class OptionRead { Taken, Unknown, Failed };

// The words of an object-model subcommand: one FILE and "--password P" are read here; every
// other word goes to `option` with its index, which it moves past any values it takes. Answers
// the exit status to end with: 1 after the usage line for a word nobody takes or a missing FILE,
// or after an option's own error (Failed: it has printed it); none when the words are good.
struct ObjectArgs {
  const char* file = nullptr;
  std::optional<std::string> password;
};
std::optional<int> read_object_args(
    std::span<char* const> args, std::string_view usage, ObjectArgs& out,
    const std::function<OptionRead(std::string_view word, size_t& i)>& option);

// The whole file; none after "cannot read FILE" is printed.
std::optional<std::string> read_input(const char* file);
// All of it to standard output.
bool write_stdout(const void* data, size_t n);

// "/" and the bytes, those outside ! to ~, "#" and the delimiters written as #XX.
void write_pdf_name(std::string& out, std::string_view bytes);
// <hex> or (literal) with the escapes of a literal string and octal for other bytes.
void write_pdf_string(std::string& out, std::string_view bytes, bool hexadecimal);

}  // namespace ovpdf
