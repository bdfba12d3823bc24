// Shading benchmarks: Coons and tensor patches rasterised into the sparse pixel map (patches/s),
// the bytes the map holds once a mesh covers 512 x 512 and 2048 x 2048 pixels, and the time to
// build the gradient stops of a stitching function of 16 curved pieces.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "pdf/interpret/context.h"
#include "pdf/render/gradient_lut.h"
#include "pdf/render/mesh_raster.h"
#include "pdf/render/shading_encode.h"

namespace {
namespace fi = folaria::interpret;
namespace fr = folaria::render;

// A gently curved patch of side s at (x, y), corners coloured differently.
fi::CoonsPatch coons(double x, double y, double s) {
  fi::CoonsPatch p;
  const double t = s / 3, u = 2 * s / 3, b = s / 10;
  p.points = {fi::Vec2{x, y},     {x - b, y + t},     {x + b, y + u}, {x, y + s},
              {x + t, y + s + b}, {x + u, y + s - b}, {x + s, y + s}, {x + s + b, y + u},
              {x + s - b, y + t}, {x + s, y},         {x + u, y - b}, {x + t, y + b}};
  p.colors = {fi::Components{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}};
  return p;
}

fi::TensorPatch tensor(double x, double y, double s) {
  static constexpr int kK[16] = {0, 0, 0, 0, 1, 2, 3, 3, 3, 3, 2, 1, 1, 1, 2, 2};
  static constexpr int kL[16] = {0, 1, 2, 3, 3, 3, 3, 2, 1, 0, 0, 0, 1, 2, 2, 1};
  fi::TensorPatch p;
  for (int n = 0; n < 16; ++n)
    p.points[n] = {x + kK[n] * s / 3 + (kL[n] == 1 ? s / 12 : 0), y + kL[n] * s / 3};
  p.colors = {fi::Components{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}};
  return p;
}

// An 8 x 8 grid of patches over a side x side square.
template <class Patch, class Make>
std::vector<Patch> grid(double side, Make make) {
  std::vector<Patch> out;
  const double s = side / 8;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) out.push_back(make(i * s, j * s, s));
  return out;
}

void BM_CoonsPatches(benchmark::State& state) {
  fi::PageState page;
  const double side = static_cast<double>(state.range(0));
  const auto patches = grid<fi::CoonsPatch>(side, coons);
  for (auto _ : state) {
    page.shading_budget = fi::kShadingBudget;
    fr::ShadingPixelMap map(fi::Rect{0, 0, side, side});
    fr::mesh_fill_coons_patches(page, map, patches, fi::Affine{});
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(patches.size()));
  state.SetLabel("items = patches");
}
BENCHMARK(BM_CoonsPatches)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_TensorPatches(benchmark::State& state) {
  fi::PageState page;
  const double side = static_cast<double>(state.range(0));
  const auto patches = grid<fi::TensorPatch>(side, tensor);
  for (auto _ : state) {
    page.shading_budget = fi::kShadingBudget;
    fr::ShadingPixelMap map(fi::Rect{0, 0, side, side});
    fr::mesh_fill_tensor_patches(page, map, patches, fi::Affine{});
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(patches.size()));
  state.SetLabel("items = patches");
}
BENCHMARK(BM_TensorPatches)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

// Memory of the map when a mesh covers every pixel of the square (RGB components).
void BM_PixelMapMemory(benchmark::State& state) {
  fi::PageState page;
  const double side = static_cast<double>(state.range(0));
  const auto patches = grid<fi::CoonsPatch>(side * 1.05, coons);
  size_t bytes = 0, pixels = 0;
  for (auto _ : state) {
    page.shading_budget = fi::kShadingBudget;
    fr::ShadingPixelMap map(fi::Rect{0, 0, side, side});
    fr::mesh_fill_coons_patches(page, map, patches, fi::Affine{});
    bytes = map.memory_bytes();
    pixels = map.size();
  }
  state.counters["map_bytes"] = static_cast<double>(bytes);
  state.counters["pixels"] = static_cast<double>(pixels);
  state.counters["bytes_per_pixel"] = pixels ? static_cast<double>(bytes) / pixels : 0;
}
BENCHMARK(BM_PixelMapMemory)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond)->Iterations(3);

// One tensor patch over a side x side square filled into the map, then every pixel of its box
// turned into a colour a row at a time (items = pixels of the box), as a painter reads a mesh
// under an opacity or a transfer. A cairo mesh on a page at 108 dpi is one such patch of about
// 525 pixels.
void BM_OnePatchPainted(benchmark::State& state) {
  fi::PageState page;
  const double side = static_cast<double>(state.range(0));
  const fi::TensorPatch patch = tensor(0, 0, side);
  const auto n = static_cast<uint16_t>(side + 1);
  std::vector<uint16_t> xs(n);
  for (uint16_t i = 0; i < n; ++i) xs[i] = i;
  std::vector<uint8_t> rgb(size_t{n} * 3), has(n);
  fr::EncodedShading e;
  e.color_space = fi::color_space_device_rgb();
  for (auto _ : state) {
    page.shading_budget = fi::kShadingBudget;
    auto map = std::make_shared<fr::ShadingPixelMap>(fi::Rect{0, 0, side + 1, side + 1});
    fr::mesh_fill_tensor_patches(page, *map, std::span<const fi::TensorPatch>(&patch, 1),
                                 fi::Affine{});
    fr::EncodedMesh mesh{std::nullopt, map};
    fr::MeshColours colours(e, mesh);
    for (uint16_t y = 0; y < n; ++y) colours.row_bytes(y, xs, rgb, has);
    benchmark::DoNotOptimize(rgb.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{n} * n);
  state.SetLabel("items = pixels");
}
BENCHMARK(BM_OnePatchPainted)->Arg(525)->Unit(benchmark::kMillisecond);

// The same patch filled straight into the painter's 8-bit pixels, its box found first.
void BM_OnePatchBytes(benchmark::State& state) {
  fi::PageState page;
  const double side = static_cast<double>(state.range(0));
  auto sh = std::make_shared<fi::Shading>();
  sh->kind = std::make_shared<const fi::ShadingKind>(
      fi::ShadingTensorMesh{{tensor(0, 0, side)}, std::nullopt});
  sh->color_space = fi::color_space_device_rgb();
  fi::ShadingPattern pattern;
  pattern.shading = sh;
  const fi::Rect rect{0, 0, side + 1, side + 1};
  int64_t pixels = 0;
  for (auto _ : state) {
    page.shading_budget = fi::kShadingBudget;
    auto box = fr::shading_mesh_bytes_box(pattern, rect);
    if (!box) {
      state.SkipWithError("no box");
      return;
    }
    std::vector<uint8_t> px(size_t{box->w} * box->h * 4);
    benchmark::DoNotOptimize(fr::shading_mesh_bytes_fill(page, pattern, rect, *box, px));
    pixels = int64_t{box->w} * box->h;
  }
  state.SetItemsProcessed(state.iterations() * pixels);
  state.SetLabel("items = pixels");
}
BENCHMARK(BM_OnePatchBytes)->Arg(525)->Unit(benchmark::kMillisecond);

fi::FunctionRef exponential(float c0, float c1, float n) {
  fi::ExponentialFunction e;
  e.domain.push_back(fi::ValuePair{0, 1});
  e.c0 = {c0, 1 - c0, 0.5f};
  e.c1 = {c1, 1 - c1, 0.25f};
  e.n = n;
  return std::make_shared<const fi::PdfFunction>(fi::PdfFunction{std::move(e)});
}

void BM_StitchingLut(benchmark::State& state) {
  constexpr int kPieces = 16;
  fi::StitchingFunction s;
  s.domain.push_back(fi::ValuePair{0, 1});
  s.bounds.push_back(-0.0001f);
  for (int i = 0; i < kPieces; ++i) {
    s.functions.push_back(exponential(i % 2 ? 0.9f : 0.1f, i % 2 ? 0.2f : 0.8f, 0.4f + 0.3f * i));
    s.encode.push_back(fi::ValuePair{0, 1});
    if (i + 1 < kPieces) s.bounds.push_back(static_cast<float>(i + 1) / kPieces);
  }
  s.bounds.push_back(1.0001f);
  fr::EncodedShading e;
  fr::EncodedGradient g;
  g.function.kind = fi::ShadingFunction::Single;
  g.function.single = std::make_shared<const fi::PdfFunction>(fi::PdfFunction{std::move(s)});
  e.kind = std::move(g);
  e.color_space = fi::color_space_device_rgb();
  size_t stops = 0;
  for (auto _ : state) {
    auto lut = fr::gradient_lut_stops(e);
    stops = lut.size();
    benchmark::DoNotOptimize(lut.data());
  }
  state.counters["stops"] = static_cast<double>(stops);
}
BENCHMARK(BM_StitchingLut)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
