#pragma once
// Type 4 (PostScript calculator) functions: the program is compiled once into instructions and
// run on a fixed operand stack of 64 entries for each evaluation.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pdf/interpret/function_values.h"
#include "pdf/syntax/reader.h"

namespace folaria::syntax {
struct PdfStream;
}

namespace folaria::interpret {

struct PageState;

// The 40 plain operators, in the order of the PDF reference's list, then the two conditionals.
enum class PsOp : uint8_t {
  Abs,
  Add,
  Atan,
  Ceiling,
  Cos,
  Cvi,
  Cvr,
  Div,
  Exp,
  Floor,
  Idiv,
  Ln,
  Log,
  Mod,
  Mul,
  Neg,
  Round,
  Sin,
  Sqrt,
  Sub,
  Truncate,
  And,
  Bitshift,
  Eq,
  False,
  Ge,
  Gt,
  Le,
  Lt,
  Ne,
  Not,
  Or,
  True,
  Xor,
  Copy,
  Dup,
  Exch,
  Index,
  Pop,
  Roll,
  If,
  IfElse,
};

struct PsInstruction;
using PsProcedure = std::vector<PsInstruction>;

struct PsInstruction {
  enum Kind : uint8_t { Number, Operator };
  Kind kind = Number;
  syntax::PdfNumber number;
  PsOp op = PsOp::Abs;
  // "if": the procedure in then_proc; "ifelse": then_proc and else_proc.
  std::shared_ptr<const PsProcedure> then_proc, else_proc;
};

struct PsValue {
  bool is_bool = false;
  bool b = false;
  float v = 0;
};

struct PsOperandStack {
  static constexpr size_t kCapacity = 64;
  PsValue slots[kCapacity];
  size_t count = 0;
};

constexpr uint32_t kPsMaxDepth = 64;
constexpr uint64_t kPsCompileBudget = 10000;
constexpr uint64_t kPsRunBudget = 10000;

struct PostScriptFunction {
  PairList domain;
  PairList range;
  PsProcedure program;
};

// Reads "Domain" and "Range", decodes the stream and compiles its program; none on any failure.
std::optional<PostScriptFunction> ps_function_parse(const syntax::PdfStream& stream,
                                                    PageState* page);
// One procedure starting at r (white space and comments first, then "{").
std::optional<PsProcedure> ps_procedure_compile(syntax::PdfReader& r, uint64_t& budget,
                                                uint32_t depth);
bool ps_procedure_run(const PsProcedure& proc, PsOperandStack& stack, uint64_t& budget,
                      uint32_t depth);
// The type 4 step of function evaluation.
std::optional<RealList> ps_function_eval(const PostScriptFunction& f, const RealList& inputs);

}  // namespace folaria::interpret
