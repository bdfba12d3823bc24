/*
 * Checks study-file detection and the text extraction beneath it against small PDF, Word and
 * PowerPoint files built on the spot. The fixture tests write a file into a temporary directory
 * and then either extract its text directly or run the whole path of hash, text, score, course
 * code and title. The plain table tests feed strings straight to the scoring, code, title and XML
 * functions, so a failure there points to one rule and not to file reading. The encryption check
 * needs the qpdf command and is skipped without it.
 */
#include "app/auto_import/detect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "app/auto_import/extract.h"
#include "app/auto_import/records.h"
#include "testing/app/office_fixture.h"
#include "testing/pdf/test_pdf_writer.h"
#include "testing/process/process.h"

namespace orvanta::auto_import {
namespace {

namespace fs = std::filesystem;
using testutil::write_docx;
using testutil::write_zip;

// A PDF of `pages` pages, each showing "Page N" in Helvetica.
std::string pdf_with_pages(int pages) {
  // Objects 1 to 3 are the catalog, the page tree and the shared font. Page i is object 10 + 2i
  // and its content stream the number after it, so for three pages the pages are 10, 12 and 14 and
  // the streams 11, 13 and 15, and no number is used twice.
  folaria::syntax::testing::PdfWriter w;
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(10 + 2 * i) + " 0 R ";
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  w.object(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < pages; ++i) {
    uint32_t page = 10 + 2 * i;
    w.object(page,
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << "
             "/F1 3 0 R >> >> /Contents " +
                 std::to_string(page + 1) + " 0 R >>");
    w.stream(page + 1, "", "BT /F1 24 Tf 72 700 Td (Page " + std::to_string(i + 1) + ") Tj ET");
  }
  w.xref_table(" /Root 1 0 R");
  return w.bytes();
}

// Gives each test its own directory and a short way to write a file and detect it.
class Detection : public ::testing::Test {
 protected:
  // The stream is a temporary that is destroyed at the end of its statement, so the bytes are
  // flushed and the file closed before the path is returned to a reader.
  fs::path file(const std::string& name, const std::string& bytes) {
    fs::path p = root_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Builds the candidate by hand, with a fixed folder and modification time. The path must have an
  // extension: substr(1) drops its dot and would throw on an empty string. The extension is put in
  // lower case because extraction compares it with lower-case names.
  std::optional<ScannedFile> detect(const fs::path& p, std::uint32_t pages = 3,
                                    std::uint32_t bytes = 6000) {
    std::string name = p.filename().string();
    std::string ext = p.extension().string().substr(1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return auto_import_detect({p, name, ext, "dir", fs::file_size(p), 5}, pages, bytes);
  }
  // Must stay declared before root_, which is initialised from it.
  testing::TempDir dir_{"ov-detect"};
  fs::path root_ = dir_.path();
};

// The page text "Page 1" holds no syllabus phrase, so the score of 0.5 comes from the name alone,
// as does the code, where "CS101" gains a space.
TEST_F(Detection, SyllabusByNameWithoutText) {
  auto f = detect(file("CS101_Syllabus_Fall2024.pdf", pdf_with_pages(2)));
  ASSERT_TRUE(f);
  EXPECT_FLOAT_EQ(f->score, 0.5f);
  EXPECT_EQ(f->pages, 2u);
  EXPECT_EQ(f->code, "CS 101");
  EXPECT_EQ(f->folder, "dir");
  EXPECT_EQ(f->id, auto_import_path_id(root_ / "CS101_Syllabus_Fall2024.pdf"));
  EXPECT_EQ(f->id.size(), 16u);
  EXPECT_EQ(f->sha256, sha256_hex(pdf_with_pages(2)));

  // The same kind of name scores 0 once the file has 41 pages. The count must therefore be that of
  // the whole document, although detection reads the text of just 3 pages here.
  auto long_one = detect(file("syllabus.pdf", pdf_with_pages(41)));
  ASSERT_TRUE(long_one);
  EXPECT_EQ(long_one->pages, 41u);
  EXPECT_EQ(long_one->score, 0.0f);
  EXPECT_FALSE(long_one->code);
  EXPECT_FALSE(long_one->title);
}

// The archive lists slide 10 first, and sorting by name would also put it before slide 2, so the
// expected order proves a sort by number. The relationship part and the slide without a number are
// not counted.
TEST_F(Detection, PresentationSlidesInNumberOrder) {
  fs::path p = root_ / "deck.pptx";
  ASSERT_TRUE(write_zip(p, {{"ppt/slides/slide10.xml", testutil::slide_xml("ten")},
                            {"ppt/slides/slide1.xml", testutil::slide_xml("one")},
                            {"ppt/slides/slide2.xml", testutil::slide_xml("two")},
                            {"ppt/slides/_rels/slide1.xml.rels", "<r/>"},
                            {"ppt/slides/slide.xml", testutil::slide_xml("none")}}));
  auto t = auto_import_extract_text(p, "pptx", 10, 6000);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->pages, 3u);
  EXPECT_EQ(t->text, "one\n\ntwo\n\nten\n\n");
  // A limit of 2 cuts the text but not the page count. Each slide ends in two newlines, one from
  // its paragraph and one added after the slide.
  auto two = auto_import_extract_text(p, "pptx", 2, 6000);
  EXPECT_EQ(two->text, "one\n\ntwo\n\n");
  EXPECT_EQ(two->pages, 3u);
}

// The presentation counterpart of the 41-page PDF: slides count as pages, and those beyond the
// reading limit still count towards the length that rules a syllabus out.
TEST_F(Detection, LongPresentationIsNoSyllabus) {
  testutil::ZipParts parts;
  for (int i = 1; i <= 41; ++i)
    parts.push_back({"ppt/slides/slide" + std::to_string(i) + ".xml", testutil::slide_xml("x")});
  fs::path p = root_ / "syllabus.pptx";
  ASSERT_TRUE(write_zip(p, parts));
  auto f = detect(p);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pages, 41u);
  EXPECT_EQ(f->score, 0.0f);
}

// Slide 2 is not valid UTF-8. It gives no text but uses up one of the three allowed slides, so
// slide 3 is the last one read and "four" never appears, while all five are counted.
TEST_F(Detection, DamagedSlideIsSkippedButCounted) {
  fs::path p = root_ / "d.pptx";
  ASSERT_TRUE(write_zip(p, {{"ppt/slides/slide1.xml", testutil::slide_xml("one")},
                            {"ppt/slides/slide2.xml", "\xFF\xFE not text"},
                            {"ppt/slides/slide3.xml", testutil::slide_xml("three")},
                            {"ppt/slides/slide4.xml", testutil::slide_xml("four")},
                            {"ppt/slides/slide5.xml", testutil::slide_xml("five")}}));
  auto t = auto_import_extract_text(p, "pptx", 3, 6000);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, "one\n\nthree\n\n");
  EXPECT_EQ(t->pages, 5u);
}

TEST_F(Detection, WordDocuments) {
  // The page count is text stored in the document's properties. Surrounding spaces and a plus sign
  // are accepted; a word, a negative number, or 4294967296, one more than 32 bits hold, gives 0.
  // The body text must come out the same in each case.
  const struct {
    const char* pages;
    std::uint32_t want;
  } cases[] = {{" 12 ", 12}, {"+7", 7}, {"twelve", 0}, {"-1", 0}, {"4294967296", 0}, {"", 0}};
  for (const auto& c : cases) {
    fs::path p = root_ / "w.docx";
    ASSERT_TRUE(write_docx(p, {"Intro", "Body"}, c.pages));
    auto t = auto_import_extract_text(p, "docx", 3, 6000);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->pages, c.want) << c.pages;
    EXPECT_EQ(t->text, "Intro\nBody\n");
  }
  // A ".docx" that is no archive is judged by its name alone.
  auto fake = detect(file("Course Syllabus.docx", std::string(2000, 'x')));
  // The hash does not depend on the ZIP structure, so a record still exists although extraction
  // gives nothing.
  ASSERT_TRUE(fake);
  EXPECT_EQ(fake->text, "");
  EXPECT_EQ(fake->pages, 0u);
  EXPECT_FLOAT_EQ(fake->score, 0.5f);
  EXPECT_FALSE(auto_import_extract_text(root_ / "Course Syllabus.docx", "docx", 3, 6000));
  // The file is a real Word document, so these two refusals come from the extension passed in and
  // not from the content.
  EXPECT_FALSE(auto_import_extract_text(root_ / "w.docx", "txt", 3, 6000));
  EXPECT_FALSE(auto_import_extract_text(root_ / "w.docx", "doc", 3, 6000));
}

// The whole paragraph is a single run, and a run is copied whole, so it is the final cut that is
// tested here. At 6000 it steps back to 5999 bytes; at 6001 the two-byte character just fits and
// "tail" is dropped.
TEST_F(Detection, TextCutNeverSplitsACharacter) {
  // 5999 ASCII bytes and then "é" (2 bytes): a cut at 6000 falls inside it.
  fs::path p = root_ / "cut.docx";
  ASSERT_TRUE(write_docx(p, {std::string(5999, 'a') + "\xC3\xA9" + "tail"}));
  auto t = auto_import_extract_text(p, "docx", 3, 6000);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text.size(), 5999u);
  auto whole = auto_import_extract_text(p, "docx", 3, 6001);
  EXPECT_EQ(whole->text.size(), 6001u);
}

TEST_F(Detection, PdfPagesAndEncryption) {
  fs::path p = file("reader.pdf", pdf_with_pages(200));
  auto t = auto_import_extract_text(p, "pdf", 3, 6000);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->pages, 200u);  // all pages, however few are read
  EXPECT_EQ(t->text, "Page 1\n\fPage 2\n\fPage 3\n\f");
  EXPECT_FALSE(auto_import_extract_text(file("junk.pdf", std::string(3000, 'j')), "pdf", 3, 6000));
  // Skipping returns from the test here, so the checks above have already run on machines without
  // qpdf.
  if (std::system("command -v qpdf >/dev/null 2>&1") != 0) GTEST_SKIP() << "qpdf is not installed";
  // Encrypted, with and without a user password: no text and no pages either way.
  for (const char* user : {"", "u"}) {
    fs::path out = root_ / (std::string("enc") + user + ".pdf");
    std::string cmd = "qpdf --encrypt '" + std::string(user) + "' owner 256 -- '" + p.string() +
                      "' '" + out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_FALSE(auto_import_extract_text(out, "pdf", 3, 6000)) << user;
    // Encryption stops the text but not the hash, so detection still returns a record, with 0
    // pages.
    auto f = detect(out);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pages, 0u);
  }
}

// The cases cover, in order: spaces kept inside a run; tags that merely begin like the run tag,
// such as the tab and table ones; entities, where "&amp;lt;" must end as "&lt;" and not as "<",
// and a numeric one stays as it is; two runs joined without a gap, then an empty paragraph that
// still gives a newline; and a run that is never closed, which gives nothing.
TEST(RunScanner, Runs) {
  const struct {
    const char *xml, *want;
  } cases[] = {
      {"<w:p><w:r><w:t xml:space=\"preserve\"> and </w:t></w:r></w:p>", " and \n"},
      {"<w:p><w:t/><w:tab/><w:tbl><w:t>x</w:t></w:tbl></w:p>", "x\n"},
      {"<w:p><w:t>&amp;lt; &lt;&gt;&quot;&apos;&#39;</w:t></w:p>", "&lt; <>\"'&#39;\n"},
      {"<w:p><w:t>Intro</w:t><w:t>duction</w:t></w:p><w:p></w:p>", "Introduction\n\n"},
      {"<w:p><w:t>no close", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(auto_import_ooxml_text(c.xml, "w:t", "w:p", 100), c.want);
}

// Of the seven names two qualify. "slide+3" counts as 3 because the number parser takes a plus
// sign, while the last number is too large for 32 bits. The result keeps the order of the input, 7
// before 3; sorting is left to the caller.
TEST(SlideNames, Qualify) {
  auto s = auto_import_pptx_slides({"ppt/slides/slide7.xml", "ppt/slides/_rels/slide7.xml.rels",
                                    "ppt/slides/slide.xml", "ppt/slides/slide+3.xml",
                                    "ppt/slides/slide-3.xml", "ppt/slides/slide+.xml",
                                    "ppt/slides/slide99999999999.xml"});
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].first, 7u);
  EXPECT_EQ(s[1].first, 3u);
}

// The rows fix the arithmetic. Five phrases in the text give 0.40 and a sixth gives 0.48, so each
// adds 0.08, and the threshold of 0.45 lies between the two. Phrases alone stop at 0.5, however
// many there are, and the total stops at 1.0.
TEST(SyllabusScore, Table) {
  const std::string five = "office hours grading attendance midterm instructor";
  const struct {
    const char* name;
    std::string text;
    std::uint32_t pages;
    float want;
  } cases[] = {
      {"syllabus.pdf", "", 0, 0.5f},
      {"syllabus.pdf", "", 41, 0.0f},
      {"notes.pdf", five, 3, 0.4f},
      {"notes.pdf", five + " textbook", 3, 0.48f},
      {"Course Outline.pdf", "office hours. grading", 3, 0.46f},
      {"x.pdf", "This syllabus: office hours, grading, midterm", 3, 0.49f},
      {"mysyllabusfile.pdf", "", 0, 0.5f},
      {"x.pdf", five + " textbook late work final exam disability accommodations week 1", 3, 0.5f},
      {"Syllabus.pdf", "syllabus " + five + " textbook late work final exam", 3, 1.0f},
  };
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(auto_import_syllabus_score(c.name, c.text, c.pages), c.want) << c.name;
}

// The rows fix how codes compete. A tie goes to the code seen first, as with BIO 110 before CHEM
// 200 and CHEM 300, which are separate codes with one mention each. "CS 61B" is accepted when
// mentioned twice but not once, and a code in lower case, a prerequisite and a room are not taken.
TEST(CourseCode, Table) {
  const struct {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"CS101_Syllabus_Fall2024.pdf", "", "CS 101"},
      {"syllabus.pdf", "Prerequisite: MATH 201\nRoom HALL 101", nullptr},
      {"BIO110 syllabus.pdf", "CHEM 200\nBIO 110\nCHEM 200", "BIO 110"},  // 2 + 1 beats 1 + 1
      {"syllabus.pdf", "BIO 110 CHEM 200\nCHEM 300", "BIO 110"},
      {"syllabus.pdf", "x\nCHEM 300\nBIO 110", "CHEM 300"},
      {"syllabus.pdf", "CS 61B intro\nmore CS 61B", "CS 61B"},
      {"syllabus.pdf", "CS 61B intro", nullptr},
      {"syllabus.pdf", "cs 101 lower case", nullptr},
  };
  for (const auto& c : cases) {
    auto code = auto_import_course_code(c.name, c.text);
    EXPECT_EQ(code.has_value(), c.want != nullptr) << c.name << " " << c.text;
    // Both sides are tested so that a row that fails the check above is reported without reading
    // an empty optional.
    if (code && c.want) {
      EXPECT_EQ(*code, c.want);
    }
  }
}

// A labelled title may be a single word, as in "Course Name: Biology", while the bare line
// "Biology" in the long row is refused along with every other line there. The code in front of a
// title is removed whether or not it is written with a space, so "PSYC1010" matches "PSYC 1010".
TEST(SyllabusTitle, Table) {
  const struct {
    const char* text;
    const char* code;
    const char* want;
  } cases[] = {
      {"Course Title: Introduction to Biology", nullptr, "Introduction to Biology"},
      {"Course Title:\nOrganic Chemistry", nullptr, "Organic Chemistry"},
      {"Course Name: Biology", nullptr, "Biology"},
      {"Syllabus for Introduction to Psychology", nullptr, "Introduction to Psychology"},
      {"Introduction to Psychology Syllabus", nullptr, "Introduction to Psychology"},
      {"BIO 101 Syllabus\n2024-2025", "BIO 101", nullptr},
      {"Welcome\nPSYC 1010 - Introduction to Psychology", "PSYC 1010",
       "Introduction to Psychology"},
      {"PSYC1010 Introduction to Psychology", "PSYC 1010", "Introduction to Psychology"},
      {"Fall 2024 Schedule\nDepartment of History\nWelcome to Biology\nRiverside College\n"
       "Introduction to\nUpdate Procedures\nCS101\nBiology",
       "CS 101", nullptr},
      {"   \n\n  ", nullptr, nullptr},
      {"CS 101: Intro to Programming", nullptr, "Intro to Programming"},
  };
  for (const auto& c : cases) {
    auto t = auto_import_title(c.text, c.code ? std::optional<std::string>(c.code) : std::nullopt);
    EXPECT_EQ(t.has_value(), c.want != nullptr) << c.text;
    if (t && c.want) {
      EXPECT_EQ(*t, c.want) << c.text;
    }
  }
  std::string lines;
  for (int i = 0; i < 60; ++i) lines += "x\n";
  EXPECT_FALSE(auto_import_title(lines + "Principles of Economics", std::nullopt));
  EXPECT_EQ(auto_import_title(lines.substr(2) + "Principles of Economics", std::nullopt),
            "Principles of Economics");
  // A line of 91 characters and one of 13 words are both refused as titles.
  EXPECT_FALSE(auto_import_title_candidate(std::string(91, 'a'), ""));
  EXPECT_FALSE(auto_import_title_candidate("a b c d e f g h i j k l m", ""));
}

// A reading's stop belongs to that reading: a stopped one gives nothing, and the readings after it
// on the same thread, of a PDF and of a Word file, are whole.
TEST_F(Detection, AStoppedReadingLeavesTheNextOnesWhole) {
  const fs::path pdf = file("notes.pdf", pdf_with_pages(2));
  const fs::path docx = root_ / "notes.docx";
  ASSERT_TRUE(write_docx(docx, {"Cell biology notes"}));
  // The flag is set before the reading starts, so not even the hash may come back, for the PDF
  // read into memory as well as for the Word file hashed as a stream.
  auto stop = std::make_shared<std::atomic<bool>>(true);
  for (const fs::path& p : {pdf, docx}) {
    SCOPED_TRACE(p.filename().string());
    const std::string ext = p.extension().string().substr(1);
    const StudyFileRead stopped = auto_import_read_study_file(p, ext, 3, 6000, {}, stop);
    EXPECT_FALSE(stopped.sha256);
    EXPECT_FALSE(stopped.text);
    EXPECT_FALSE(auto_import_file_sha256(p, stop));
    const StudyFileRead whole = auto_import_read_study_file(p, ext, 3, 6000);
    ASSERT_TRUE(whole.sha256);
    ASSERT_TRUE(whole.text);
    // "Page 2" is on the last page of the PDF, so finding it shows that the reading went through
    // to the end.
    EXPECT_NE(whole.text->text.find(ext == "pdf" ? "Page 2" : "Cell biology"), std::string::npos)
        << whole.text->text;
  }
}

// A file that cannot be opened has no hash, and without a hash there is no record, however telling
// its name.
TEST_F(Detection, UnreadableFileGivesNothing) {
  EXPECT_FALSE(
      auto_import_detect({root_ / "missing.pdf", "missing.pdf", "pdf", "", 0, 0}, 3, 6000));
  EXPECT_EQ(auto_import_file_sha256(file("empty", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace orvanta::auto_import
