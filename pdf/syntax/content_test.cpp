/*
 * The tests run small content streams through ContentLexer and compare the operations it returns
 * with expected lists. Each operation is flattened to one string, so a whole stream compares as a
 * vector and a failure prints readably. Whole text goes through a single lexer marked final, while
 * the streaming helper builds a new lexer each round over a buffer it trims and refills, and both
 * must give the same list. The inline image cases look at where the data ends, since a wrong end
 * shifts every operation that follows.
 */
#include "pdf/syntax/content.h"

#include <gtest/gtest.h>

#include <random>

#include "testing/pdf/test_pdf_writer.h"

namespace folaria::syntax {
namespace {

// Each operation as "operand operand ... op", inline images as "BI[len]".
std::vector<std::string> lex_all(const std::string& text, bool strict = false) {
  // An operation holds only pointers to its operator and operands, so each one is turned into text
  // before next() is called again.
  std::vector<std::string> out;
  ContentLexer lx(as_bytes(text), strict, true);
  while (auto op = lx.next()) {
    std::string line;
    for (const auto& o : *op->operands) {
      // An inline image arrives as a stream operand. Its raw bytes go between brackets, so
      // whitespace kept at the end of the data shows up in the comparison.
      if (o.index() == kStream) {
        line += "[" + std::string(as_text(std::get<PdfStream>(o).data)) + "] ";
        continue;
      }
      line += pdf_object_to_text(o) + " ";
    }
    out.push_back(line + std::string(op->op->text()));
  }
  return out;
}

// Lexes with the streaming protocol, feeding chunks of 1 to 64 bytes.
std::vector<std::string> lex_streamed(const std::string& text, std::mt19937& rng) {
  // Every round lexes the buffer from its start, keeps the finished operations, drops the bytes
  // they used and appends the next chunk. Bytes of an unfinished operation stay in the buffer and
  // are read again with more behind them.
  std::vector<std::string> out;
  std::string buf;
  size_t fed = 0;
  while (true) {
    // Only the round that starts with all the text fed is final, so a token touching the end of
    // the buffer is accepted there and not before.
    bool final = fed >= text.size();
    ContentLexer lx(as_bytes(buf), false, final);
    size_t consumed = 0;
    while (auto op = lx.next()) {
      std::string line;
      for (const auto& o : *op->operands) {
        if (o.index() == kStream) {
          line += "[" + std::string(as_text(std::get<PdfStream>(o).data)) + "] ";
          continue;
        }
        line += pdf_object_to_text(o) + " ";
      }
      out.push_back(line + std::string(op->op->text()));
      consumed = lx.resume_position();
    }
    if (final) break;
    // With no operation finished in this round, consumed is still 0. The resume position of an
    // incomplete lexer may lie further on than the last finished operation.
    if (lx.incomplete()) consumed = lx.resume_position();
    // This changes the bytes lx views, so lx must not be used from here on.
    buf.erase(0, consumed);
    // The chunk is 1 to 64 bytes, cut to what is left. Since fed is below text.size() here, it is
    // at least 1 and the loop ends.
    size_t n = std::min<size_t>(1 + rng() % 64, text.size() - fed);
    buf += text.substr(fed, n);
    fed += n;
  }
  return out;
}

// In lenient mode a bad token also discards the operands before it: "1 2 ) 3 rg" yields "3 rg",
// while strict mode yields nothing. "1 0 R" stays two numbers and an operator, because content
// streams have no indirect references.
TEST(ContentLexer, OperatorsOperandsAndRecovery) {
  struct C {
    std::string text;
    std::vector<std::string> ops;
    bool strict = false;
  } cases[] = {
      {"0 0 m 10 10 l S", {"0 0 m", "10 10 l", "S"}},
      {"1 % comment\n2 Tc", {"1 2 Tc"}},
      {"1 2 ) 3 rg", {"3 rg"}},
      {"1 2 ) 3 rg", {}, true},
      {"/Name#zz 5 w", {"5 w"}},
      {"(unterminated 1 w", {}},
      {"T#2a", {"T*"}},
      {"true", {"true"}},
      {"12abc 3 w", {"3 w"}},
      {"[1 2] 0 d << /A 1 >> BDC", {"[1 2] 0 d", "<< /A 1 >> BDC"}},
      {"1 0 R", {"1 0 R"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lex_all(c.text, c.strict), c.ops) << c.text;
  // Of 300 operands the lexer keeps the last 256, so the list starts at 300 - 256 = 44 and ends at
  // 299.
  std::string many;
  for (int i = 0; i < 300; ++i) many += std::to_string(i) + " ";
  auto ops = lex_all(many + "f");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].substr(0, 4), "44 4");
  EXPECT_EQ(ops[0].substr(ops[0].size() - 6), " 299 f");
}

// Without the final flag a token at the end of the input may still grow. The "12" at offset 15
// could become "123", so the lexer resumes at its first digit. The open comment resumes at its
// percent sign, offset 2, and the last "Q" is held back because more letters could follow.
TEST(ContentLexer, StreamingFlagsAndResume) {
  ContentLexer cut(as_bytes("1 0 0 1 5 5 cm 12"), false, false);
  ASSERT_TRUE(cut.next());
  EXPECT_FALSE(cut.next());
  EXPECT_TRUE(cut.incomplete());
  EXPECT_EQ(cut.resume_position(), 15u);
  ContentLexer comment(as_bytes("q % trailing"), false, false);
  ASSERT_TRUE(comment.next());
  EXPECT_FALSE(comment.next());
  EXPECT_EQ(comment.resume_position(), 2u);
  ContentLexer kw(as_bytes("q Q"), false, false);
  ASSERT_TRUE(kw.next());
  EXPECT_FALSE(kw.next());
  EXPECT_TRUE(kw.incomplete());
}

// For raw samples a computed length leaves out the whitespace before EI, and a searched one keeps
// it. 2 x 2 gray samples make 4 bytes, so the EI inside "EI\nx" is data. A real-valued width, or
// both /W and /Width, leads to the search, hence "ab " and "abc ". In "EIx" the computed 2 bytes
// are not followed by EI, so the search decides there too.
TEST(InlineImages, LengthComputedOrSearched) {
  std::string eis = "E I\x01";  // data containing E and I
  struct C {
    std::string text;
    std::vector<std::string> ops;
  } cases[] = {
      {"BI /W 2 /H 2 /BPC 8 /CS /G ID EI\nx EI Q", {"[EI\nx] BI", "Q"}},
      {"BI /W 2 /H 2 /BPC 8 /CS /G /F /AHx ID 41424344> EI Q", {"[41424344> ] BI", "Q"}},
      {"BI /W 2 /Width 3 /H 1 /BPC 8 /CS /G ID abc EI Q", {"[abc ] BI", "Q"}},
      {"BI /W 2.0 /H 1 /BPC 8 /CS /G ID ab EI Q", {"[ab ] BI", "Q"}},
      {"BI /IM true /W 8 /H 2 ID xy EI Q", {"[xy] BI", "Q"}},
      {"BI /W 2 /H 1 /BPC 8 /CS /G ID EIx EI Q", {"[EIx ] BI", "Q"}},
      {"BI /W 1 /H 1 /BPC 8 /CS [/I /RGB 1 <000000ffffff>] ID z EI Q", {"[z] BI", "Q"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lex_all(c.text), c.ops) << c.text;
  // A first candidate followed by bytes that are not content is rejected.
  auto ops =
      lex_all("BI /W 9 /H 1 /BPC 8 /CS /G /F /AHx ID 41 EI ) ( EI 1 0 0 1 0 0 cm BI /W 1 ID");
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops[0], "[41 ] BI");
  // No EI at all: the operation without an image, lexing goes on in the data.
  auto none = lex_all("BI /F /AHx ID 4142 q");
  ASSERT_GE(none.size(), 1u);
  EXPECT_EQ(none[0], "BI");
}

// The inline images of a content stream, each as its data bytes.
std::vector<std::string> inline_data(const std::string& text) {
  std::vector<std::string> out;
  ContentLexer lx(as_bytes(text), false, true);
  while (auto op = lx.next())
    for (const auto& o : *op->operands)
      if (o.index() == kStream) out.emplace_back(as_text(std::get<PdfStream>(o).data));
  return out;
}

TEST(InlineImages, EachEndsAtItsOwnDataNeverInTheNextOne) {
  struct C {
    const char* name;
    const char* dict;
    int level;            // zlib level; 0 stores the samples as they are
    std::string samples;  // of one 8 x 8 RGB image
  } cases[] = {
      {"flate bands", "/W 8 /H 8 /CS /RGB /BPC 8 /F /Fl", 9, ""},
      {"\"EI\" and operators inside the data", "/W 8 /H 8 /CS /RGB /BPC 8 /F /Fl", 0,
       "\nEI Q q 1 0 0 1 0 0 cm BI /W 1 /H 1 ID x EI\n"},
      {"hex data", "/W 8 /H 8 /CS /RGB /BPC 8 /F /AHx", -1, ""},
  };
  for (const C& c : cases) {
    std::string content;
    std::vector<std::string> want;
    // Ten images in a row show that none runs into the next. The fill depends on i, so
    // neighbouring images differ and a mix-up would be noticed.
    for (int i = 0; i < 10; ++i) {
      std::string px = c.samples;
      while (px.size() < 8 * 8 * 3)
        px.push_back(static_cast<char>((i * 25 + px.size() * 3) & 0xFF));
      std::string data;
      if (c.level < 0) {
        static const char* kHex = "0123456789abcdef";
        for (unsigned char b : px) data += {kHex[b >> 4], kHex[b & 15]};
        data += ">";
      } else {
        data = testing::zlib_compress(px, c.level);
      }
      // The newline written before EI counts as part of the expected data, since these images go
      // through a filter.
      want.push_back(data + "\n");
      content += "q 500 0 0 60 56 " + std::to_string(40 + i * 70) + " cm BI " + c.dict + " ID\n" +
                 data + "\nEI Q\n";
    }
    EXPECT_EQ(inline_data(content), want) << c.name;
  }
  // Without a computable length the bytes after a candidate decide; content that ends before
  // the look-ahead's count of operations still reads as content.
  EXPECT_EQ(inline_data("BI /W 2.0 /H 1 /BPC 8 /CS /G ID ab EI Q q BI /W 2.0 /H 1 /BPC 8 /CS /G "
                        "ID cd EI Q q BI /W 2.0 /H 1 /BPC 8 /CS /G ID ef EI Q"),
            (std::vector<std::string>{"ab ", "cd ", "ef "}));
}

TEST(ContentLexer, StreamedEqualsWhole) {
  std::string content =
      "q 1 0 0 1 72 720 cm BT /F1 12 Tf (Hello \\(world\\)) Tj [(A) -120 (B)] TJ ET\n"
      "% a comment line\n0.5 g 10 10 100 100 re f /P << /MCID 3 >> BDC EMC\n"
      "BI /W 4 /H 2 /BPC 8 /CS /G ID EI EI x\n\nEI Q\n"
      "BI /W 3 /H 1 /CS /RGB /BPC 8 /F /AHx ID 414243 EI q <feff> Tj Q\n"
      "BI /W 4 /H 4 /CS /G /BPC 8 /F /Fl ID not flate EI Q\n";
  std::string big;
  for (int i = 0; i < 40; ++i) big += content;
  auto whole = lex_all(big);
  // The fixed seed makes the chunk sizes repeatable, and the five rounds draw on one generator, so
  // each cuts the text differently.
  std::mt19937 rng(11);
  for (int round = 0; round < 5; ++round) EXPECT_EQ(lex_streamed(big, rng), whole) << round;
  ASSERT_GT(whole.size(), 100u);
  // Twelve operations, q to EMC, come before the first image, which gives it index 12. Its 4 x 2
  // gray samples are the 8 bytes "EI EI x\n", so both EIs in them must be passed over.
  EXPECT_EQ(whole[12], "[EI EI x\n] BI");
  EXPECT_EQ(whole[13], "Q");
}

}  // namespace
}  // namespace folaria::syntax
