/*
 * Checks the choice between a resource default and a plain device space, and the small
 * constructors beside it. A fixture writes a one-page PDF in memory, parses it and feeds the
 * page's resources to a fresh DefaultColorSpaces, so each fixture stands for one content run with
 * its own slots and cache.
 */
#include "pdf/interpret/device_space.h"

#include <gtest/gtest.h>

#include "pdf/interpret/context.h"
#include "pdf/syntax/document.h"
#include "testing/pdf/test_pdf_writer.h"

namespace folaria::interpret {
namespace {

using namespace syntax;

struct ContentRunDefaults {
  std::string bytes;
  PdfDocument doc;
  DefaultColorSpaces defaults;
  // The argument is pasted inside the page's /ColorSpace dictionary, so a test passes bare
  // entries; object 4 is a ready CalRGB space they can reference as 4 0 R.
  explicit ContentRunDefaults(const std::string& colour_spaces) {
    syntax::testing::PdfWriter w;
    w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 10 10] >>");
    w.object(3, "<< /Type /Page /Parent 2 0 R /Resources << /ColorSpace << " + colour_spaces +
                    " >> >> >>");
    w.object(4, "[/CalRGB << /WhitePoint [0.9505 1 1.089] /Gamma [2.2 2.2 2.2] >>]");
    w.xref_table(" /Root 1 0 R");
    bytes = w.bytes();
    doc = *open_document(FileBytes::from_vector(Bytes(bytes.begin(), bytes.end())), ByteView()).doc;
    defaults.cache = std::make_shared<ColorSpaceCache>();
    defaults.resources = doc.pages[0].resources;
  }
};

TEST(DeviceSpaces, DefaultsReplaceTheDeviceFamilies) {
  ContentRunDefaults none("");
  auto a = color_space_default_for_device(none.defaults, DeviceFamily::RGB);
  auto b = color_space_default_for_device(none.defaults, DeviceFamily::RGB);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->kind(), ColorSpaceKind::DeviceRGB);
  EXPECT_NE(a.get(), b.get());  // a new device space every time
  // Slot 1 is the RGB family. It is filled although no default was found, which records the
  // absence.
  EXPECT_TRUE(none.defaults.slots[1].filled);

  ContentRunDefaults cal("/DefaultRGB 4 0 R /DefaultGray [/CalGray << /WhitePoint [1 1 1] >>]");
  auto c = color_space_default_for_device(cal.defaults, DeviceFamily::RGB);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind(), ColorSpaceKind::CalRGB);
  // Counted after the first lookup, so a later growth would mean the default had been built again.
  size_t entries = cal.defaults.cache->size();
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(color_space_default_for_device(cal.defaults, DeviceFamily::RGB).get(), c.get());
  EXPECT_EQ(cal.defaults.cache->size(), entries);  // the lookup ran once in the run
  EXPECT_EQ(color_space_default_for_device(cal.defaults, DeviceFamily::Gray)->kind(),
            ColorSpaceKind::CalGray);
  // This run defines no /DefaultCMYK, so the other two defaults must not affect it.
  EXPECT_EQ(color_space_default_for_device(cal.defaults, DeviceFamily::CMYK)->kind(),
            ColorSpaceKind::DeviceCMYK);

  // A default that names an unknown space falls back to the device family instead of giving null.
  ContentRunDefaults broken("/DefaultRGB /NoSuchSpace");
  EXPECT_EQ(color_space_default_for_device(broken.defaults, DeviceFamily::RGB)->kind(),
            ColorSpaceKind::DeviceRGB);
}

TEST(DeviceSpaces, Constructors) {
  EXPECT_EQ(color_space_device_cmyk()->kind(), ColorSpaceKind::DeviceCMYK);
  auto p = color_space_pattern_default();
  ASSERT_EQ(p->kind(), ColorSpaceKind::Pattern);
  ASSERT_TRUE(p->as<PatternSpace>()->underlying);
  EXPECT_EQ(p->as<PatternSpace>()->underlying->kind(), ColorSpaceKind::DeviceGray);
  // Both temporaries live until the whole expression ends, so differing addresses do prove two
  // allocations.
  EXPECT_NE(color_space_device_cmyk().get(), color_space_device_cmyk().get());
  // An empty kind stands for a null result: counts 2 and 0 have no device space.
  struct Case {
    size_t n;
    std::optional<ColorSpaceKind> kind;
  } cases[] = {{1, ColorSpaceKind::DeviceGray},
               {3, ColorSpaceKind::DeviceRGB},
               {4, ColorSpaceKind::DeviceCMYK},
               {2, std::nullopt},
               {0, std::nullopt}};
  for (const auto& c : cases) {
    auto cs = color_space_for_component_count(c.n);
    EXPECT_EQ(cs ? std::optional(cs->kind()) : std::nullopt, c.kind) << c.n;
  }
}

}  // namespace
}  // namespace folaria::interpret
