// Interpreter colour and function benchmarks: the 8-bit ICC and CMYK paths against the float
// path (Mpixel/s), a sampled function of 3 inputs and 4 outputs and a type 4 program
// (evaluations/s), and the peak resident memory while hostile fixtures are parsed (a stitching
// function over many references to one maximal sample table, five distinct maximal tables,
// streams that inflate to a gigabyte as an ICC profile, an Indexed lookup and a type 4 program).
#include <benchmark/benchmark.h>
#include <lcms2.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pdf/interpret/colour_convert.h"
#include "pdf/interpret/function.h"
#include "pdf/interpret/icc.h"
#include "pdf/syntax/document.h"
#include "testing/pdf/test_pdf_writer.h"

namespace {
using namespace folaria;
namespace fi = folaria::interpret;
using syntax::testing::PdfWriter;

// 1,048,576 pixels per iteration. Reported as items, they make the items per second of the four
// colour cases pixels per second.
constexpr size_t kPixels = 1 << 20;

std::string srgb_profile() {
  cmsHPROFILE p = cmsCreate_sRGBProfile();
  cmsUInt32Number n = 0;
  // With no buffer the call just stores the needed size in n; the second call fills a string of
  // that size.
  cmsSaveProfileToMem(p, nullptr, &n);
  std::string out(n, '\0');
  cmsSaveProfileToMem(p, out.data(), &n);
  cmsCloseProfile(p);
  return out;
}

const fi::IccTransform& rgb_record() {
  // Built on the first call and kept, so the byte and the float case convert through the same
  // transform.
  static const fi::IccTransformRef t = [] {
    const std::string p = srgb_profile();
    return fi::icc_transform_new(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size()), 3);
  }();
  return *t;
}

std::vector<uint8_t> pattern_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  // The cast keeps the low 8 bits. i * 37 alone repeats every 256 bytes; adding i >> 9 shifts the
  // pattern by one every 512, so byte 0 is 0, byte 7 is 259 - 256 = 3 and byte 512 is 1.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 37 + (i >> 9));
  return v;
}

void BM_Icc8Bit(benchmark::State& state) {
  const auto in = pattern_bytes(kPixels * 3);
  std::vector<uint8_t> out(kPixels * 3);
  for (auto _ : state) benchmark::DoNotOptimize(fi::icc_convert_bytes(rgb_record(), in, out));
  state.SetItemsProcessed(state.iterations() * kPixels);
}
BENCHMARK(BM_Icc8Bit)->Unit(benchmark::kMillisecond);

void BM_IccFloat(benchmark::State& state) {
  std::vector<float> in(kPixels * 3);
  // Values are whole 8-bit levels scaled to 0 to 1, as in the byte case: entry 7 is 3 / 255.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>((i * 37) % 256) / 255.0f;
  std::vector<uint8_t> out(kPixels * 3);
  for (auto _ : state) benchmark::DoNotOptimize(fi::icc_convert_floats(rgb_record(), in, out));
  state.SetItemsProcessed(state.iterations() * kPixels);
}
BENCHMARK(BM_IccFloat)->Unit(benchmark::kMillisecond);

void BM_Cmyk8Bit(benchmark::State& state) {
  const auto in = pattern_bytes(kPixels * 4);
  std::vector<uint8_t> out(kPixels * 3);
  for (auto _ : state) benchmark::DoNotOptimize(fi::color_cmyk_to_rgb_bytes(in, out));
  state.SetItemsProcessed(state.iterations() * kPixels);
}
BENCHMARK(BM_Cmyk8Bit)->Unit(benchmark::kMillisecond);

void BM_CmykFloat(benchmark::State& state) {
  // Four floats in and three out for a pixel. Unlike the ICC float case, the output stays in
  // floats and is not brought down to bytes.
  std::vector<float> in(kPixels * 4);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>((i * 37) % 256) / 255.0f;
  std::vector<float> out(kPixels * 3);
  const fi::IccHandle* h = fi::builtin_cmyk_float_transform();
  for (auto _ : state) benchmark::DoNotOptimize(fi::icc_run_floats(*h, in, out));
  state.SetItemsProcessed(state.iterations() * kPixels);
}
BENCHMARK(BM_CmykFloat)->Unit(benchmark::kMillisecond);

// A document of numbered objects, and object 10 resolved.
struct Doc {
  syntax::PdfDocument doc;
  // Takes any object number in generation 0 and starts from a new parse context, so nothing in the
  // context carries over from an earlier call.
  syntax::PdfObject obj(uint32_t num) const {
    auto ctx = syntax::pdf_parse_context_new(doc.xref);
    return *syntax::resolve_chain<syntax::ReadObject>(syntax::PdfObjRef{num, 0}, ctx);
  }
};
// Finishes the file, so callers add their objects first and keep off numbers 1 and 2, which are
// taken here for the catalog and an empty page tree. The text is copied into the document's own
// bytes, so the writer may go away afterwards.
Doc open(PdfWriter& w) {
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  w.xref_table(" /Root 1 0 R");
  const std::string& b = w.bytes();
  auto r = syntax::open_document(syntax::FileBytes::from_vector(syntax::Bytes(b.begin(), b.end())),
                                 syntax::ByteView());
  return Doc{std::move(*r.doc)};
}

void BM_Sampled3In4Out(benchmark::State& state) {
  PdfWriter w;
  // A grid of 16 points along each of 3 inputs with 4 one-byte outputs: 16,384 bytes, matching
  // Size, Range and BitsPerSample below.
  std::string data(16 * 16 * 16 * 4, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
  w.stream(10,
           " /FunctionType 0 /Domain [0 1 0 1 0 1] /Range [0 1 0 1 0 1 0 1] /BitsPerSample 8 "
           "/Size [16 16 16]",
           data);
  Doc d = open(w);
  auto f = fi::function_from_object(d.obj(10));
  float x = 0;
  for (auto _ : state) {
    // Steps x through the domain and starts over near 0 once it has passed 0.99, so evaluations do
    // not repeat one grid cell. An input of 0.5 lands at 0.5 * 15 = 7.5, between two samples.
    x = x > 0.99f ? 0.013f : x + 0.0137f;
    benchmark::DoNotOptimize(fi::function_eval(*f, {x, 1 - x, x * 0.5f}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sampled3In4Out);

void BM_Type4(benchmark::State& state) {
  PdfWriter w;
  w.stream(10, " /FunctionType 4 /Domain [0 1] /Range [0 1 0 1 0 1 0 1]",
           "{ dup 0.5 gt { 1 exch sub } if dup dup mul exch 2 copy add 3 1 roll sqrt }");
  Doc d = open(w);
  auto f = fi::function_from_object(d.obj(10));
  float x = 0;
  for (auto _ : state) {
    // The walk gives inputs on both sides of 0.5, so the program's condition holds in some
    // evaluations and not in others.
    x = x > 0.99f ? 0.013f : x + 0.0137f;
    benchmark::DoNotOptimize(fi::function_eval(*f, {x}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Type4);

// The second number in statm is the resident size in pages: 2560 pages of 4096 bytes give 10 MiB.
// If the file cannot be opened or read, the result is 0.
double resident_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Each hostile case runs in a child process; its peak resident memory above what it inherited
// is the case's own.
void hostile(benchmark::State& state, const std::function<void(PdfWriter&)>& make,
             const std::function<void(const Doc&)>& use) {
  // The document is written and opened in the parent before any fork, so its memory belongs to the
  // base and not to the measured case.
  PdfWriter w;
  make(w);
  Doc d = open(w);
  double peak = 0;
  for (auto _ : state) {
    const double base = resident_mib();
    const pid_t pid = fork();
    if (pid == 0) {
      use(d);
      // Leaves without exit handlers or flushing stdio, which the child inherited from the parent
      // and which would otherwise run or print twice.
      _exit(0);
    }
    int status = 0;
    rusage u{};
    // wait4 reports the usage of this one child. getrusage for children would give the largest of
    // all those waited for, so an earlier, bigger case would hide a smaller one.
    wait4(pid, &status, 0, &u);
    // Linux gives ru_maxrss in KiB, so dividing by 1024 brings it to the MiB of the base. The
    // value is overwritten in each iteration and the last one is reported.
    peak = static_cast<double>(u.ru_maxrss) / 1024.0 - base;
  }
  state.counters["peak_MiB"] = peak;
}

// A gigabyte of spaces deflated, without ever holding the gigabyte.
const std::string& gigabyte_of_spaces() {
  static const std::string z = [] {
    // Zeroed so that the allocator fields are null, which makes zlib use its own.
    z_stream s{};
    deflateInit(&s, 9);
    std::vector<unsigned char> chunk(1 << 20, ' ');
    std::string out;
    std::vector<unsigned char> buf(1 << 16);
    // 1024 rounds over the same 1 MiB chunk make 1 GiB of input. The last round passes Z_FINISH,
    // without which the stream would have no proper end.
    for (int i = 0; i < 1024; ++i) {
      s.next_in = chunk.data();
      s.avail_in = static_cast<uInt>(chunk.size());
      const int flush = i == 1023 ? Z_FINISH : Z_NO_FLUSH;
      do {
        s.next_out = buf.data();
        s.avail_out = static_cast<uInt>(buf.size());
        deflate(&s, flush);
        out.append(reinterpret_cast<char*>(buf.data()), buf.size() - s.avail_out);
      } while (s.avail_out == 0);
    }
    deflateEnd(&s);
    return out;
  }();
  return z;
}

void BM_HostileRepeatedSampleTable(benchmark::State& state) {
  hostile(
      state,
      [](PdfWriter& w) {
        // 2,097,152 samples of 4 one-byte outputs are exactly 1 << 23 bytes, or 8 MiB. Zeros keep
        // the compressed stream small.
        const std::string zeros(size_t{1} << 23, '\0');
        w.stream(11,
                 " /FunctionType 0 /Domain [0 1] /Range [0 1 0 1 0 1 0 1] /BitsPerSample 8 "
                 "/Size [2097152] /Filter /FlateDecode",
                 syntax::testing::zlib_compress(zeros, 9));
        std::string refs;
        // If each of the 9,999 references kept its own copy of the table, the samples would come
        // to about 78 GiB, so the peak shows whether the loaded table is shared.
        for (int i = 0; i < 9999; ++i) refs += "11 0 R ";
        w.object(10, "<< /FunctionType 3 /Domain [0 1] /Encode [0 1] /Functions [" + refs + "] >>");
      },
      [](const Doc& d) { benchmark::DoNotOptimize(fi::function_from_object(d.obj(10))); });
}
BENCHMARK(BM_HostileRepeatedSampleTable)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HostileFiveSampleTables(benchmark::State& state) {
  hostile(
      state,
      [](PdfWriter& w) {
        const std::string packed =
            syntax::testing::zlib_compress(std::string(size_t{1} << 23, '\0'), 9);
        std::string refs, enc;
        // The packed data is the same but the object numbers are 20 to 24, so sharing by number
        // cannot help: five tables hold 40 MiB of samples. Five functions need four bounds and
        // five Encode pairs.
        for (int i = 0; i < 5; ++i) {
          w.stream(20 + i,
                   " /FunctionType 0 /Domain [0 1] /Range [0 1 0 1 0 1 0 1] /BitsPerSample 8 "
                   "/Size [2097152] /Filter /FlateDecode",
                   packed);
          refs += std::to_string(20 + i) + " 0 R ";
          enc += "0 1 ";
        }
        w.object(10, "<< /FunctionType 3 /Domain [0 1] /Bounds [0.2 0.4 0.6 0.8] /Encode [" + enc +
                         "] /Functions [" + refs + "] >>");
      },
      [](const Doc& d) { benchmark::DoNotOptimize(fi::function_from_object(d.obj(10))); });
}
BENCHMARK(BM_HostileFiveSampleTables)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HostileInflatingStreams(benchmark::State& state) {
  hostile(
      state,
      [](PdfWriter& w) {
        // The compressed gigabyte is made once and written into three streams, each reached by a
        // different reader.
        w.stream(30, " /N 3 /Filter /FlateDecode", gigabyte_of_spaces());
        w.object(10, "[/ICCBased 30 0 R]");
        w.stream(31, " /Filter /FlateDecode", gigabyte_of_spaces());
        // A highest index of 255 over an RGB base calls for 256 * 3 = 768 lookup bytes, far less
        // than the stream inflates to.
        w.object(11, "[/Indexed /DeviceRGB 255 31 0 R]");
        w.stream(32, " /FunctionType 4 /Domain [0 1] /Range [0 1] /Filter /FlateDecode",
                 gigabyte_of_spaces());
      },
      [](const Doc& d) {
        // All three run one after the other in the same child, so the reported peak is the highest
        // point over them and not a figure for each.
        fi::ColorSpaceCache cache;
        benchmark::DoNotOptimize(fi::color_space_build(d.obj(10), &cache, 0));
        benchmark::DoNotOptimize(fi::color_space_build(d.obj(11), &cache, 0));
        benchmark::DoNotOptimize(fi::function_from_object(d.obj(32)));
      });
}
BENCHMARK(BM_HostileInflatingStreams)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
