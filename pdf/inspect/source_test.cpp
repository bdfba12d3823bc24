#include "pdf/inspect/source.h"

#include <gtest/gtest.h>

#include <functional>

#include "pdf/cos/open.h"
#include "pdf/loader/reader.h"
#include "testing/cos_pdf/cos_pdf_writer.h"

namespace folaria::inspect {
namespace {

using cos::testing::CosPdfWriter;
using loader::LoaderErrorKind;

// Both sources over the same file; `tweak` edits the object-layer document before its source is
// built (the objects a writer would hold in memory).
struct Sources {
  std::shared_ptr<const std::vector<uint8_t>> file;
  std::unique_ptr<CosInspectSource> cos;
  std::unique_ptr<LoaderInspectSource> loader;
};
Sources open_both(const std::string& bytes,
                  const std::function<void(cos::CosDocument&)>& tweak = {}) {
  Sources s;
  s.file = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
  auto doc = cos::cos_open_document(s.file, std::nullopt);
  EXPECT_TRUE(static_cast<bool>(doc));
  if (!doc) return s;
  EXPECT_TRUE(doc->warnings->empty()) << doc->warnings->front();
  if (tweak) tweak(*doc);
  auto src = CosInspectSource::build(std::move(*doc));
  EXPECT_TRUE(static_cast<bool>(src));
  if (src) s.cos = std::move(*src);
  loader::LoaderReader reader;
  reader.buffer = std::string_view(reinterpret_cast<const char*>(s.file->data()), s.file->size());
  auto ldoc = loader::loader_read_document(reader);
  EXPECT_TRUE(static_cast<bool>(ldoc));
  if (ldoc) s.loader = std::make_unique<LoaderInspectSource>(std::move(*ldoc));
  return s;
}

// Catalogue 1, page tree 2, page 3 and the objects given.
std::string document(const std::vector<std::pair<uint32_t, std::string>>& objects,
                     const std::string& page = "<< /Type /Page /Parent 2 0 R >>",
                     const std::string& trailer = "") {
  CosPdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.object(3, page);
  for (const auto& [n, body] : objects) w.object(n, body);
  w.xref_table(" /Root 1 0 R " + trailer);
  return w.bytes();
}

std::string nested(size_t levels) {
  return std::string(levels - 1, '[') + "1" + std::string(levels - 1, ']');
}

TEST(InspectSources, ObjectsReferencesAndGenerations) {
  std::vector<std::pair<uint32_t, std::string>> objects{{5, "6 0 R"}, {6, "<< /K 1 >>"}};
  // Object 10 + i holds a reference to 11 + i: a chain of references ending in a dictionary.
  for (uint32_t i = 0; i < 130; ++i) objects.emplace_back(10 + i, std::to_string(11 + i) + " 0 R");
  objects.emplace_back(140, "<< /End true >>");
  Sources s = open_both(document(objects));
  ASSERT_TRUE(s.cos && s.loader);

  // A bare reference stays one through the object layer; the loader follows it.
  auto c5 = s.cos->object(5, 0);
  ASSERT_TRUE(c5);
  ASSERT_NE((*c5)->as_ref(), nullptr);
  EXPECT_EQ((*c5)->as_ref()->number, 6u);
  auto l5 = s.loader->object(5, 0);
  ASSERT_TRUE(l5);
  ASSERT_NE((*l5)->as_dict(), nullptr);
  EXPECT_TRUE((*l5)->as_dict()->contains("K"));
  // Same id, same object: callers recognise nodes by address.
  EXPECT_EQ(*s.cos->object(6, 0), *s.cos->object(6, 0));

  // Generations: 5 is written with 0.
  auto wrong = s.cos->object(5, 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, LoaderErrorKind::ObjectNotFound);
  EXPECT_EQ(wrong.error().id, (LoaderObjectId{5, 1}));
  EXPECT_FALSE(s.cos->object(999, 0));

  // 127 references are followed, the 128th hop fails.
  auto ref = [](uint32_t n) { return LoaderObject::reference({n, 0}); };
  auto r127 = s.cos->resolve(ref(140 - 126));
  ASSERT_TRUE(r127);
  EXPECT_TRUE(r127->object->as_dict()->contains("End"));
  EXPECT_EQ(r127->id, (LoaderObjectId{140, 0}));
  auto r128 = s.cos->resolve(ref(140 - 127));
  ASSERT_FALSE(r128);
  EXPECT_EQ(r128.error().kind, LoaderErrorKind::DereferenceLimit);
  EXPECT_EQ(loader::loader_error_display(r128.error()),
            "dereferencing object reached limit, may indicate a reference cycle");
  // A value that is no reference comes back as it is, without an id.
  LoaderObject seven = LoaderObject::integer(7);
  auto plain = s.cos->resolve(seven);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->object, &seven);
  EXPECT_FALSE(plain->id.has_value());
  EXPECT_FALSE(s.cos->conversion_failed());
}

// An object-layer value `levels` deep: arrays around an integer, the outermost being level 1.
cos::CosObject cos_nested(size_t levels) {
  cos::CosObject v = cos::CosObject::integer(1);
  for (size_t i = 1; i < levels; ++i) v = cos::CosObject(cos::CosArray{std::move(v)});
  return v;
}

TEST(InspectSources, ConversionDropsPieceInfoAndStopsAtTheNestingLimit) {
  // The object layer's own parser stops short of the limit, so the deep object comes in as one
  // already held by the document.
  Sources s =
      open_both(document({{5, "<< /A 1 /PieceInfo << /X 1 >> /B << /PieceInfo 2 /C 3 >> /D 4 >>"},
                          {6, nested(128)},
                          {7, "<< /S " + nested(127) + " >>"},
                          {8, "null"}},
                         "<< /Type /Page /Parent 2 0 R >>", "/PieceInfo << /Y 1 >> /Z 1"),
                [](cos::CosDocument& d) {
                  cos::CosLockHold hold(*d.object_cache);
                  hold.value().entries[8].result =
                      cos::CosObjectRef(std::make_shared<const cos::CosObject>(cos_nested(130)));
                });
  ASSERT_TRUE(s.cos);
  auto keys = [](const LoaderDictionary& d) {
    std::vector<std::string> k;
    for (const auto& e : d.entries()) k.push_back(e.key);
    return k;
  };
  EXPECT_EQ(keys(s.cos->trailer()), (std::vector<std::string>{"Size", "Root", "Z"}));
  auto five = s.cos->object_dict(5, 0);
  ASSERT_TRUE(five);
  EXPECT_EQ(keys(**five), (std::vector<std::string>{"A", "B", "D"}));
  EXPECT_EQ(keys(*(*five)->find("B")->as_dict()), (std::vector<std::string>{"C"}));
  EXPECT_TRUE(s.cos->object(6, 0));
  EXPECT_TRUE(s.cos->object(7, 0));
  EXPECT_FALSE(s.cos->conversion_failed());
  // The slot of an object that does not convert stays empty, and the source remembers it.
  auto deep = s.cos->object(8, 0);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, LoaderErrorKind::ObjectNotFound);
  EXPECT_TRUE(s.cos->conversion_failed());
  EXPECT_FALSE(s.cos->object(8, 0));

  // 129 levels convert, 130 do not (a dictionary counts as a level like an array).
  EXPECT_TRUE(cos_to_loader_object(cos_nested(129), 0));
  auto too_deep = cos_to_loader_object(cos_nested(130), 0);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(loader::loader_error_display(too_deep.error()),
            "object graph traversal reached the nesting-depth limit, may indicate a reference "
            "cycle");
  cos::CosDictionary d;
  d.entries.push_back({"K", cos_nested(129)});
  EXPECT_FALSE(cos_to_loader_object(cos::CosObject(std::move(d)), 0));
}

TEST(InspectSources, ObjectsHeldInMemoryOverrideTheCrossReference) {
  std::string bytes = document({{5, "<< /Five 1 >>"}, {6, "<< /Six 1 >>"}});
  Sources s = open_both(bytes, [](cos::CosDocument& d) {
    d.memory_objects[5] = {2, false};  // renewed with generation 2
    d.memory_objects[6] = {0, true};   // freed
    d.memory_objects[7] = {4, false};  // new, not in the file
  });
  ASSERT_TRUE(s.cos);
  EXPECT_FALSE(s.cos->object(5, 0));
  auto five = s.cos->object(5, 2);
  ASSERT_TRUE(five);
  EXPECT_TRUE((*five)->as_dict()->contains("Five"));
  auto six = s.cos->object(6, 0);
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().kind, LoaderErrorKind::ObjectNotFound);
  // A wrong generation is refused before any load: nothing is lost yet.
  EXPECT_FALSE(s.cos->object(7, 0));
  EXPECT_FALSE(s.cos->conversion_failed());
  // The right one has a slot; the file has no such object, which reads as null.
  auto seven = s.cos->object(7, 4);
  ASSERT_TRUE(seven);
  EXPECT_EQ((*seven)->kind(), loader::LoaderKind::Null);
  EXPECT_FALSE(s.cos->conversion_failed());
}

TEST(InspectSources, PageTreeWalkOnBothSources) {
  struct Case {
    const char* what;
    std::string bytes;
    size_t pages;
  };
  auto tree = [](const std::string& root_kids,
                 const std::vector<std::pair<uint32_t, std::string>>& o,
                 const std::string& catalog_pages = "/Pages 2 0 R") {
    CosPdfWriter w;
    w.object(1, "<< /Type /Catalog " + catalog_pages + " >>");
    w.object(2, "<< /Type /Pages /Kids [" + root_kids + "] >>");
    for (const auto& [n, body] : o) w.object(n, body);
    w.xref_table(" /Root 1 0 R");
    return w.bytes();
  };
  // 2 → 10 → 11 → … → 10 + depth, each a page tree node, with a page at the bottom.
  auto chain = [&](uint32_t depth) {
    std::vector<std::pair<uint32_t, std::string>> o{{3, "<< /Type /Page >>"}};
    for (uint32_t i = 0; i < depth; ++i)
      o.emplace_back(10 + i, "<< /Type /Pages /Kids [" + std::to_string(11 + i) + " 0 R] >>");
    o.emplace_back(10 + depth, "<< /Type /Page >>");
    return tree("10 0 R 3 0 R", o);
  };
  std::vector<std::pair<uint32_t, std::string>> looped{
      {3, "<< /Type /Page >>"},
      {4, "<< /Type /Pages /Kids [2 0 R 5 0 R 4 0 R 3 0 R] >>"},
      {5, "<< /Type /Page >>"}};
  const Case cases[] = {
      {"loops back to the root and itself", tree("3 0 R 4 0 R", looped), 2},
      {"page 256 levels down", chain(255), 2},
      {"page 257 levels down", chain(256), 1},
      {"/Pages written in the catalogue",
       tree("3 0 R", {{3, "<< /Type /Page >>"}}, "/Pages << /Type /Pages /Kids [3 0 R] >>"), 0},
      {"kids that are not references, nodes without /Type",
       tree("3 0 R << /Type /Page >> 4 0 R 5 0 R",
            {{3, "<< /Type /Page >>"}, {4, "<< /Kids [5 0 R] >>"}, {5, "<< /Type /Page >>"}}),
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sources s = open_both(c.bytes);
    ASSERT_TRUE(s.cos && s.loader);
    auto cos_pages = s.cos->page_ids();
    EXPECT_EQ(cos_pages.size(), c.pages);
    EXPECT_EQ(cos_pages, s.loader->page_ids());
  }
  // Written order: the kids come out in the order of their arrays.
  Sources s = open_both(tree("3 0 R 4 0 R", looped));
  EXPECT_EQ(s.cos->page_ids(), (std::vector<LoaderObjectId>{{3, 0}, {5, 0}}));
}

TEST(InspectSources, PageFontsThroughTheResourcesChain) {
  // Page 3 under `ancestors` page tree nodes 10, 11, …; the last has the /Parent given.
  auto fonts_doc = [](uint32_t ancestors, const std::string& last_parent) {
    CosPdfWriter w;
    w.object(1, "<< /Type /Catalog /Pages 10 0 R >>");
    w.object(3,
             "<< /Type /Page /Parent 10 0 R /Resources << /Font << /F1 1020 0 R /F2 1021 0 R "
             ">> >> >>");
    for (uint32_t i = 0; i < ancestors; ++i) {
      std::string parent = i + 1 < ancestors ? std::to_string(11 + i) + " 0 R" : last_parent;
      std::string kids = i == 0 ? "3 0 R" : std::to_string(9 + i) + " 0 R";
      // The nearest ancestor writes its resources in place, the others refer to them.
      std::string res = i == 0 ? "<< /Font << /F5 1023 0 R >> >>" : "1030 0 R";
      w.object(10 + i, "<< /Type /Pages /Kids [" + kids + "] /Resources " + res +
                           (parent.empty() ? "" : " /Parent " + parent) + " >>");
    }
    w.object(1020, "<< /Type /Font /BaseFont /Page >>");
    w.object(1021, "1022 0 R");
    w.object(1022, "<< /Type /Font /BaseFont /Followed >>");
    w.object(1023, "<< /Type /Font /BaseFont /Inherited >>");
    w.object(1030, "<< /Font << /F1 1023 0 R /F3 1023 0 R /F4 7 >> >>");
    w.xref_table(" /Root 1 0 R");
    return w.bytes();
  };
  auto base_font = [](const LoaderDictionary* d) {
    return std::string(d->find("BaseFont")->as_name()->bytes);
  };
  {
    Sources s = open_both(fonts_doc(2, ""));
    ASSERT_TRUE(s.cos && s.loader);
    for (const InspectSource* src : {static_cast<const InspectSource*>(s.cos.get()),
                                     static_cast<const InspectSource*>(s.loader.get())}) {
      auto f = src->page_fonts(3, 0);
      ASSERT_TRUE(f);
      std::map<std::string, std::string> got;
      for (const auto& [k, d] : *f) got[k] = base_font(d);
      EXPECT_EQ(got,
                (std::map<std::string, std::string>{
                    {"F1", "Page"}, {"F2", "Followed"}, {"F3", "Inherited"}, {"F5", "Inherited"}}));
    }
  }
  struct Case {
    uint32_t ancestors;
    std::string last_parent;
    std::optional<LoaderErrorKind> error;
  };
  const Case cases[] = {
      {99, "", std::nullopt},
      {100, "", LoaderErrorKind::NestingDepthLimit},
      {3, "10 0 R", LoaderErrorKind::ReferenceCycle},
      {1, "3 0 R", LoaderErrorKind::ReferenceCycle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ancestors) + " ancestors, last parent " + c.last_parent);
    Sources s = open_both(fonts_doc(c.ancestors, c.last_parent));
    ASSERT_TRUE(s.cos);
    auto f = s.cos->page_fonts(3, 0);
    if (!c.error) {
      ASSERT_TRUE(f);
      EXPECT_EQ(f->size(), 4u);
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().kind, *c.error);
    }
  }
}

}  // namespace
}  // namespace folaria::inspect
