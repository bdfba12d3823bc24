// PostScript calculator functions: compiling the program once and running it per evaluation.
#include "pdf/interpret/ps_calc.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "pdf/interpret/function.h"
#include "pdf/syntax/content.h"
#include "pdf/syntax/object.h"

namespace folaria::interpret {
using namespace folaria::syntax;

namespace {

// Programs are a few hundred bytes; anything past this cannot be a program of at most 10000
// tokens that anyone writes, and is not decoded.
constexpr uint64_t kPsProgramMaxBytes = 1u << 20;

// Pairs an operator's spelling with its code. The table is searched only while compiling; a
// running program works with the codes.
struct OpName {
  std::string_view name;
  PsOp op;
};
constexpr OpName kOps[] = {
    {"abs", PsOp::Abs},
    {"add", PsOp::Add},
    {"atan", PsOp::Atan},
    {"ceiling", PsOp::Ceiling},
    {"cos", PsOp::Cos},
    {"cvi", PsOp::Cvi},
    {"cvr", PsOp::Cvr},
    {"div", PsOp::Div},
    {"exp", PsOp::Exp},
    {"floor", PsOp::Floor},
    {"idiv", PsOp::Idiv},
    {"ln", PsOp::Ln},
    {"log", PsOp::Log},
    {"mod", PsOp::Mod},
    {"mul", PsOp::Mul},
    {"neg", PsOp::Neg},
    {"round", PsOp::Round},
    {"sin", PsOp::Sin},
    {"sqrt", PsOp::Sqrt},
    {"sub", PsOp::Sub},
    {"truncate", PsOp::Truncate},
    {"and", PsOp::And},
    {"bitshift", PsOp::Bitshift},
    {"eq", PsOp::Eq},
    {"false", PsOp::False},
    {"ge", PsOp::Ge},
    {"gt", PsOp::Gt},
    {"le", PsOp::Le},
    {"lt", PsOp::Lt},
    {"ne", PsOp::Ne},
    {"not", PsOp::Not},
    {"or", PsOp::Or},
    {"true", PsOp::True},
    {"xor", PsOp::Xor},
    {"if", PsOp::If},
    {"ifelse", PsOp::IfElse},
    {"copy", PsOp::Copy},
    {"dup", PsOp::Dup},
    {"exch", PsOp::Exch},
    {"index", PsOp::Index},
    {"pop", PsOp::Pop},
    {"roll", PsOp::Roll},
};

std::optional<PsOp> lookup_op(std::string_view name) {
  // The names in the table have two letters ("if") to eight ("truncate"), so other lengths need no
  // search. A new operator outside that range needs these bounds changed too.
  if (name.size() < 2 || name.size() > 8) return std::nullopt;
  for (const OpName& o : kOps)
    if (o.name == name) return o.op;
  return std::nullopt;
}

// Skips PDF white space and comments. A comment ends before its line break, which the next round
// then skips as white space.
void skip_space(PdfReader& r) {
  while (r.pos < r.len) {
    const uint8_t c = r.data[r.pos];
    if (c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32) {
      ++r.pos;
    } else if (c == '%') {
      while (r.pos < r.len && r.data[r.pos] != '\n' && r.data[r.pos] != '\r') ++r.pos;
    } else {
      break;
    }
  }
}

// Operand conversions.
float numeric(const PsValue& v) { return v.is_bool ? (v.b ? 1.0f : 0.0f) : v.v; }
// Converting a float outside the target range is undefined in C++, so the ends are handled first.
// 2147483520 is the largest float below 2^31. NaN becomes 0, and fractions are cut toward zero.
int32_t integer(const PsValue& v) {
  const float x = numeric(v);
  if (x != x) return 0;
  if (x > 2147483520.0f) return INT32_MAX;
  if (x < -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(x);
}
// Used for the operand counts of copy, index and roll. Negative numbers and NaN fail the first
// test and give 0; 4294967040 is the largest float below 2^32.
uint32_t count(const PsValue& v) {
  const float x = numeric(v);
  if (!(x > 0.0f)) return 0;
  if (x > 4294967040.0f) return UINT32_MAX;
  return static_cast<uint32_t>(x);
}
bool truth(const PsValue& v) { return v.is_bool ? v.b : v.v != 0.0f; }

PsValue num(float f) { return PsValue{false, false, f}; }
PsValue boolean(bool b) { return PsValue{true, b, 0.0f}; }

// A thin view that holds a reference only, so nested procedures work on the same operand stack as
// their caller.
struct Machine {
  PsOperandStack& s;
  bool pop(PsValue& out) {
    // Reading from an empty stack fails, and that failure ends the whole evaluation.
    if (s.count == 0) return false;
    out = s.slots[--s.count];
    s.slots[s.count] = PsValue{};
    return true;
  }
  bool push(PsValue v) {
    if (s.count >= PsOperandStack::kCapacity) return false;
    s.slots[s.count++] = v;
    return true;
  }
};

// atan2 gives -180 to 180 degrees and the result is moved to start at 0: (-1, 0) gives -90 and so
// 270.
float degrees_atan(float num_, float den) {
  float r = std::atan2(num_, den) * 57.29578f;
  r = std::fmod(r, 360.0f);
  if (r < 0.0f) r += 360.0f;
  return r;
}

// Runs one operator that needs no procedure. The top of the stack is the second operand, so b is
// popped before a. On false, operands already popped are not put back, so the stack is of no
// further use.
bool exec_plain(PsOp op, Machine& m) {
  PsValue a, b;
  auto unary = [&](auto fn) {
    if (!m.pop(a)) return false;
    return m.push(num(fn(numeric(a))));
  };
  auto binary = [&](auto fn) {
    if (!m.pop(b) || !m.pop(a)) return false;
    return m.push(num(fn(numeric(a), numeric(b))));
  };
  auto compare = [&](auto fn) {
    if (!m.pop(b) || !m.pop(a)) return false;
    return m.push(num(fn(numeric(a), numeric(b)) ? 1.0f : 0.0f));
  };
  switch (op) {
    case PsOp::Abs:
      return unary([](float x) { return std::fabs(x); });
    case PsOp::Add:
      return binary([](float x, float y) { return x + y; });
    case PsOp::Atan:
      return binary(degrees_atan);
    case PsOp::Ceiling:
      return unary([](float x) { return std::ceil(x); });
    case PsOp::Cos:
      return unary([](float x) { return std::cos(x * 0.017453292f); });
    case PsOp::Cvi:
      return unary([](float x) { return std::trunc(x); });
    case PsOp::Cvr:
      return unary([](float x) { return x; });
    case PsOp::Div:
      return binary([](float x, float y) { return x / y; });
    case PsOp::Exp:
      return binary([](float x, float y) { return std::pow(x, y); });
    case PsOp::Floor:
      return unary([](float x) { return std::floor(x); });
    case PsOp::Idiv: {
      if (!m.pop(b) || !m.pop(a)) return false;
      const int32_t x = integer(a), y = integer(b);
      // Both cases are undefined for C++ integers: division by zero, and INT32_MIN / -1, whose
      // result does not fit. They end the program, whereas Div works on floats and carries on with
      // an infinity or NaN.
      if (y == 0 || (x == INT32_MIN && y == -1)) return false;
      return m.push(num(static_cast<float>(x / y)));
    }
    case PsOp::Ln:
      return unary([](float x) { return std::log(x); });
    case PsOp::Log:
      return unary([](float x) { return std::log10(x); });
    case PsOp::Mod:
      // The result takes the sign of the first operand: -5 mod 3 gives -2.
      return binary([](float x, float y) { return std::fmod(x, y); });
    case PsOp::Mul:
      return binary([](float x, float y) { return x * y; });
    case PsOp::Neg:
      return unary([](float x) { return -x; });
    case PsOp::Round:
      return unary([](float x) { return std::round(x); });
    case PsOp::Sin:
      return unary([](float x) { return std::sin(x * 0.017453292f); });
    case PsOp::Sqrt:
      return unary([](float x) { return std::sqrt(x); });
    case PsOp::Sub:
      return binary([](float x, float y) { return x - y; });
    case PsOp::Truncate:
      return unary([](float x) { return std::trunc(x); });
    case PsOp::And: {
      if (!m.pop(b) || !m.pop(a)) return false;
      return m.push(num(static_cast<float>(integer(a) & integer(b))));
    }
    case PsOp::Bitshift: {
      if (!m.pop(b) || !m.pop(a)) return false;
      const uint32_t v = static_cast<uint32_t>(integer(a));
      // Widened to 64 bits so that negating INT32_MIN can't overflow. Shifts of 32 or more are
      // undefined on a 32-bit value, hence the explicit 0. Shifting right works on the unsigned
      // value and brings in zeros: 142 by -3 gives 17.
      const int64_t sh = integer(b);
      uint32_t r = 0;
      if (sh >= 0) {
        r = sh >= 32 ? 0 : v << sh;
      } else {
        r = -sh >= 32 ? 0 : v >> (-sh);
      }
      return m.push(num(static_cast<float>(static_cast<int32_t>(r))));
    }
    case PsOp::Eq:
      return compare([](float x, float y) { return x == y; });
    case PsOp::False:
      return m.push(boolean(false));
    case PsOp::Ge:
      return compare([](float x, float y) { return x >= y; });
    case PsOp::Gt:
      return compare([](float x, float y) { return x > y; });
    case PsOp::Le:
      return compare([](float x, float y) { return x <= y; });
    case PsOp::Lt:
      return compare([](float x, float y) { return x < y; });
    case PsOp::Ne:
      return compare([](float x, float y) { return x != y; });
    case PsOp::Not: {
      if (!m.pop(a)) return false;
      // A boolean is inverted logically and a number bit by bit, so 52 gives -53.
      if (a.is_bool) return m.push(boolean(!a.b));
      return m.push(num(static_cast<float>(~integer(a))));
    }
    case PsOp::Or:
    case PsOp::Xor: {
      if (!m.pop(b) || !m.pop(a)) return false;
      const bool is_or = op == PsOp::Or;
      // Bitwise only when both operands are numbers; one boolean is enough to make the operation
      // logical.
      if (!a.is_bool && !b.is_bool) {
        const int32_t x = integer(a), y = integer(b);
        return m.push(num(static_cast<float>(is_or ? (x | y) : (x ^ y))));
      }
      const bool x = truth(a), y = truth(b);
      return m.push(boolean(is_or ? (x || y) : (x != y)));
    }
    case PsOp::True:
      return m.push(boolean(true));
    case PsOp::Copy: {
      if (!m.pop(a)) return false;
      const uint64_t n = count(a);
      if (n > m.s.count) return false;
      // The base is fixed before the pushes raise the count. With 1 2 3 on the stack, "2 copy"
      // starts at slot 1 and gives 1 2 3 2 3.
      const size_t base = m.s.count - static_cast<size_t>(n);
      for (size_t i = 0; i < n; ++i)
        if (!m.push(m.s.slots[base + i])) return false;
      return true;
    }
    case PsOp::Dup: {
      if (!m.pop(a)) return false;
      return m.push(a) && m.push(a);
    }
    case PsOp::Exch: {
      if (!m.pop(b) || !m.pop(a)) return false;
      return m.push(b) && m.push(a);
    }
    case PsOp::Index: {
      if (!m.pop(a)) return false;
      const uint64_t n = count(a);
      // Computed in 64 bits, so a count of UINT32_MAX can't wrap to 0 and pass. Index 0 duplicates
      // the top value.
      if (n + 1 > m.s.count) return false;
      return m.push(m.s.slots[m.s.count - 1 - static_cast<size_t>(n)]);
    }
    case PsOp::Pop:
      return m.pop(a);
    case PsOp::Roll: {
      if (!m.pop(b) || !m.pop(a)) return false;
      const uint64_t n = count(a);
      const int64_t j = integer(b);
      if (n > m.s.count) return false;
      // Has to come before the modulo below, which would divide by zero.
      if (n == 0) return true;
      const uint64_t mag = static_cast<uint64_t>(j < 0 ? -j : j) % n;
      if (mag == 0) return true;
      // Lowest of the n values that take part; anything under it stays in place.
      PsValue* base = m.s.slots + (m.s.count - static_cast<size_t>(n));
      // Moving toward the top by t is moving toward the bottom by n - t.
      const uint64_t up = j >= 0 ? mag : n - mag;
      PsValue tmp[PsOperandStack::kCapacity];
      // The copy is needed because writing in place would overwrite values not yet moved. With 1 2
      // 3, "3 1 roll" gives 3 1 2, and "3 -1 roll" has up = 2 and gives 2 3 1.
      for (uint64_t i = 0; i < n; ++i) tmp[(i + up) % n] = base[i];
      for (uint64_t i = 0; i < n; ++i) base[i] = tmp[i];
      return true;
    }
    // These two need their procedures, so ps_procedure_run handles them before it gets here.
    case PsOp::If:
    case PsOp::IfElse:
      return false;
  }
  return false;
}

}  // namespace

// Compiles one procedure from its opening brace and leaves the reader just past the closing one.
// Nested procedures are compiled by recursion, with depth bounding the C++ stack and a single
// budget counting tokens across all levels. Any failure inside rejects the whole program.
std::optional<PsProcedure> ps_procedure_compile(PdfReader& r, uint64_t& budget, uint32_t depth) {
  if (depth >= kPsMaxDepth) return std::nullopt;
  skip_space(r);
  if (r.pos >= r.len || r.data[r.pos] != '{') return std::nullopt;
  ++r.pos;
  PsProcedure out;
  // Procedures that have been read but not yet claimed by an if or ifelse. Two is the most that
  // either operator takes, so a third in a row is refused.
  std::shared_ptr<const PsProcedure> pending[2];
  size_t npending = 0;
  while (true) {
    skip_space(r);
    if (r.pos >= r.len) return std::nullopt;
    const uint8_t c = r.data[r.pos];
    if (c == '}') {
      ++r.pos;
      return out;
    }
    // Tested after the closing brace, so a brace that ends a procedure costs nothing.
    if (budget == 0) return std::nullopt;
    --budget;
    if (c == '{') {
      auto nested = ps_procedure_compile(r, budget, depth + 1);
      if (!nested) return std::nullopt;
      if (npending == 2) return std::nullopt;
      pending[npending++] = std::make_shared<const PsProcedure>(std::move(*nested));
      continue;
    }
    // The number reader may move on before it fails, so the position is put back before the token
    // is read as an operator.
    const size_t start = r.pos;
    if (auto n = pdf_read_number(r)) {
      PsInstruction ins;
      ins.kind = PsInstruction::Number;
      ins.number = *n;
      out.push_back(std::move(ins));
      continue;
    }
    r.pos = start;
    auto name = content_read_operator(r);
    if (!name) return std::nullopt;
    auto op = lookup_op(name->text());
    if (!op) return std::nullopt;
    PsInstruction ins;
    ins.kind = PsInstruction::Operator;
    ins.op = *op;
    if (*op == PsOp::If) {
      // An if needs at least one waiting procedure and takes the latest. The instruction owns it
      // from then on, so running needs no lookup.
      if (npending == 0) return std::nullopt;
      ins.then_proc = std::move(pending[--npending]);
    } else if (*op == PsOp::IfElse) {
      if (npending < 2) return std::nullopt;
      // Procedures wait in the order they were written, so in "{a} {b} ifelse" slot 0 is the
      // branch for true and slot 1 the one for false.
      ins.else_proc = std::move(pending[1]);
      ins.then_proc = std::move(pending[0]);
      npending = 0;
    }
    out.push_back(std::move(ins));
  }
}

// Runs the instructions in order on the shared stack. The budget is shared with nested calls, so
// it limits the total work of one evaluation. After false the stack may be left half changed and
// must not be read as a result.
bool ps_procedure_run(const PsProcedure& proc, PsOperandStack& stack, uint64_t& budget,
                      uint32_t depth) {
  if (depth >= kPsMaxDepth) return false;
  Machine m{stack};
  for (const PsInstruction& ins : proc) {
    if (budget == 0) return false;
    --budget;
    if (ins.kind == PsInstruction::Number) {
      if (!m.push(num(static_cast<float>(ins.number.as_f64())))) return false;
      continue;
    }
    if (ins.op == PsOp::If || ins.op == PsOp::IfElse) {
      PsValue cond;
      if (!m.pop(cond)) return false;
      // Stays null for an if whose condition is false; the condition has been popped all the same.
      const PsProcedure* run = nullptr;
      if (truth(cond)) {
        run = ins.then_proc.get();
      } else if (ins.op == PsOp::IfElse) {
        run = ins.else_proc.get();
      }
      if (run && !ps_procedure_run(*run, stack, budget, depth + 1)) return false;
      continue;
    }
    if (!exec_plain(ins.op, m)) return false;
  }
  return true;
}

// The stream must have a dictionary, since it is dereferenced at once. Domain and Range are both
// required, and the program is compiled here once, so a syntax error shows up at parsing and not
// at each evaluation.
std::optional<PostScriptFunction> ps_function_parse(const PdfStream& stream, PageState* page) {
  const PdfDict& d = *stream.dict;
  PostScriptFunction f;
  auto dom = function_read_pairs(d, "Domain");
  if (!dom) return std::nullopt;
  f.domain = std::move(*dom);
  auto range = function_read_pairs(d, "Range");
  if (!range) return std::nullopt;
  f.range = std::move(*range);
  auto data = interp_decode_stream(page, stream, kPsProgramMaxBytes);
  if (!data.ok()) return std::nullopt;
  PdfReader r(data.bytes());
  uint64_t budget = kPsCompileBudget;
  auto prog = ps_procedure_compile(r, budget, 0);
  if (!prog) return std::nullopt;
  f.program = std::move(*prog);
  return f;
}

// Inputs are pushed in order, which leaves the last one on top. Those with a domain pair are
// clipped to it first; further inputs are pushed as they are.
std::optional<RealList> ps_function_eval(const PostScriptFunction& f, const RealList& inputs) {
  PsOperandStack stack;
  for (size_t i = 0; i < inputs.size(); ++i) {
    float x = inputs[i];
    if (i < f.domain.size()) x = clip_to_pair(x, f.domain[i]);
    if (stack.count >= PsOperandStack::kCapacity) return std::nullopt;
    stack.slots[stack.count++] = num(x);
  }
  // A fresh budget per evaluation, so one costly call doesn't shorten the next.
  uint64_t budget = kPsRunBudget;
  if (!ps_procedure_run(f.program, stack, budget, 0)) return std::nullopt;
  RealList out;
  // Outputs are read from the bottom of the stack up, and the whole stack is returned: "{dup}" on
  // 0.5 gives two values. Booleans become 1 or 0, and values beyond the range pairs are not
  // clipped, so the result's length is set by the program and not by Range.
  for (size_t i = 0; i < stack.count; ++i) {
    float v = numeric(stack.slots[i]);
    if (i < f.range.size()) v = clip_to_pair(v, f.range[i]);
    out.push_back(v);
  }
  return out;
}

}  // namespace folaria::interpret
