#pragma once
// PDF literal strings and names, once for the engine: finding a string's end, unescaping its
// content, and a name's #xx escapes. How line ends, large octal escapes and a broken #xx read is
// each model's policy; where a token ends is its own parser's.
#include <cstddef>
#include <cstdint>

#include "pdf/base/hex.h"
#include "pdf/codec/kernels.h"

namespace folaria::codec {

enum class LiteralEol : uint8_t {
  Raw,   // line ends are kept as they are
  CrLf,  // CR and CR LF read as LF
  Run,   // each run of CR and LF reads as one LF
};

struct LiteralPolicy {
  LiteralEol eol = LiteralEol::Run;
  // An escaped line end swallows the whole run of CR and LF after the backslash; else one line
  // end (CR, LF or CR LF).
  bool escaped_eol_run = true;
  // An octal escape over 255 keeps its low byte; else it gives nothing.
  bool octal_wraps = false;
};

// The index of the ')' that closes a literal string whose content starts at `from` (just past
// its '('), escapes and balanced parentheses counted; n when there is none, or when more than
// `max_nested` parentheses are open inside it.
inline size_t codec_literal_end(const uint8_t* s, size_t n, size_t from,
                                uint32_t max_nested = UINT32_MAX) {
  uint32_t nested = 0;
  for (size_t i = from; i < n; ++i) {
    const uint8_t c = s[i];
    if (c == '\\') {
      ++i;
    } else if (c == '(') {
      if (nested == max_nested) return n;
      ++nested;
    } else if (c == ')') {
      if (nested == 0) return i;
      --nested;
    }
  }
  return n;
}

// Appends the unescaped content of a literal string (the bytes between its parentheses) to out;
// false when it ends in a lone backslash, which gives nothing.
template <class Out>
bool codec_unescape_literal(const uint8_t* s, size_t n, const LiteralPolicy& p, Out& out) {
  auto eol = [](uint8_t c) { return c == '\r' || c == '\n'; };
  auto skip_run = [&](size_t& k) {
    while (k + 1 < n && eol(s[k + 1])) ++k;
  };
  for (size_t k = 0; k < n; ++k) {
    const uint8_t b = s[k];
    if (b != '\\') {
      if (p.eol == LiteralEol::Run && eol(b)) {
        out.push_back('\n');
        skip_run(k);
      } else if (p.eol == LiteralEol::CrLf && b == '\r') {
        out.push_back('\n');
        if (k + 1 < n && s[k + 1] == '\n') ++k;
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    if (++k >= n) return false;
    const uint8_t e = s[k];
    switch (e) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case '\r':
      case '\n':
        if (p.escaped_eol_run)
          skip_run(k);
        else if (e == '\r' && k + 1 < n && s[k + 1] == '\n')
          ++k;
        break;
      default:
        if (e >= '0' && e <= '7') {
          unsigned v = e - '0';
          for (int d = 0; d < 2 && k + 1 < n && s[k + 1] >= '0' && s[k + 1] <= '7'; ++d)
            v = v * 8 + (s[++k] - '0');
          if (v <= 255 || p.octal_wraps) out.push_back(static_cast<char>(v & 0xFF));
        } else {
          out.push_back(static_cast<char>(e));
        }
    }
  }
  return true;
}

// Appends a name's bytes (after its '/', up to where its parser ends it) with each #xx escape
// read as its byte. A '#' without two hexadecimal digits after it fails the name when `strict`
// (false, out then holding what came before), and stands for itself otherwise.
template <class Out>
bool codec_decode_name(const uint8_t* s, size_t n, bool strict, Out& out) {
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == '#') {
      const int h = i + 2 < n ? base::hex_digit_value(s[i + 1]) : -1;
      const int l = i + 2 < n ? base::hex_digit_value(s[i + 2]) : -1;
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
      if (strict) return false;
    }
    out.push_back(static_cast<char>(s[i]));
  }
  return true;
}

}  // namespace folaria::codec
