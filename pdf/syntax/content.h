#pragma once
// The content-stream lexer: operators with their operands, inline images as one operation, a
// lenient (default) and a strict mode, and streaming callers that feed growing pieces.
#include "pdf/syntax/object.h"

namespace folaria::syntax {

struct ContentOperation {
  const PdfName* op;
  const std::vector<PdfObject>* operands;
};

class ContentLexer {
 public:
  ContentLexer(ByteView bytes, bool strict = false, bool final = true)
      : reader_(bytes), strict_(strict), final_(final) {}
  std::optional<ContentOperation> next();

  bool incomplete() const { return incomplete_; }
  size_t resume_position() const { return resume_; }
  const PdfReader& reader() const { return reader_; }

 private:
  friend struct InlineImageReader;
  void push_operand(PdfObject o);
  void finish_operands();
  bool skip_bad_token();
  std::optional<ContentOperation> read_inline_image();

  std::optional<PdfName> op_;
  std::vector<PdfObject> operands_;
  size_t ring_ = 0;
  bool wrapped_ = false;
  PdfReader reader_;
  size_t resume_ = 0;
  bool strict_;
  bool final_;
  bool incomplete_ = false;
  size_t op_start_ = 0;
};

std::optional<PdfName> content_read_operator(PdfReader& r);
std::optional<DictRef> content_parse_inline_dict(PdfReader& r);
bool content_skip_id_eol(PdfReader& r);

enum class InlineLength : uint8_t { Computed, NeedMore, SearchNeeded };
struct InlineLengthResult {
  InlineLength kind = InlineLength::SearchNeeded;
  size_t length = 0, consume = 0;
};
InlineLengthResult content_inline_image_length(ByteView data, const PdfDict& dict, bool final,
                                               size_t distance);
std::optional<PdfObject> content_inline_dict_get(const PdfDict& d, std::string_view full,
                                                 std::string_view abbrev);
// Numbers of the operands, or none when one is not a number.
std::optional<std::vector<PdfNumber>> content_operands_numbers(const std::vector<PdfObject>& ops);

}  // namespace folaria::syntax
