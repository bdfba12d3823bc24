// Scenes parsed from text and rendered at every level this processor runs.
#include "pdf/raster/scene/scene.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "testing/raster/runnable_levels.h"
#include "testing/raster/weight_scenes.h"

namespace folaria::raster::scene {
namespace {

Pixmap render(const std::string& text, SimdLevel l = SimdLevel::Fallback) {
  auto r = parse_scene(text, "");
  EXPECT_TRUE(r.scene) << r.error;
  Pixmap pm;
  if (!r.scene) return pm;
  auto e = render_scene(*r.scene, l, pm);
  EXPECT_FALSE(e) << *e;
  return pm;
}

TEST(SceneParse, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"paint 1 0 0\n", "line 1: the scene must start with size"},
      {"size 10 10\nfill M 0 0 L 5 5 X 3\n", "line 2: unsupported path command X"},
      {"size 10 10\nlayer\n", "a layer or clip is still open at the end"},
      {"", "the scene must start with size"},
      {"size 10 10\npop_clip\n", "line 2: pop_clip without clip"},
      {"size 0 10\n", "line 1: size must be whole numbers from 1 to 65535"},
      {"size 10 10\nblend Normal Sideways\n", "line 2: unknown compose: Sideways"},
      {"size 10 10\nimage /nonexistent.ppm\n", "line 2: cannot open /nonexistent.ppm"},
      {"size 10 10\nfill L 3 3\n", "line 2: path data must start with M"},
      {"size 10 10\nblurred_rect 0 0 5 5 -1 2\n", "line 2: blurred_rect radius must be 0 or more"},
      {"size 10 10\nblurred_rect 0 0 5 5 1\n", "line 2: blurred_rect needs 6 arguments"},
      {"size 10 10\nimage id=1.5\n",
       "line 2: image id must be a whole number from 0 to 4294967295"},
      {"size 10 10\nimage id=1 tint_mode=screen\n", "line 2: unknown tint mode: screen"},
      {"size 10 x\n", "line 1: not a number: x"},
      {"size 10 10\npaint #12345\n", "line 2: not a colour: #12345"},
      {"size 10 10\npaint 1 0\n", "line 2: paint needs 3 arguments"},
      {"size 10 10\nimage id=1 extend=tile\n", "line 2: unknown spread mode: tile"},
      {"size 10 10\nimage id=1 quality=best\n", "line 2: unknown quality: best"},
      {"size 10 10\nimage id=1 zoom=2\n", "line 2: unknown image option: zoom=2"},
      {"size 10 10\nimage_id 1 /nonexistent.ppm\n", "line 2: cannot open /nonexistent.ppm"},
      {"size 10 10\nimage_id x /nonexistent.ppm\n", "line 2: not a number: x"},
      {"size 10 10\nblend Sideways Normal\n", "line 2: unknown mix: Sideways"},
      {"size 10 10\ngradient\n", "line 2: gradient needs a kind"},
      {"size 10 10\ngradient linear 0 0 1\n", "line 2: gradient has too few numbers"},
      {"size 10 10\ngradient conic 0 0\n", "line 2: unknown gradient kind: conic"},
      {"size 10 10\ngradient linear 0 0 1 1 stops 0.5\n", "line 2: stop must be POSITION:COLOR"},
      {"size 10 10\ngradient linear 0 0 1 1 stops x:#ff0000\n", "line 2: not a number: x"},
      {"size 10 10\ngradient linear 0 0 1 1 space=cmyk\n", "line 2: unknown colour space: cmyk"},
      {"size 10 10\ngradient radial 0 0 1 1 1 1 spread=wrap\n",
       "line 2: unknown spread mode: wrap"},
      {"size 10 10\ngradient sweep 0 0 1 1 shade=2\n", "line 2: unknown gradient option: shade=2"},
      {"size 10 10\nfilter\n", "line 2: filter needs a kind"},
      {"size 10 10\nfilter blur 2 expand=1,2\n", "line 2: expand needs four numbers"},
      {"size 10 10\nfilter flood #12\n", "line 2: not a colour: #12"},
      {"size 10 10\nlayer blend=Normal\n", "line 2: blend=MIX:COMPOSE"},
      {"size 10 10\nlayer opacity=half\n", "line 2: not a number: half"},
      {"size 10 10\npop_layer\n", "line 2: pop_layer without layer"},
      {"size 10 10\nfill_rule odd\n", "line 2: unknown fill rule: odd"},
      {"size 10 10\nthreshold 300\n", "line 2: threshold must be 0..255"},
      {"size 10 10\nblurred_rect 0 0 5 5 1 -2\n",
       "line 2: blurred_rect deviation must be 0 or more"},
      {"size 10 10\nstroke width=2\n", "line 2: stroke needs ': PATH'"},
      {"size 10 10\nstroke join=sharp : M 0 0 L 1 1\n", "line 2: unknown join: sharp"},
      {"size 10 10\nstroke cap=flat : M 0 0 L 1 1\n", "line 2: unknown cap: flat"},
      {"size 10 10\nstroke glow=1 : M 0 0 L 1 1\n", "line 2: unknown stroke option: glow=1"},
      {"size 10 10\nstroke dash=1,x : M 0 0 L 1 1\n", "line 2: not a number: x"},
      {"size 10 10\nstroke width=2 : M 0\n", "line 2: bad move-to"},
      {"size 10 10\nclip 3 3\n", "line 2: path data must start with a command"},
      {"size 10 10\nfill M 0 0 L 1 1 Z 2\n", "line 2: numbers after Z"},
      {"size 10 10\ntransform 1 0 0 1 0\n", "line 2: transform needs 6 arguments"},
      {"size 10 10\ndraw 1\n", "line 2: unknown operation: draw"},
      {"size 10 10\neffect\n", "line 2: effect needs 1 arguments"},
  };
  for (const Case& c : cases) {
    auto r = parse_scene(c.text, "");
    EXPECT_FALSE(r.scene) << c.text;
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(SceneRender, EmptySceneIsTransparentAndFullRectIsBlack) {
  Pixmap empty = render("size 20 9\n");
  for (auto p : empty.data) EXPECT_EQ(p, (PremulRgba8{0, 0, 0, 0}));
  Pixmap black = render("size 20 9\nrect 0 0 20 9\n");
  for (auto p : black.data) EXPECT_EQ(p, (PremulRgba8{0, 0, 0, 255}));
}

TEST(SceneRender, StrokeOfWidthOneOnAHalfPixelRowCoversOneRow) {
  Pixmap pm = render("size 40 20\nstroke width=1 : M 2 10.5 L 30 10.5\n");
  for (uint32_t y = 0; y < 20; y++) {
    for (uint32_t x = 0; x < 40; x++) {
      uint8_t want = (y == 10 && x >= 2 && x < 30) ? 255 : 0;
      EXPECT_EQ(pm.at(x, y).a, want) << x << "," << y;
    }
  }
}

// Pixels of the 2-pixel-wide ring whose outer edge bounds columns x0..x1 - 1 and rows y0..y1 - 1.
bool in_ring(uint32_t x, uint32_t y, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  const bool in_outer = x >= x0 && x < x1 && y >= y0 && y < y1;
  const bool in_inner = x >= x0 + 2 && x < x1 - 2 && y >= y0 + 2 && y < y1 - 2;
  return in_outer && !in_inner;
}

// Pixel-aligned outlines cover whole pixels and nothing else, at every level: a vertical line,
// a closed rectangle with mitred corners, a dashed one whose dashes turn its corners, and the
// same rectangle under a quarter turn.
TEST(SceneRender, PixelAlignedStrokesCoverWholePixels) {
  struct Case {
    const char* scene;
    bool (*covered)(uint32_t x, uint32_t y);
  } cases[] = {
      {"size 30 30\nstroke width=1 : M 10.5 3 L 10.5 25\n",
       [](uint32_t x, uint32_t y) { return x == 10 && y >= 3 && y < 25; }},
      {"size 30 30\nstroke width=2 join=miter : M 4 4 L 20 4 L 20 12 L 4 12 Z\n",
       [](uint32_t x, uint32_t y) { return in_ring(x, y, 3, 3, 21, 13); }},
      {"size 30 30\nstroke width=2 join=miter dash=6,2 dash_offset=3 : M 4 4 L 20 4 L 20 12 L 4 12 "
       "Z\n",
       [](uint32_t x, uint32_t y) {
         // Clockwise from (4, 4), on where (s + 3) mod 8 < 6 for the arc length s: dashes pass
         // the corners at s = 16, 24 and 40 (mitred: the whole corner square), while the path's
         // start at (4, 4) has a dash ending and one starting there, butt-ended.
         if (!in_ring(x, y, 3, 3, 21, 13)) return false;
         bool left = x < 5, right = x >= 19, top = y < 5, bottom = y >= 11;
         if ((left || right) && (top || bottom)) return !(x == 3 && y == 3);
         double cx = x + 0.5, cy = y + 0.5, s;
         if (top)
           s = cx - 4;
         else if (right)
           s = 16 + (cy - 4);
         else if (bottom)
           s = 24 + (20 - cx);
         else
           s = 40 + (12 - cy);
         return std::fmod(s + 3, 8.0) < 6.0;
       }},
      {"size 30 30\ntransform 0 1 -1 0 30 0\nstroke width=2 join=miter : M 4 4 L 20 4 L 20 12 L 4 "
       "12 Z\n",
       [](uint32_t x, uint32_t y) {
         // (x, y) maps to (30 - y, x): the ring lands on columns 17..27 and rows 3..21.
         return in_ring(x, y, 17, 3, 27, 21);
       }},
  };
  for (const Case& c : cases) {
    for (SimdLevel l : runnable_levels()) {
      Pixmap pm = render(c.scene, l);
      int errors = 0;
      for (uint32_t y = 0; y < 30 && errors < 4; y++) {
        for (uint32_t x = 0; x < 30 && errors < 4; x++) {
          uint8_t want = c.covered(x, y) ? 255 : 0;
          if (pm.at(x, y).a != want) {
            ADD_FAILURE() << c.scene << "level " << int(l) << " pixel " << x << "," << y << ": "
                          << int(pm.at(x, y).a);
            errors++;
          }
        }
      }
    }
  }
}

TEST(SceneRender, StrokeJoinsCapsAndDashes) {
  // A square-capped dash reaches half the width beyond its end; a butt one does not.
  Pixmap butt = render("size 40 20\nstroke width=4 cap=butt : M 10 10 L 20 10\n");
  Pixmap square = render("size 40 20\nstroke width=4 cap=square : M 10 10 L 20 10\n");
  EXPECT_EQ(butt.at(21, 10).a, 0);
  EXPECT_EQ(square.at(21, 10).a, 255);
  EXPECT_EQ(square.at(7, 10).a, 0);
  Pixmap dash = render("size 40 20\nstroke width=2 dash=4,4 : M 0 10 L 40 10\n");
  EXPECT_EQ(dash.at(1, 10).a, 255);
  EXPECT_EQ(dash.at(5, 10).a, 0);
  EXPECT_EQ(dash.at(9, 10).a, 255);
  // A sharp miter is cut to a bevel by the limit; a round join reaches the corner's arc.
  Pixmap miter =
      render("size 60 60\nstroke width=6 join=miter miter=10 : M 10 50 L 30 10 L 50 50\n");
  Pixmap bevel =
      render("size 60 60\nstroke width=6 join=miter miter=1 : M 10 50 L 30 10 L 50 50\n");
  EXPECT_GT(miter.at(30, 5).a, 200);
  EXPECT_EQ(bevel.at(30, 5).a, 0);
}

TEST(SceneRender, FineDashesFromFarOffTheTargetStillShow) {
  // Only the dashes that can show count towards the cap on dash ends: the line from far left
  // draws its visible part as the same line drawn from the right does, about half covered.
  Pixmap from_left = render("size 256 20\nstroke width=2 dash=0.01,0.01 : M -3000 10 L 256 10\n");
  Pixmap from_right = render("size 256 20\nstroke width=2 dash=0.01,0.01 : M 256 10 L -3000 10\n");
  for (int x : {0, 1, 100, 254, 255}) {
    EXPECT_NEAR(from_left.at(x, 9).a, 128, 3) << x;
    EXPECT_NEAR(from_left.at(x, 9).a, from_right.at(x, 9).a, 2) << x;
    EXPECT_NEAR(from_left.at(x, 10).a, from_right.at(x, 10).a, 2) << x;
    EXPECT_EQ(from_left.at(x, 12).a, 0) << x;
  }
  // A dash pattern that still reaches the cap inside the target strokes the rest solid.
  Pixmap tail = render("size 2048 4\nstroke width=2 dash=0.001,0.001 : M 0 2 L 2048 2\n");
  EXPECT_NEAR(tail.at(10, 1).a, 128, 3);
  EXPECT_EQ(tail.at(2000, 1).a, 255);
}

TEST(SceneRender, ClipsAndLayers) {
  Pixmap pm = render(
      "size 32 32\n"
      "paint 1 1 1\nrect 0 0 32 32\n"
      "clip M 0 0 L 16 0 L 16 32 L 0 32 Z\n"
      "paint 1 0 0\nrect 0 0 32 32\n"
      "pop_clip\n"
      "layer opacity=0.5\n"
      "paint 0 0 1\nrect 0 16 32 32\n"
      "pop_layer\n");
  EXPECT_EQ(pm.at(4, 4), (PremulRgba8{255, 0, 0, 255}));
  EXPECT_EQ(pm.at(20, 4), (PremulRgba8{255, 255, 255, 255}));
  EXPECT_EQ(pm.at(20, 20), (PremulRgba8{127, 127, 255, 255}));
  EXPECT_EQ(pm.at(4, 20), (PremulRgba8{127, 0, 128, 255}));
  // A clipped layer: only the clip's inside receives the layer.
  Pixmap cl = render(
      "size 32 32\n"
      "layer clip=M 8 8 L 24 8 L 24 24 L 8 24 Z\n"
      "paint 0 1 0\nrect 0 0 32 32\n"
      "pop_layer\n");
  EXPECT_EQ(cl.at(16, 16), (PremulRgba8{0, 255, 0, 255}));
  EXPECT_EQ(cl.at(4, 16).a, 0);
  EXPECT_EQ(cl.at(300 % 32, 2).a, 0);
}

TEST(SceneRender, DestInLayerKeepsBackdropUnderItsContent) {
  auto r = parse_scene("size 64 8\npaint 1 0 0\nrect 0 0 64 8\n", "");
  ASSERT_TRUE(r.scene);
  RenderContext ctx(64, 8, settings_for_level(SimdLevel::Fallback));
  replay(*r.scene, ctx);
  ctx.push_dest_in_layer();
  ctx.fill_rect(0, 0, 32, 8);
  ctx.pop_layer();
  Pixmap pm = canvas_pixmap_new(64, 8);
  ASSERT_FALSE(ctx.render_to_buffer(pm.bytes(), pm.data.size() * 4, 64, 8));
  EXPECT_EQ(pm.at(10, 3), (PremulRgba8{255, 0, 0, 255}));
  EXPECT_EQ(pm.at(40, 3), (PremulRgba8{0, 0, 0, 0}));
}

// Scenes of every kind: levels agree within one per channel, and exactly on integer paths.
TEST(SceneRender, LevelsAgree) {
  struct Case {
    const char* name;
    const char* text;
    bool exact;
  } cases[] = {
      {"rects",
       "size 300 20\npaint 1 0 0 0.5\nrect 0.5 1.25 290.75 17.5\npaint 0 0 1\nrect 3 3 9 9\n",
       true},
      {"polygon evenodd",
       "size 64 64\nfill_rule evenodd\npaint 0.2 0.6 0.9\nfill M 5 5 L 60 10 L 10 60 L 50 50 L 32 "
       "2 Z\n",
       false},
      {"curves and stroke",
       "size 64 64\npaint 0 0.5 0\nfill M 4 60 C 4 0 60 0 60 60 Z\npaint 0 0 0 0.7\n"
       "stroke width=2.5 join=round cap=round : M 5 5 Q 60 30 5 58\n",
       false},
      {"linear gradient",
       "size 256 8\ngradient linear 0 0 256 0 spread=reflect stops 0:#ff0000 0.5:#00ff0080 "
       "1:#0000ff\n"
       "rect 0 0 256 8\n",
       false},
      {"radial gradient",
       "size 64 64\ngradient radial 20 20 2 32 32 30 spread=repeat stops 0:#ffffff 1:#000000\nrect "
       "0 0 64 64\n",
       false},
      {"sweep gradient",
       "size 64 64\ngradient sweep 32 32 0 6.2831853 stops 0:#ff0000 1:#0000ff\nrect 0 0 64 64\n",
       false},
      {"blend modes",
       "size 64 16\npaint 0.9 0.5 0.1\nrect 0 0 64 16\nblend Multiply SrcOver\npaint 0.2 0.4 0.8 "
       "0.6\n"
       "fill M 3 3 L 60 5 L 30 14 Z\nblend Hue SrcAtop\npaint 0 1 0\nrect 0 0 32 16\n",
       false},
      {"blurred rects",
       "size 300 40\npaint #ffffff\nrect 0 0 300 40\nblurred_rect 10 6 120 30 8 4 #10204080\n"
       "transform 0.9 0.3 -0.3 0.9 150 -20\nblurred_rect 20 10 140 40 0 6\n",
       false},
  };
  for (const Case& c : cases) {
    Pixmap base = render(c.text, SimdLevel::Fallback);
    for (SimdLevel l : runnable_levels()) {
      Pixmap pm = render(c.text, l);
      ASSERT_EQ(pm.data.size(), base.data.size());
      int worst = 0;
      for (size_t i = 0; i < pm.data.size(); i++) {
        const uint8_t* a = reinterpret_cast<const uint8_t*>(&pm.data[i]);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&base.data[i]);
        for (int k = 0; k < 4; k++) worst = std::max(worst, std::abs(int(a[k]) - int(b[k])));
      }
      EXPECT_LE(worst, c.exact ? 0 : 1) << c.name << " at " << simd_level_name(l);
    }
  }
}

// A 2 x 2 PPM written for the test.
// Named by the process too: runs of the same test in other build folders share the temp folder.
std::string write_ppm(const char* name) {
  std::string path = testing::TempDir() + std::to_string(getpid()) + "_" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fprintf(f, "P6\n# two by two\n2 2\n255\n");
  const unsigned char px[12] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
  std::fwrite(px, 1, 12, f);
  std::fclose(f);
  return path;
}

TEST(SceneRender, ImagePaintsFromPpm) {
  std::string ppm = write_ppm("scene_image.ppm");
  // Scaled by 4 with nearest sampling: each image pixel is a 4 x 4 block.
  Pixmap pm = render("size 8 8\npaint_transform 4 0 0 4 0 0\nimage " + ppm +
                     " quality=nearest\nrect 0 0 8 8\n");
  EXPECT_EQ(pm.at(1, 1), (PremulRgba8{255, 0, 0, 255}));
  EXPECT_EQ(pm.at(6, 1), (PremulRgba8{0, 255, 0, 255}));
  EXPECT_EQ(pm.at(1, 6), (PremulRgba8{0, 0, 255, 255}));
  EXPECT_EQ(pm.at(6, 6), (PremulRgba8{255, 255, 255, 255}));
  // Repeat tiles the image beyond its size.
  Pixmap rep = render("size 8 8\nimage " + ppm + " quality=nearest extend=repeat\nrect 0 0 8 8\n");
  EXPECT_EQ(rep.at(2, 0), rep.at(0, 0));
  EXPECT_EQ(rep.at(3, 3), (PremulRgba8{255, 255, 255, 255}));
  for (SimdLevel l : runnable_levels()) {
    Pixmap b = render("size 16 16\npaint_transform 3.3 0.4 -0.4 3.3 1 2\nimage " + ppm +
                          " quality=bicubic extend=reflect\nrect 0 0 16 16\n",
                      l);
    for (auto p : b.data) EXPECT_TRUE(p.r <= p.a && p.g <= p.a && p.b <= p.a);
  }
  auto bad = parse_scene("size 4 4\nimage " + testing::TempDir() + "missing.ppm\n", "");
  EXPECT_FALSE(bad.scene);
  auto twice = parse_scene("size 4 4\nimage_id 7 " + ppm + "\nimage_id 7 " + ppm + "\n", "");
  EXPECT_EQ(twice.error, "line 3: image 7 is registered twice");
}

TEST(SceneRender, ImagesByIdAndTints) {
  std::string ppm = write_ppm("scene_tint.ppm");
  const std::string head = "size 8 8\nimage_id 5 " + ppm + "\npaint_transform 4 0 0 4 0 0\n";
  for (SimdLevel l : runnable_levels()) {
    Pixmap pm = render(head +
                           "image id=5 quality=nearest tint=#ff8000 tint_mode=modulate\n"
                           "rect 0 0 8 8\n",
                       l);
    EXPECT_EQ(pm.at(1, 1), (PremulRgba8{255, 0, 0, 255}));
    EXPECT_EQ(pm.at(6, 1), (PremulRgba8{0, 128, 0, 255}));
    EXPECT_EQ(pm.at(6, 6), (PremulRgba8{255, 128, 0, 255}));
    Pixmap mask = render(head + "image id=5 quality=nearest tint=#0000ff80\nrect 0 0 8 8\n", l);
    for (auto p : mask.data) EXPECT_EQ(p, (PremulRgba8{0, 0, 128, 128}));
    // Inside a filtered layer the id is looked up the same way.
    Pixmap moved = render(head +
                              "filter offset 4 0\nimage id=5 quality=nearest\nrect 0 0 8 8\n"
                              "pop_layer\n",
                          l);
    EXPECT_EQ(moved.at(5, 1), (PremulRgba8{255, 0, 0, 255}));
    EXPECT_EQ(moved.at(1, 1).a, 0);
  }
  // An id the scene never registered ends the render with the reason.
  auto r = parse_scene(head + "image id=6\nrect 0 0 8 8\n", "");
  ASSERT_TRUE(r.scene) << r.error;
  Pixmap out;
  auto e = render_scene(*r.scene, SimdLevel::Fallback, out);
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("Image 6 is not registered"), std::string::npos) << *e;
  EXPECT_FALSE(parse_scene(head + "image_id 5 " + ppm + "\n", "").scene);
}

TEST(SceneRender, BlurredRectKeepsThePaint) {
  // Placed in user space whatever the paint transform.
  Pixmap pm = render(
      "size 64 16\npaint_transform 4 0 0 4 9 9\npaint #00ff00\nblurred_rect 4 4 20 12 2 1 #ff0000\n"
      "rect 40 0 64 16\n");
  EXPECT_EQ(pm.at(50, 8), (PremulRgba8{0, 255, 0, 255}));
  EXPECT_EQ(pm.at(12, 8), (PremulRgba8{255, 0, 0, 255}));
  EXPECT_EQ(pm.at(30, 8).a, 0);
  // Half a pixel either side of the edge the blur of σ = 1 gives 31 % and 69 %.
  EXPECT_NEAR(pm.at(3, 8).a, 79, 2);
  EXPECT_NEAR(pm.at(4, 8).a, 176, 2);
}

TEST(SceneRender, FilterLayers) {
  // A uniform layer stays uniform under a blur with a duplicating edge.
  Pixmap blur = render(
      "size 256 8\nfilter blur 3 edge=duplicate\npaint 0.2 0.4 0.6\nrect 0 0 256 8\npop_layer\n");
  for (auto p : blur.data) EXPECT_EQ(p, blur.data[0]);
  EXPECT_EQ(blur.data[0].a, 255);
  // Nested filters: the inner offset runs before the outer flood sees the layer.
  Pixmap nested = render(
      "size 300 8\npaint 1 0 0\nrect 260 0 300 8\n"
      "filter offset 8 0\nfilter offset 4 0\npaint 0 0 1\nrect 10 0 14 8\npop_layer\npop_layer\n");
  EXPECT_EQ(nested.at(23, 2), (PremulRgba8{0, 0, 255, 255}));
  EXPECT_EQ(nested.at(11, 2).a, 0);
  EXPECT_EQ(nested.at(280, 2), (PremulRgba8{255, 0, 0, 255}));  // root content present
  Pixmap shadow =
      render("size 64 8\nfilter shadow 4 0 0 #000000\npaint 1 1 1\nrect 8 0 12 8\npop_layer\n");
  EXPECT_EQ(shadow.at(9, 2), (PremulRgba8{255, 255, 255, 255}));
  EXPECT_EQ(shadow.at(14, 2), (PremulRgba8{0, 0, 0, 255}));
}

TEST(SceneRender, InfiniteBlurDeviationsDrawTheLayerUnfiltered) {
  for (const char* f : {"blur inf", "shadow 2 0 inf #000000", "blur 1e30"}) {
    Pixmap pm = render(std::string("size 16 4\nfilter ") + f +
                       " edge=duplicate\npaint 1 0 0\nrect 0 0 8 4\npop_layer\n");
    ASSERT_EQ(pm.data.size(), 16u * 4) << f;
    if (std::string(f) == "blur 1e30") {
      for (auto p : pm.data) EXPECT_EQ(p, pm.data[0]) << f;  // averaged over the layer
    } else {
      EXPECT_EQ(pm.at(2, 1), (PremulRgba8{255, 0, 0, 255})) << f;
      EXPECT_EQ(pm.at(9, 1).a, 0) << f;
    }
  }
}

TEST(SceneRender, FilterOpsReachEveryPrimitive) {
  // A filtered layer takes layer options after its filter: here a clip.
  Pixmap clipped = render(
      "size 64 4\nfilter flood #00ff00 clip=M 0 0 L 10 0 L 10 4 L 0 4 Z\n"
      "paint 0 0 1\nrect 2 0 4 4\npop_layer\n");
  EXPECT_EQ(clipped.at(8, 1), (PremulRgba8{0, 255, 0, 255}));
  EXPECT_EQ(clipped.at(12, 1).a, 0);
  // The effect wraps each later fill in a filter layer of its own, until `effect none`.
  Pixmap fx = render(
      "size 64 8\neffect offset 3 0 expand=0,0,4,0\npaint 1 0 0\nrect 0 0 2 4\n"
      "effect none\nrect 0 4 2 8\n");
  EXPECT_EQ(fx.at(0, 1).a, 0);
  EXPECT_EQ(fx.at(3, 1), (PremulRgba8{255, 0, 0, 255}));
  EXPECT_EQ(fx.at(0, 5), (PremulRgba8{255, 0, 0, 255}));
  // The primitives the back end does not apply draw their layer unfiltered, with a warning.
  auto r = parse_scene(
      "size 8 8\nfilter turbulence\nrect 0 0 4 4\npop_layer\n"
      "filter colormatrix\nrect 4 4 8 8\npop_layer\n",
      "");
  ASSERT_TRUE(r.scene) << r.error;
  EXPECT_EQ(scene_filter_warnings(*r.scene),
            std::vector<std::string>{"unsupported filter primitive (drawn unfiltered)"});
  Pixmap un;
  ASSERT_FALSE(render_scene(*r.scene, SimdLevel::Fallback, un));
  EXPECT_EQ(un.at(1, 1), (PremulRgba8{0, 0, 0, 255}));
  EXPECT_EQ(un.at(6, 6), (PremulRgba8{0, 0, 0, 255}));
  for (const char* name :
       {"composite", "blend", "morphology", "convolvematrix", "displacementmap",
        "componenttransfer", "image", "tile", "diffuselighting", "specularlighting"}) {
    auto p = parse_scene(std::string("size 4 4\nfilter ") + name + "\npop_layer\n", "");
    ASSERT_TRUE(p.scene) << name << ": " << p.error;
    EXPECT_EQ(scene_filter_warnings(*p.scene).size(), 1u) << name;
  }
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"size 4 4\nfilter sparkle\n", "line 2: unknown filter: sparkle"},
      {"size 4 4\nfilter shadow 1 2\n", "line 2: filter has too few arguments"},
      {"size 4 4\nfilter blur 2 edge=smear\n", "line 2: unknown edge mode: smear"},
      {"size 4 4\neffect blur 2 opacity=0.5\n", "line 2: unknown filter option: opacity=0.5"},
      {"size 4 4\nfilter blur 2 bogus=1\n", "line 2: unknown layer option: bogus=1"},
  };
  for (const Bad& b : bad) EXPECT_EQ(parse_scene(b.text, "").error, b.error) << b.text;
}

TEST(SceneRender, RandomLayerStacksStayBalanced) {
  // Filtered, clipped and plain layers nested at random, with fills around them: every tile's
  // buffers must open and close in pairs, so no render ends with an error.
  std::mt19937 rng(11);
  auto rnd = [&](int n) { return int(rng() % unsigned(n)); };
  const char* filters[] = {"flood #00ff0080",          "blur 2 edge=wrap", "blur 5 edge=mirror",
                           "shadow 3 2 1.5 #ff000080", "offset 7 -3",      "turbulence"};
  for (int it = 0; it < 250; it++) {
    const int W = 1 + rnd(700), H = 1 + rnd(40);
    std::string s = "size " + std::to_string(W) + " " + std::to_string(H) + "\n";
    auto tri = [&](int x, int y) {
      return " clip=M " + std::to_string(x) + " " + std::to_string(y) + " L " +
             std::to_string(x + 100 + rnd(100)) + " 0 L " + std::to_string(x + rnd(60)) + " " +
             std::to_string(H) + " Z";
    };
    int depth = 0;
    for (int k = 0; k < 14; k++) {
      const int op = rnd(9);
      if (op <= 3) {
        const int x = rnd(W + 20) - 10, y = rnd(H + 8) - 4;
        s += "paint " + std::to_string(rnd(2)) + " 0 1 0." + std::to_string(3 + rnd(7)) +
             "\nrect " + std::to_string(x) + " " + std::to_string(y) + " " +
             std::to_string(x + rnd(300)) + " " + std::to_string(y + rnd(20)) + "\n";
      } else if (op <= 5 && depth < 4) {
        s += std::string("filter ") + filters[rnd(6)];
        if (rnd(3) == 0) s += " expand=-20,-10,20,10";
        if (rnd(3) == 0) s += " opacity=0.5";
        if (rnd(3) == 0) s += tri(rnd(W), 0);
        s += "\n";
        depth++;
      } else if (op == 6 && depth < 4) {
        s +=
            rnd(2) ? "layer opacity=0.7" + tri(rnd(W), 1) + "\n" : "layer blend=Multiply:SrcOver\n";
        depth++;
      } else if (op == 7 && depth > 0) {
        s += "pop_layer\n";
        depth--;
      } else if (op == 8) {
        s += rnd(2) ? "effect blur 1\n" : "effect none\n";
      }
    }
    while (depth-- > 0) s += "pop_layer\n";
    auto r = parse_scene(s, "");
    ASSERT_TRUE(r.scene) << r.error << "\n" << s;
    for (SimdLevel l : runnable_levels()) {
      Pixmap pm;
      auto e = render_scene(*r.scene, l, pm);
      ASSERT_FALSE(e) << *e << " at " << simd_level_name(l) << "\n" << s;
    }
  }
}

// Rendering the whole target and rendering it as a region over transparent pixels give the
// same bytes: the two drivers share no more than the kernels.
void expect_whole_matches_region(const char* text) {
  auto r = parse_scene(text, "");
  ASSERT_TRUE(r.scene) << r.error;
  for (SimdLevel l : runnable_levels()) {
    RenderContext ctx(r.scene->width, r.scene->height, settings_for_level(l));
    replay(*r.scene, ctx);
    Pixmap whole = canvas_pixmap_new(ctx.width(), ctx.height());
    Pixmap region = canvas_pixmap_new(ctx.width(), ctx.height());
    const size_t len = whole.data.size() * 4;
    auto e = ctx.render_to_buffer(whole.bytes(), len, ctx.width(), ctx.height());
    ASSERT_FALSE(e) << *e;
    e = ctx.dispatcher().rasterize_region(region.bytes(), len, ctx.width(), ctx.height(), 0, 0,
                                          ctx.width(), ctx.height(), ctx.encoded_paints());
    ASSERT_FALSE(e) << *e;
    EXPECT_EQ(whole.data, region.data) << simd_level_name(l) << "\n" << text;
  }
}

// Rendering the whole target may keep columns of one colour unwritten until it packs them;
// drawing the same recording over a transparent buffer paints every column. Both must give the
// same bytes, for solid fills of every kind over such columns.
TEST(SceneRender, WholeTargetMatchesRegionRenderOverTransparent) {
  const char* scenes[] = {
      "size 300 37\npaint 0.8 0.2 0.1 0.8\nrect 0 0 300 37\npaint 0.1 0.9 0.3 0.5\n"
      "rect 4 4 260 20\npaint 0 0 1\nrect 0.3 9.7 299.6 30.4\npaint 1 1 1 0.25\nrect 8 0 12 37\n",
      "size 300 37\npaint 0 0 0\nrect 0 0 300 37\nblend Multiply SrcOver\npaint 0.9 0.5 0.2 0.7\n"
      "rect 0 0 256 37\nblend Screen Xor\npaint 0.2 0.4 0.6 0.6\nrect 16 8 300 28\n"
      "blend Normal DestIn\npaint 0 0 0 0.5\nrect 0 12 200 16\nblend Normal Clear\nrect 40 0 48 "
      "37\n",
      "size 280 24\npaint 0.3 0.6 0.9 0.9\nfill_rule evenodd\n"
      "fill M 2 2 L 270 5 L 20 22 L 140 1 L 260 23 Z\nfill_rule nonzero\npaint 1 0 0 0.4\n"
      "fill M 0 0 L 280 0 L 280 24 L 0 24 Z M 10 10 L 100 12 L 12 20 Z\n",
      "size 300 16\npaint 0.5 0.5 0.5 0.5\nrect 0 0 300 16\nlayer opacity=0.5\npaint 0 1 0 0.7\n"
      "rect 0 0 300 16\npop_layer\nclip M 10 2 L 290 2 L 290 14 L 10 14 Z\npaint 0 0 1 0.6\n"
      "rect 0 0 300 16\npop_clip\ngradient linear 0 0 300 0 stops 0:#ff000080 1:#0000ff\n"
      "rect 100 4 300 12\npaint 1 1 0 0.3\nrect 0 0 300 16\nthreshold 128\nrect 3 3 297 13.5\n",
      "size 300 12\npaint 0.2 0.3 0.4\nrect 0 0 300 12\npaint 0.9 0.1 0.1 0.5\n"
      "rect 40.5 0 120 12\npaint 0.1 0.8 0.2 0.3\nrect 8 0 292 12\npaint 1 1 1 0.6\n"
      "rect 100 0 104.5 12\nrect 20 0 30 12\nblend Multiply SrcOver\npaint 0.5 0.9 0.7 0.8\n"
      "rect 0 0 300 12\nblend Normal SrcOver\npaint 0 0 0 0.4\nrect 250.25 0 251 12\n"
      "rect 0 0 64 12\nrect 180 0 300 12\n",
  };
  for (const char* text : scenes) expect_whole_matches_region(text);
}

// Tiles whose commands are one draw's disjoint spans, over transparent and over a background
// colour, with every kind of paint and blend and targets that end inside a tile.
TEST(SceneRender, SingleDrawTilesMatchRegionRender) {
  // An opaque path beyond the target's edges leaves the wide tiles right of the first with its
  // colour as background and no commands.
  const std::string ground = "paint 0.2 0.3 0.4\nfill M -10 -10 L 600 -10 L 600 30 L -10 30 Z\n";
  // The same, over the top two bands only: one draw's spans then meet both backgrounds.
  const std::string top_ground = "paint 0.2 0.3 0.4\nfill M -10 -10 L 600 -10 L 600 8 L -10 8 Z\n";
  const std::string star = "fill M 3 1 L 555 4 L 300 17.5 L 20 9 L 530 12 Z\n";
  const std::string draws[] = {
      "paint 0.9 0.5 0.2 0.7\n" + star,
      "paint 0.9 0.5 0.2\n" + star,
      "blend Multiply SrcOver\npaint 0.9 0.5 0.2 0.7\n" + star,
      "blend Normal Xor\npaint 0 0.5 0.2 0.6\nrect 5.5 2.25 550.5 11\n",
      "blend Normal Clear\nrect 5.5 2.25 550.5 11\n",
      "gradient linear 0 0 560 0 stops 0:#ff0000 1:#0000ff\n" + star,
      "gradient radial 300 6 0 300 6 200 stops 0:#ff000080 1:#0000ff\nrect 0 0 560 18\n",
      "paint 0 0 0 1\nstroke width=1.5 join=round : M 2 2 L 550 7 L 10 8\n",
  };
  for (const std::string& d : draws) {
    for (const char* size : {"size 559 18\n", "size 562 15\n"}) {
      expect_whole_matches_region((size + d).c_str());
      expect_whole_matches_region((size + ground + d).c_str());
      expect_whole_matches_region((size + top_ground + d).c_str());
    }
  }
}

}  // namespace
}  // namespace folaria::raster::scene

namespace folaria::raster::scene {
namespace {

// Star polygons winding three times round the centre, as the benchmark draws them.
std::string star(int n, int size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> rad(0.2, 0.5);
  std::string s = "fill ";
  char buf[64];
  for (int i = 0; i < n; i++) {
    const double a = 2 * M_PI * i / n * 3, r = rad(rng) * size;
    std::snprintf(buf, sizeof buf, "%s %.4f %.4f ", i ? "L" : "M", size / 2.0 + r * std::cos(a),
                  size / 2.0 + r * std::sin(a));
    s += buf;
  }
  return s + "Z\n";
}

uint64_t fnv1a(const Pixmap& pm, uint64_t h) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(pm.data.data());
  for (size_t i = 0; i < pm.data.size() * 4; i++) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// The whole pipeline's output bytes over a fixed set of scenes, per level: fills, strokes,
// gradients, images, clips, layers and blends at sizes around the tile and wide-tile edges.
// Speed work anywhere in the pipeline must leave every byte as it was.
uint64_t scene_set_digest(SimdLevel level, const std::string& ppm) {
  std::vector<std::string> scenes;
  for (int size : {7, 16, 61, 64, 130, 256, 300}) {
    const std::string head = "size " + std::to_string(size) + " " + std::to_string(size) + "\n";
    for (int n : {10, 20, 40}) {
      scenes.push_back(head + "paint 0.1 0.3 0.9 0.9\n" + star(n, size, uint32_t(n)));
      scenes.push_back(head + "fill_rule evenodd\npaint 0.7 0.3 0.1\n" +
                       star(n, size, uint32_t(n + 1)));
    }
    const double s = size, h = s / 2;
    char buf[512];
    std::snprintf(
        buf, sizeof buf,
        "paint 0.8 0.2 0.1 0.8\nrect 0.3 0.7 %.2f %.2f\ntransform 0.955 0.296 -0.296 0.955 "
        "%.2f %.2f\npaint 0 0.5 0.2 0.6\nrect %.2f %.2f %.2f %.2f\n",
        s - 0.4, s - 0.6, h, h, -s * 0.35, -s * 0.35, s * 0.35, s * 0.35);
    scenes.push_back(head + buf);
    std::snprintf(
        buf, sizeof buf,
        "paint 0 0 0 1\nstroke width=%.3f join=round : M %.2f %.2f C %.2f 0 %.2f %.2f %.2f "
        "%.2f L %.2f %.2f\npaint 0.9 0.1 0.1 0.7\nstroke width=%.3f cap=square dash=5,3 : "
        "M 1 1 L %.2f %.2f\n",
        std::max(1.0, s / 32), s * 0.1, s * 0.9, s * 0.2, s * 0.8, s, s * 0.9, s * 0.1, s * 0.1, h,
        std::max(1.0, s / 50), s - 2, s * 0.6);
    scenes.push_back(head + buf);
    std::snprintf(buf, sizeof buf,
                  "gradient linear 0 0 %.1f %.1f stops 0:#ff0000 0.5:#00ff0080 1:#0000ff\nrect 0 0 "
                  "%.1f %.1f\ngradient radial %.1f %.1f 0 %.1f %.1f %.1f spread=reflect stops "
                  "0:#ffffff80 1:#000080\nfill M 0 0 L %.1f 3 L 4 %.1f Z\n",
                  s, s, s, s, h, h, h, h, h, s, s);
    scenes.push_back(head + buf);
    std::snprintf(
        buf, sizeof buf,
        "paint 0.5 0.5 0.5 0.5\nrect 0 0 %.1f %.1f\nclip M 2 2 L %.1f 3 L 5 %.1f Z\n"
        "layer opacity=0.6 blend=Multiply:SrcOver\npaint 0 1 0 0.7\nrect 1 1 %.1f %.1f\n"
        "paint_transform %.4f 0.1 -0.1 %.4f 2 1\nimage %s quality=bilinear\nrect %.1f 0 %.1f "
        "%.1f\npop_layer\npop_clip\nblend Screen Xor\npaint 0.2 0.4 0.6 0.6\nrect 0 %.1f %.1f "
        "%.1f\n",
        s, s, s - 1, s - 2, s - 1, s - 1, s / 7, s / 7, ppm.c_str(), h, s, s, h, s, s);
    scenes.push_back(head + buf);
  }
  uint64_t h = 0xcbf29ce484222325ull;
  for (const std::string& text : scenes) {
    auto r = parse_scene(text, "");
    EXPECT_TRUE(r.scene) << r.error << "\n" << text;
    if (!r.scene) continue;
    Pixmap pm;
    auto e = render_scene(*r.scene, level, pm);
    EXPECT_FALSE(e) << *e;
    h = fnv1a(pm, h);
    // The same context reset and drawn again gives the same bytes.
    RenderContext ctx(r.scene->width, r.scene->height, settings_for_level(level));
    Pixmap again = canvas_pixmap_new(ctx.width(), ctx.height());
    for (int k = 0; k < 2; k++) {
      ctx.reset();
      replay(*r.scene, ctx);
      e = ctx.render_to_buffer(again.bytes(), again.data.size() * 4, ctx.width(), ctx.height());
      EXPECT_FALSE(e) << *e;
    }
    EXPECT_EQ(again.data, pm.data) << simd_level_name(level) << "\n" << text;
  }
  return h;
}

// A context made from storage another context left (of another size, level and picture, or
// one left with layers and clips open) draws what a context of new storage draws.
TEST(SceneRender, KeptStorageDrawsLikeNewStorage) {
  const std::string ppm = write_ppm("kept_image.ppm");
  const std::vector<std::string> scenes = {
      "size 300 40\npaint 1 1 1\nrect 0 0 300 40\nclip M 2 2 L 290 3 L 5 38 Z\n"
      "layer opacity=0.6 blend=Multiply:SrcOver\npaint 0 1 0 0.7\nrect 1 1 280 30\npop_layer\n"
      "pop_clip\nfilter blur 2 edge=none\npaint 0.2 0.4 0.6\nrect 20 5 200 30\npop_layer\n",
      "size 97 61\ngradient linear 0 0 97 61 stops 0:#ff0000 1:#0000ff\nrect 0 0 97 61\n"
      "paint_transform 9 0 0 9 3 2\nimage " +
          ppm +
          " quality=bilinear\nrect 3 2 40 30\n"
          "paint 0 0 0 1\nstroke width=3 dash=5,3 : M 1 1 L 90 50\n",
      "size 640 300\npaint 0.1 0.3 0.9 0.9\nfill M 0 0 L 640 150 L 0 300 Z\n"
      "layer clip=M 8 8 L 600 8 L 600 280 Z\npaint 0 1 0 0.5\nrect 0 0 640 300\npop_layer\n"
      "blend Screen Xor\npaint 0.2 0.4 0.6 0.6\nrect 0 100 640 200\n",
      "size 8 8\npaint 1 0 0 0.5\nrect 1 1 7 7\n",
  };
  std::vector<Scene> parsed;
  for (const std::string& t : scenes) {
    auto r = parse_scene(t, "");
    ASSERT_TRUE(r.scene) << r.error;
    parsed.push_back(std::move(*r.scene));
  }
  // Scene a, or past the last one a picture left with a layer and a clip open (its render
  // fails, and its storage is kept all the same).
  auto leave = [&](size_t a, SimdLevel l) {
    if (a < parsed.size()) {
      Pixmap pm;
      EXPECT_FALSE(render_scene(parsed[a], l, pm));
      return;
    }
    RenderContext ctx(97, 61, settings_for_level(l));
    replay(parsed[1], ctx);
    ctx.push_layer(std::nullopt, 0.5f, nullptr);
    Path clip;
    clip.move_to({0, 0});
    clip.line_to({97, 0});
    clip.line_to({0, 61});
    clip.close();
    ctx.push_clip(clip);
    ctx.fill_rect(0, 0, 97, 61);
    Pixmap pm = canvas_pixmap_new(97, 61);
    EXPECT_TRUE(ctx.render_to_buffer(pm.bytes(), pm.data.size() * 4, 97, 61));
  };
  const std::vector<SimdLevel> levels = runnable_levels();
  const size_t limit = context_storage_limit();
  set_context_storage_limit(0);
  std::vector<std::vector<Pixmap>> want(parsed.size());
  for (size_t b = 0; b < parsed.size(); b++)
    for (SimdLevel l : levels) {
      Pixmap pm;
      EXPECT_FALSE(render_scene(parsed[b], l, pm));
      want[b].push_back(std::move(pm));
    }
  set_context_storage_limit(limit);
  for (size_t a = 0; a <= parsed.size(); a++)
    for (SimdLevel la : levels)
      for (size_t b = 0; b < parsed.size(); b++)
        for (size_t lb = 0; lb < levels.size(); lb++) {
          Pixmap got;
          leave(a, la);
          ASSERT_GT(context_storage_kept(), 0u);
          EXPECT_FALSE(render_scene(parsed[b], levels[lb], got));
          EXPECT_EQ(got.data, want[b][lb].data)
              << "after scene " << a << " at " << simd_level_name(la) << ": scene " << b << " at "
              << simd_level_name(levels[lb]);
        }
}

TEST(SceneRender, SceneSetMatchesRecordedDigest) {
  const std::string ppm = write_ppm("digest_image.ppm");
  for (SimdLevel l : runnable_levels()) {
    const uint64_t d = scene_set_digest(l, ppm);
    // Fused multiply-adds make the AVX2 bytes differ from the two other levels' by at most one.
    const uint64_t want = l == SimdLevel::Avx2 ? 0x5cb318a9442f435eull : 0xb34105b4de5897b9ull;
    EXPECT_EQ(d, want) << simd_level_name(l) << " digest 0x" << std::hex << d;
  }
}

// Curves at their weight: against the scene drawn at 8x with every coverage thresholded at half
// (each subpixel sampled, as an aliased rasteriser does), box-averaged, no more pixels are off by
// more than 16 levels than cairo's count on the same scene (bench/raster --weight: 30, 57, 33,
// 67, 1). Chords left inside their arcs made curves lighter: 455, 488, 348 and 453 here; the
// even-odd stars, their pixels at and beside the crossings given the fold of their mean winding,
// were off in 11.
TEST(SceneRender, CurvesKeepTheirWeightAtEveryLevel) {
  const std::pair<const char*, int> bound[] = {{"filled_cubic", 30},
                                               {"curved_stroke", 57},
                                               {"round_caps", 33},
                                               {"dashes_on_curves", 67},
                                               {"evenodd_star", 1}};
  for (const auto& [name, body] : weight_scenes()) {
    auto it = std::find_if(std::begin(bound), std::end(bound),
                           [&](const auto& b) { return std::string(b.first) == name; });
    if (it == std::end(bound)) continue;
    const Pixmap big =
        render("size 1600 1600\ntransform 8 0 0 8 0 0\nthreshold 128\npaint 0 0 0 1\n" + body);
    ASSERT_EQ(big.width, 1600);
    const std::vector<PremulRgba8> ref = downsample8(big, 200, 200);
    for (SimdLevel l : runnable_levels()) {
      const Pixmap ours = render("size 200 200\npaint 0 0 0 1\n" + body, l);
      EXPECT_LE(off_by_16(ours.data, ref), it->second) << name << " at " << simd_level_name(l);
    }
  }
}

}  // namespace
}  // namespace folaria::raster::scene
