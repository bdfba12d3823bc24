/*
 * Checks how font names are classed and which installed font answers a query for a font that is
 * not embedded. The fixture builds a temporary font root with a generated two-face collection,
 * then wraps a lambda that answers with face 99, so the face index alone tells whether the
 * installed file or the wrapped resolver replied. The chosen fonts, the loaded files and the
 * environment variable are shared by the whole process, so SetUp and TearDown reset them around
 * each test. The last test counts file reads to show what the caches keep.
 */
#include "pdf/text/cjk_fonts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace folaria::text {
namespace {

namespace fs = std::filesystem;
using interpret::FallbackFontQuery;
using interpret::FontQuery;
using interpret::ResolvedFont;
using syntax::CmapCollectionKind;

TEST(CjkFontNames, FamilyClassOfNames) {
  // A name may hold a tag that is not valid, such as five letters or a lower-case one, and still
  // be classed, because the family is found inside the longer name.
  const std::pair<const char*, uint8_t> cases[] = {
      {"ABCDEF+SimSun", 1},
      {"AbCDEF+SimSun", 1},
      {"ABCDE+SimHei", 2},
      {"STKaiti", 3},
      {"FZKTK--GBK1-0", 3},
      {"FZXBSK--GBK1-0", 1},
      {"FangSong_GB2312", 4},
      {"\xE9\xBB\x91\xE4\xBD\x93", 2},
      {"Abc", 0},
      {"Arial", 0},
  };
  for (auto [name, want] : cases) EXPECT_EQ(font_family_class(name), want) << name;
  EXPECT_EQ(font_name_normalise("ABCDEF+SimSun"), "simsun");
  // The lower-case b means this is no subset tag, so the prefix stays and is merely lowered.
  EXPECT_EQ(font_name_normalise("AbCDEF+SimSun"), "abcdef+simsun");
}

// A temporary font root holding the test collection at the first Chinese candidate path.
class CjkFonts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's root.
    root_ = fs::temp_directory_path() / ("cjk-root-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "truetype/wqy");
    ttc_ = root_ / "truetype/wqy/wqy-zenhei.ttc";
    const std::string cmd = "/usr/bin/python3 " + std::string(OV_TEXT_TESTDATA) +
                            "/two_face_ttc.py " + ttc_.string() + " 'Test Hei SC'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // A font chosen in an earlier test would otherwise answer from the cache, with a path under a
    // root that is gone.
    system_font_caches_reset_for_test();
    unsetenv("FOLARIA_SYSTEM_FONTS");
  }
  void TearDown() override {
    unsetenv("FOLARIA_SYSTEM_FONTS");
    system_font_caches_reset_for_test();
    fs::remove_all(root_);
  }

  // The built-in stand-in answers with face 99 so that its answers are told apart.
  interpret::FontResolver resolver(bool enabled = true) {
    auto builtin = std::make_shared<const interpret::FontResolverFn>(
        [](const FontQuery&) -> std::optional<ResolvedFont> {
          return ResolvedFont{std::make_shared<std::vector<uint8_t>>(), 99};
        });
    return system_font_resolver_new(builtin, enabled, {root_.string()});
  }

  static FontQuery query(CmapCollectionKind kind, const char* name, uint32_t weight = 400,
                         bool bold = false) {
    FallbackFontQuery q;
    q.post_script_name = name;
    q.character_collection = syntax::CmapCharacterCollection{kind, {}, {}};
    q.font_weight = weight;
    q.is_bold = bold;
    return q;
  }

  fs::path root_, ttc_;
};

TEST_F(CjkFonts, FaceByWeightAndSwitches) {
  auto r = resolver();
  struct Case {
    const char* name;
    FontQuery q;
    uint32_t face;
  };
  const std::vector<Case> cases = {
      {"regular GB1", query(CmapCollectionKind::GB1, "ABCDEF+SimSun"), 0},
      {"bold flag", query(CmapCollectionKind::GB1, "ABCDEF+SimSun", 400, true), 1},
      {"weight 600 is bold", query(CmapCollectionKind::CNS1, "MingLiU", 600), 1},
      {"weight 599 is regular", query(CmapCollectionKind::CNS1, "MingLiU", 599), 0},
      {"Identity is not a CJK collection", query(CmapCollectionKind::Identity, "SimSun"), 99},
      {"a standard font", FontQuery(interpret::StandardFont::Courier), 99},
      {"Japanese has no file here", query(CmapCollectionKind::Japan1, "MS-Mincho"), 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = (*r)(c.q);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->face_index, c.face);
  }
  // The resolver made above sees each change, so the variable is read per query, and a font
  // already cached does not override it. Just the exact value "0" switches off: "00" and the empty
  // string leave system fonts on.
  setenv("FOLARIA_SYSTEM_FONTS", "0", 1);
  EXPECT_EQ((*r)(query(CmapCollectionKind::GB1, "SimSun"))->face_index, 99u);
  setenv("FOLARIA_SYSTEM_FONTS", "00", 1);
  EXPECT_EQ((*r)(query(CmapCollectionKind::GB1, "SimSun"))->face_index, 0u);
  setenv("FOLARIA_SYSTEM_FONTS", "", 1);
  EXPECT_EQ((*r)(query(CmapCollectionKind::GB1, "SimSun"))->face_index, 0u);
  EXPECT_EQ((*resolver(false))(query(CmapCollectionKind::GB1, "SimSun"))->face_index, 99u);
}

TEST_F(CjkFonts, FilesAreReadOnceAndOversizedOnesSkipped) {
  auto r = resolver();
  EXPECT_EQ((*r)(query(CmapCollectionKind::Identity, "SimSun"))->face_index, 99u);
  EXPECT_EQ(system_font_files_read_for_test(), 0u);
  // A 97 MiB file at an earlier candidate path is never used.
  fs::create_directories(root_ / "truetype/wqy");
  {
    std::ofstream big(root_ / "truetype/wqy/wqy-microhei.ttc", std::ios::binary);
    // Seeking to the last byte and writing one gives a file of exactly 97 MiB without writing the
    // rest.
    big.seekp(97ll * 1024 * 1024 - 1);
    big.put('\0');
  }
  auto a = (*r)(query(CmapCollectionKind::GB1, "SimSun"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->face_index, 0u);
  EXPECT_GT(a->bytes->size(), 0u);
  const uint64_t reads = system_font_files_read_for_test();
  EXPECT_EQ(reads, 1u);
  // Same key, and another key over the same file: no further reads.
  (*r)(query(CmapCollectionKind::GB1, "SimSun"));
  (*r)(query(CmapCollectionKind::GB1, "SimSun", 700));
  // Weight 700 asks for another face of the same collection, so it is a new key for the chosen
  // fonts but shares the loaded file.
  EXPECT_EQ(system_font_files_read_for_test(), reads);
}

}  // namespace
}  // namespace folaria::text
