// Copies of resource chains: new levels all the way up, the same dictionaries at each level.
#include <gtest/gtest.h>

#include "pdf/syntax/document.h"
#include "testing/pdf/test_pdf_writer.h"

namespace folaria::syntax {
namespace {

// Writes a small PDF in which the page and its /Pages parent each carry /Resources, opens it,
// makes a child of the page's resources and clones that child. Both parent chains are then walked
// in step: each pair of levels must be distinct objects whose dictionary members and owner compare
// equal.
TEST(ResourcesClone, CopiesLevelsAndSharesDictionaries) {
  testing::PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources << /Font << /F 5 0 R >> >> >>");
  w.object(3,
           "<< /Type /Page /Parent 2 0 R /Resources << /ColorSpace << /C /DeviceRGB >> "
           "/XObject << >> >> >>");
  w.object(5, "<< /Type /Font >>");
  w.xref_table(" /Root 1 0 R");
  const std::string& b = w.bytes();
  auto r = open_document(FileBytes::from_vector(Bytes(b.begin(), b.end())), ByteView());
  ASSERT_TRUE(r.doc);
  const ResourcesRef& page = r.doc->pages.at(0).resources;
  ASSERT_TRUE(page);
  auto form = pdf_resources_child(nullptr, page);
  ResourcesRef copy = pdf_resources_clone(*form);
  size_t levels = 0;
  // Runs while either chain has a level left, so a shorter copy reaches the assertion below
  // instead of ending the loop early.
  for (const PdfResources *a = form.get(), *c = copy.get(); a || c;
       a = a->parent.get(), c = c->parent.get()) {
    ASSERT_TRUE(a && c) << "chains of different length";
    EXPECT_NE(a, c);
    EXPECT_EQ(a->font, c->font);
    EXPECT_EQ(a->color_space, c->color_space);
    EXPECT_EQ(a->xobject, c->xobject);
    EXPECT_EQ(a->ext_gstate, c->ext_gstate);
    EXPECT_EQ(a->pattern, c->pattern);
    EXPECT_EQ(a->shading, c->shading);
    EXPECT_EQ(a->properties, c->properties);
    EXPECT_EQ(a->outermost_properties, c->outermost_properties);
    EXPECT_EQ(a->owner.get(), c->owner.get());
    ++levels;
  }
  // One level alone would not show that parents are copied too.
  EXPECT_GE(levels, 2u);
  // Lookups through the copy find what the original finds.
  EXPECT_TRUE(resources_find_color_space(*copy, PdfName::owned("C")));
  // Only the /Pages node defines /F, so this lookup has to climb to an inherited level.
  EXPECT_TRUE(resources_find_font(*copy, PdfName::owned("F")));
}

}  // namespace
}  // namespace folaria::syntax
