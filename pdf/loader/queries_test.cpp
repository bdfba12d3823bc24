// Document queries: a dictionary's type, the resource dictionaries a page inherits (nearest first,
// also those written in a /Pages node) and the fonts they define.
#include "pdf/loader/queries.h"

#include <gtest/gtest.h>

#include "pdf/loader/parser.h"

namespace folaria::loader {
namespace {

// Builds only the object table, with every object at generation 0. A text that does not parse is
// reported and stored as a default object, so the remaining objects still get their places.
LoaderDocument doc(const std::vector<std::pair<uint32_t, std::string>>& objects) {
  LoaderDocument d;
  for (const auto& [n, text] : objects) {
    std::string_view s = text;
    LoaderParseLimits limits;
    auto o = loader_parse_object(s, limits);
    EXPECT_TRUE(o) << text;
    d.objects[{n, 0}] = o.value_or(LoaderObject());
  }
  return d;
}

// The cases show that /Type counts only when it is a name, that it wins over /Linearized wherever
// it stands in the dictionary, and that an empty dictionary is an error.
TEST(LoaderQueries, TypeName) {
  struct Case {
    std::string dict;
    std::string want;
  };
  const Case cases[] = {{"<< /Type /Page >>", "Page"},
                        {"<< /Type 5 /Linearized 1 >>", "Linearized"},
                        {"<< /Linearized 1 /Type /XRef >>", "XRef"},
                        {"<< >>", "missing required dictionary key \"Linearized\""}};
  for (const Case& c : cases) {
    std::string_view s = c.dict;
    LoaderParseLimits limits;
    auto d = loader_parse_dictionary(s, limits);
    auto t = loader_dict_type_name(*d);
    EXPECT_EQ(t ? *t : loader_error_display(t.error()), c.want) << c.dict;
  }
}

// Flattens the map into one line. Names come out sorted because the map is ordered, each pair ends
// in a space, which the expected strings must include, and "?" stands for a font without a
// /BaseFont name.
std::string font_names(const LoaderResult<LoaderFontMap>& m) {
  if (!m) return "error: " + loader_error_display(m.error());
  std::string s;
  for (const auto& [name, font] : *m) {
    const LoaderObject* base = font->find("BaseFont");
    s += name + "=" + (base && base->as_name() ? base->as_name()->bytes : "?") + " ";
  }
  return s;
}

TEST(LoaderQueries, PageFontsNearestFirst) {
  const LoaderDocument d = doc({
      {1,
       "<< /Type /Pages /Resources << /Font << /F3 << /BaseFont /Root3 >> /F1 << /BaseFont /Root1 "
       ">> >> >> >>"},
      {2, "<< /Type /Pages /Parent 1 0 R /Resources 20 0 R >>"},
      {3,
       "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 10 0 R /F2 5 /F4 99 0 R >> >> >>"},
      {10, "<< /BaseFont /Page1 >>"},
      {20, "<< /Font << /F1 << /BaseFont /Mid1 >> /F2 << /BaseFont /Mid2 >> >> >>"},
  });
  // The page's F1 wins, F2 (an Integer on the page) and F3 are inherited, the missing F4 is
  // skipped; F3 sits in a dictionary written in the root /Pages node.
  EXPECT_EQ(font_names(loader_page_font_map(d, {3, 0})), "F1=Page1 F2=Mid2 F3=Root3 ");
  // The page's own direct /Resources is not listed, so the first item is object 2's reference to
  // 20 0 and the second is the dictionary written in object 1.
  std::vector<LoaderResourceRef> list;
  std::set<LoaderObjectId> visited;
  ASSERT_TRUE(loader_page_resources(*d.objects.at({3, 0}).as_dict(), list, d, visited));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(std::get<LoaderObjectId>(list[0]), (LoaderObjectId{20, 0}));
  EXPECT_TRUE(std::holds_alternative<const LoaderDictionary*>(list[1]));
  EXPECT_EQ(font_names(loader_page_font_map(d, {77, 0})), "") << "no page, no fonts";
}

TEST(LoaderQueries, ParentChainLimits) {
  // Object 2 is its own parent: the first step records 2 0, the second meets it again and names it
  // in the error.
  const LoaderDocument loop =
      doc({{1, "<< /Type /Page /Parent 2 0 R >>"}, {2, "<< /Parent 2 0 R >>"}});
  EXPECT_EQ(font_names(loader_page_font_map(loop, {1, 0})),
            "error: reference cycle with object ID 2 0");
  // The ancestors are objects 2 to `parents` + 1, and the last has no /Parent. With 100, the walk
  // ends at object 101 with 100 ids recorded. With 101, object 101 still points to 102 while the
  // record is full, so the limit is reported.
  for (uint32_t parents : {100u, 101u}) {
    std::vector<std::pair<uint32_t, std::string>> objects{{1, "<< /Type /Page /Parent 2 0 R >>"}};
    for (uint32_t n = 2; n < parents + 2; ++n)
      objects.push_back(
          {n, n + 1 < parents + 2 ? "<< /Parent " + std::to_string(n + 1) + " 0 R >>" : "<< >>"});
    const LoaderDocument chain = doc(objects);
    const std::string got = font_names(loader_page_font_map(chain, {1, 0}));
    // No node in the chain has resources, so success shows as an empty string.
    EXPECT_EQ(got, parents == 100 ? ""
                                  : "error: object graph traversal reached the nesting-depth "
                                    "limit, may indicate a reference cycle")
        << parents;
  }
  // Unlike the absent page 77 above, an absent parent fails the query.
  const LoaderDocument missing = doc({{1, "<< /Type /Page /Parent 9 0 R >>"}});
  EXPECT_EQ(font_names(loader_page_font_map(missing, {1, 0})), "error: object ID 9 0 not found");
}

}  // namespace
}  // namespace folaria::loader
