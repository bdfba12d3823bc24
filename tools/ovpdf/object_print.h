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
// A real in fixed notation with `digits` places (PDF has no exponent form), trailing zeros
// dropped; "0" for a value that is not finite. `signed_zero`: whether a value that rounds to zero
// keeps its "-".
void write_pdf_real(std::string& out, double v, int digits, bool signed_zero);

// PDF text of an object of either object model. The models differ only where `Model` answers:
// `Model::is_hex(string)`, whether a string is in hexadecimal form; `Model::entries(dict)`, the
// entries (each with `key` and `value`); `Model::real(out, v)`; `Model::stream(out, stream)`,
// what follows a stream's dictionary. Deeper than 200 levels an object is written as null.
template <class Model, class Object>
void write_pdf_object(std::string& out, const Object& o, int depth = 0);

template <class Model, class Dictionary>
void write_pdf_dictionary(std::string& out, const Dictionary& d, int depth) {
  out += "<<";
  for (const auto& e : Model::entries(d)) {
    out += ' ';
    write_pdf_name(out, e.key);
    out += ' ';
    write_pdf_object<Model>(out, e.value, depth + 1);
  }
  out += " >>";
}

template <class Model, class Object>
void write_pdf_object(std::string& out, const Object& o, int depth) {
  if (depth > 200) {
    out += "null";
    return;
  }
  using Kind = decltype(o.kind());
  switch (o.kind()) {
    case Kind::Null:
      out += "null";
      break;
    case Kind::Boolean:
      out += *o.as_bool() ? "true" : "false";
      break;
    case Kind::Integer:
      out += std::to_string(*o.as_int());
      break;
    case Kind::Real:
      Model::real(out, *o.as_real());
      break;
    case Kind::String:
      write_pdf_string(out, o.as_string()->bytes, Model::is_hex(*o.as_string()));
      break;
    case Kind::Name:
      write_pdf_name(out, o.as_name()->bytes);
      break;
    case Kind::Array:
      out += '[';
      for (size_t i = 0; i < o.as_array()->size(); ++i) {
        if (i) out += ' ';
        write_pdf_object<Model>(out, (*o.as_array())[i], depth + 1);
      }
      out += ']';
      break;
    case Kind::Dictionary:
      write_pdf_dictionary<Model>(out, *o.as_dict(), depth);
      break;
    case Kind::Stream:
      write_pdf_dictionary<Model>(out, o.as_stream()->dictionary, depth);
      Model::stream(out, *o.as_stream());
      break;
    case Kind::Reference:
      out +=
          std::to_string(o.as_ref()->number) + ' ' + std::to_string(o.as_ref()->generation) + " R";
      break;
  }
}

}  // namespace ovpdf
