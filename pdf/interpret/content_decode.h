#pragma once
// One content operation recognised and its operands checked, so the operator loop dispatches on a
// tag without looking at the keyword again.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pdf/interpret/function_values.h"
#include "pdf/syntax/content.h"

namespace folaria::interpret {

enum class Op : int8_t {
  End = -1,
  BX,
  EX,
  q,
  Q,
  cm,
  w,
  J,
  j,
  M,
  d,
  ri,
  i,
  gs,
  m,
  l,
  c,
  v,
  y,
  h,
  re,
  S,
  s,
  f,
  F,
  fStar,
  B,
  BStar,
  b,
  bStar,
  n,
  W,
  WStar,
  CS,
  cs,
  SC,
  SCN,
  sc,
  scn,
  G,
  g,
  RG,
  rg,
  K,
  k,
  sh,
  Do,
  BI,
  Tc,
  Tw,
  Tz,
  TL,
  Tf,
  Tr,
  Ts,
  BT,
  ET,
  Td,
  TD,
  Tm,
  TStar,
  Tj,
  Quote,
  DoubleQuote,
  TJ,
  d0,
  d1,
  MP,
  DP,
  BMC,
  BDC,
  EMC,
  Unrecognized
};

struct DecodedOperation {
  Op op = Op::End;
  // The operands the signature asks for, in order (the last N of the list); valid until the
  // lexer moves on.
  const syntax::PdfObject* args[6] = {};
  // SC, sc, SCN, scn: the numbers in order and, for the pattern forms, the last name.
  SmallVec<double, 10> numbers;
  const syntax::PdfName* pattern_name = nullptr;
  std::string_view keyword;  // Unrecognized only

  double num(size_t k) const { return std::get<syntax::PdfNumber>(*args[k]).as_f64(); }
  float f32(size_t k) const { return static_cast<float>(num(k)); }
  int64_t integer(size_t k) const { return std::get<syntax::PdfNumber>(*args[k]).as_i64(); }
  const syntax::PdfName& name(size_t k) const { return std::get<syntax::PdfName>(*args[k]); }
  const syntax::PdfString& str(size_t k) const { return std::get<syntax::PdfString>(*args[k]); }
  const syntax::PdfArray& array(size_t k) const { return std::get<syntax::PdfArray>(*args[k]); }
  const syntax::PdfStream& stream(size_t k) const { return std::get<syntax::PdfStream>(*args[k]); }
};

// Advances the lexer by one operation. A strict lexer gives End when a path-building operator
// has unusable operands; otherwise such an operation comes back as Unrecognized.
DecodedOperation content_decode_operation(syntax::ContentLexer& lexer, bool strict = false);

}  // namespace folaria::interpret
