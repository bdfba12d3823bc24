// Large stored answers opened offline, each beside its peer in one run (interleaved
// repetitions, medians of thread CPU time and of wall time):
//  - an animated video whose audio file is 30 MiB, against a base64 of the same bytes with the
//    text around it (the least work the answer needs);
//  - a stored flashcard set of 60 MB.
// Each call runs the command body as the dispatcher does and writes the answer's text, as the
// page gets it. Peak heap is the most bytes held at once during one call (operator new), beside
// the answer's size; SQLite's own high-water mark is printed next to it.
#include <malloc.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/api/api_base.h"
#include "app/core/base64.h"
#include "app/core/command_args.h"
#include "app/core/paths.h"
#include "app/db/kv.h"
#include "app/db/local_db.h"
#include "app/generation/generation_commands.h"
#include "app/study/study_commands.h"
#include "testing/alloc_count/alloc_count.h"
#include "testing/app/bench_database.h"

namespace {

using namespace orvanta;
namespace fs = std::filesystem;

class Table final : public CommandBinder {
 public:
  bool bind(std::string_view name, CommandBody body) override {
    bodies[std::string(name)] = body;
    return true;
  }
  std::map<std::string, CommandBody> bodies;
};

Table& table() {
  static Table* t = [] {
    auto* t = new Table();
    generation::bind_media_retrieval_commands(*t);
    study::bind_study_commands(*t);
    return t;
  }();
  return *t;
}

// The command's answer as the page gets it.
std::string answer_text(const std::string& name, const Json& args) {
  CommandArgs a(name, std::make_shared<const Json>(args), {}, nullptr, "main");
  CommandResult r = table().bodies.at(name)(a);
  if (r.is_error()) {
    std::fprintf(stderr, "%s failed: %s\n", name.c_str(), r.error_text().c_str());
    std::abort();
  }
  return r.to_json_text();
}

constexpr size_t kAudioBytes = size_t{30} << 20;
constexpr size_t kSetBytes = 60'000'000;

fs::path g_audio;

void build_fixture() {
  orvanta::testing::open_scratch_database("ovstored-bench", "SELECT 1;");
  // Offline: nothing listens there.
  set_api_base("http://127.0.0.1:1");
  auto dir = files_dir();
  if (!dir) std::abort();
  fs::create_directories(*dir);
  g_audio = *dir / "anim-audio.mp3";
  {
    std::string audio(kAudioBytes, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : audio) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    std::ofstream(g_audio, std::ios::binary) << audio;
  }
  std::string scenes = "[";
  for (int i = 0; i < 40; ++i) {
    if (i) scenes += ',';
    scenes += R"({"at":)" + std::to_string(i * 4) + R"(,"caption":"Scene \u00e9 )" +
              std::to_string(i) + R"(","shapes":[{"kind":"circle","r":3}]})";
  }
  std::string anim =
      R"({"id":"a1","title":"Cells","timeline":{"audioUrl":null,"scenes":)" + scenes + "]}}";
  if (!artifact_cache_put("animvideo", "a1", "m1", anim, g_audio.string())) std::abort();

  std::string set = R"({"id":"s1","title":"Big set","cards":[)";
  for (int i = 0; set.size() < kSetBytes - 400; ++i) {
    if (i) set += ',';
    set += R"({"id":"c)" + std::to_string(i) +
           R"(","front":"What does the mitochondrion do in cell number )" + std::to_string(i) +
           R"( \u2014 \"energy\"?","back":"It makes ATP by oxidative phosphorylation; see )"
           R"(chapter 4, \u00e9tude )" +
           std::to_string(i % 97) +
           R"(.\nSecond line of the answer.","hint":null,"tags":["bio","cell"],"ease":2.5})";
  }
  set += "]}";
  if (!artifact_cache_put("flashcards", "s1", "m1", set, std::nullopt)) std::abort();
}

// What the page would need at the least: the file's bytes as base64 inside the stored text.
std::string baseline_text() {
  auto bytes = read_file(g_audio);
  if (!bytes) std::abort();
  std::string b64 = base64_encode(*bytes);
  std::string out;
  out.reserve(b64.size() + 64);
  out += R"({"timeline":{"audioUrl":"data:audio/mpeg;base64,)";
  out += b64;
  out += "\"}}";
  return out;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Sample {
  double cpu = 0, wall = 0;
  size_t peak = 0, out = 0;
};

Sample measure(const std::function<std::string()>& f) {
  Sample s;
  sqlite3_memory_highwater(1);
  double c0 = thread_cpu_seconds();
  auto w0 = std::chrono::steady_clock::now();
  ::testing::begin_counting_allocations();
  {
    std::string text = f();
    s.out = text.size();
  }
  ::testing::end_counting_allocations();
  s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  s.cpu = thread_cpu_seconds() - c0;
  s.peak = ::testing::peak_counted_bytes();
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Series {
  std::vector<double> cpu, wall, peak;
  size_t out = 0;
  void add(const Sample& s) {
    cpu.push_back(s.cpu);
    wall.push_back(s.wall);
    peak.push_back(static_cast<double>(s.peak));
    out = s.out;
  }
};

void print(const char* name, const Series& s) {
  std::printf("%-28s cpu %8.3f s  wall %8.3f s  peak heap %7.1f MiB  answer %7.1f MiB\n", name,
              median(s.cpu), median(s.wall), median(s.peak) / 1048576.0,
              static_cast<double>(s.out) / 1048576.0);
}

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // Memory once touched stays with the heap: a case is timed by its own work, not by whether
  // the case before it left faulted-in memory behind (a first touch of fresh pages costs this
  // virtual machine tens of microseconds a page, and the cases free very different amounts).
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  build_fixture();
  const Json anim_args = {{"moduleId", "m1"}, {"setId", "a1"}};
  const Json set_args = {{"moduleId", "m1"}, {"setId", "s1"}};
  Series anim, base, set;
  for (int i = 0; i < reps; ++i) {
    anim.add(measure([&] { return answer_text("get_animvideo", anim_args); }));
    base.add(measure(baseline_text));
    set.add(measure([&] { return answer_text("get_flashcard_set", set_args); }));
  }
  std::printf("%d interleaved repetitions, medians\n", reps);
  print("animvideo, 30 MiB audio", anim);
  print("  base64 baseline", base);
  print("flashcard set, 60 MB", set);
  std::printf("animvideo / baseline: cpu %.2fx  wall %.2fx; peak / answer %.2fx\n",
              median(anim.cpu) / median(base.cpu), median(anim.wall) / median(base.wall),
              median(anim.peak) / static_cast<double>(anim.out));
  std::printf("flashcard set: peak / answer %.2fx\n",
              median(set.peak) / static_cast<double>(set.out));
  return 0;
}
