#pragma once
// Cuts PostScript-syntax text (the body of a CMap) into tokens. Scanning never allocates: tokens
// are byte ranges of the input; ps_name_bytes and ps_string_bytes decode them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace folaria::syntax {

struct PsRange {
  size_t begin = 0;
  size_t end = 0;
};

struct PsNumber {
  bool is_int = true;
  int32_t i = 0;
  float r = 0;
};
struct PsNameTok {
  std::span<const uint8_t> bytes;
  bool literal = false;
};
enum class PsStringKind : uint8_t { Literal, Hex, Ascii85 };
struct PsStringTok {
  PsStringKind kind = PsStringKind::Literal;
  std::span<const uint8_t> bytes;
};
struct PsArrayTok {
  std::span<const uint8_t> bytes;
};

using PsToken = std::variant<PsNumber, PsNameTok, PsStringTok, PsArrayTok>;

enum class PsFailure : uint8_t { Malformed, Procedure };

template <typename T>
struct PsResult {
  std::optional<T> value;
  PsFailure failure = PsFailure::Malformed;
  explicit operator bool() const { return value.has_value(); }
};

struct PsScanner {
  std::span<const uint8_t> data;
  size_t pos = 0;
  explicit PsScanner(std::span<const uint8_t> d) : data(d) {}
};

// Whether a token is the executable (not literal) name `word`.
bool ps_is_word(const PsToken& t, std::string_view word);

PsResult<PsToken> ps_next_token(PsScanner& s);
PsResult<PsToken> ps_next_token_lenient(PsScanner& s);
PsResult<PsNameTok> ps_next_name(PsScanner& s);
PsResult<PsNumber> ps_next_number(PsScanner& s);
PsResult<PsStringTok> ps_next_string(PsScanner& s);

std::optional<std::vector<uint8_t>> ps_name_bytes(std::span<const uint8_t> name);
bool ps_string_bytes(const PsStringTok& str, std::vector<uint8_t>& out);

bool ps_is_whitespace(uint8_t c);
bool ps_is_delimiter(uint8_t c);

}  // namespace folaria::syntax
