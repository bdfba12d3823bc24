// Applying a delta of 50,000 documents in one transaction, and the memory held while a 200 MiB
// file streams to disk.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/core/paths.h"
#include "app/db/library_writes.h"
#include "app/db/local_db.h"
#include "app/library/downloads.h"
#include "app/library/lib_records.h"

namespace {
namespace fs = std::filesystem;
using namespace orvanta;

// mkdtemp fills in the XXXXXX in place, so the template has to be a writable string. The directory
// exists on return, and the caller removes it.
fs::path temp_root() {
  std::string tmpl = (fs::temp_directory_path() / "ovlibbench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// Every document has its own id and materialId, while moduleId repeats modulo 500: 50,000
// documents fall into 500 modules of 100 each.
std::string delta_text(int docs) {
  std::string s = "{\"cursor\":\"c1\",\"documents\":[";
  for (int i = 0; i < docs; ++i) {
    if (i) s += ',';
    s += "{\"id\":\"d" + std::to_string(i) + "\",\"moduleId\":\"m" + std::to_string(i % 500) +
         "\",\"materialId\":\"mat" + std::to_string(i) +
         "\",\"materialTitle\":\"Lecture notes week " + std::to_string(i % 14) +
         "\",\"materialPos\":" + std::to_string(i % 40) +
         ",\"filename\":\"notes.pdf\",\"mime\":\"application/pdf\",\"status\":\"ready\","
         "\"createdAt\":\"2026-01-01T00:00:00Z\",\"sizeBytes\":123456,\"pageCount\":12}";
  }
  s += "]}";
  return s;
}

void BM_ParseDelta50k(benchmark::State& state) {
  const std::string text = delta_text(50000);
  for (auto _ : state) {
    auto d = library::parse_lib_delta(text);
    if (!d) state.SkipWithError(d.error().c_str());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDelta50k)->Unit(benchmark::kMillisecond);

// The delta is parsed once, outside the timed loop. The first iteration writes into a database
// opened under a fresh root; the next two apply the same document ids again.
void BM_ApplyDelta50kOneTransaction(benchmark::State& state) {
  fs::path root = temp_root();
  set_data_root(root);
  if (!db_open("_guest")) std::abort();
  auto delta = library::parse_lib_delta(delta_text(50000));
  if (!delta) std::abort();
  for (auto _ : state) {
    // Declared before the transaction, so at the end of each iteration the transaction is
    // destroyed first, while the lock is still held.
    auto g = db_lock();
    auto tx = sql::Transaction::begin(g->conn());
    auto s = library::apply_delta(g->conn(), *delta);
    if (!s) state.SkipWithError(s.error().c_str());
    // Committing inside the loop makes its cost part of the measured time.
    if (!tx->commit()) state.SkipWithError("commit failed");
  }
  state.counters["docs/s"] = benchmark::Counter(50000.0 * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
  fs::remove_all(root);
}
BENCHMARK(BM_ApplyDelta50kOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(3);

// Serves `size` bytes of body from a small buffer, so that the server holds no copy.
class StreamingServer {
 public:
  // sin_port stays zero, so the kernel picks a free port and getsockname reads it back for url().
  // The socket listens before the constructor returns, so a client may connect at once.
  explicit StreamingServer(std::uint64_t size) : size_(size) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor has shut the socket down; this is how the thread ends.
        if (c < 0) return;
        char buf[4096];
        std::string head;
        // The request head may arrive in several reads, so it is gathered until its blank line.
        // Its content is not examined: any request gets the same body.
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) +
                        "\r\nConnection: close\r\n\r\n";
        (void)!::write(c, h.data(), h.size());
        std::string block(64 * 1024, 'x');
        // write may take less than it was offered, so progress follows its result. 200 MiB makes
        // 3,200 full blocks of 64 KiB.
        for (std::uint64_t sent = 0; sent < size_;) {
          size_t n = static_cast<size_t>(std::min<std::uint64_t>(block.size(), size_ - sent));
          ssize_t w = ::write(c, block.data(), n);
          if (w <= 0) break;
          sent += static_cast<std::uint64_t>(w);
        }
        ::close(c);
      }
    });
  }
  // shutdown wakes the thread blocked in accept; without that, join would wait forever.
  ~StreamingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big.bin"; }

 private:
  std::uint64_t size_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Matches a line such as "VmRSS:    5120 kB" by its prefix; stol skips the blanks and stops at the
// unit, giving 5120. Returns -1 if no line starts with the field.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

void BM_Download200MiBStreamed(benchmark::State& state) {
  const std::uint64_t size = 200ull << 20;
  StreamingServer server(size);
  fs::path root = temp_root();
  double peak_growth_mib = 0;
  for (auto _ : state) {
    // Reset the peak so that VmHWM measures this download only.
    std::ofstream("/proc/self/clear_refs") << "5";
    // Taken after the reset, as the base for the growth. The server thread shares this process, so
    // its 64 KiB block counts too.
    long before = status_kib("VmRSS:");
    auto s = library::download_url_to_file(server.url(), 600, root / "big.bin", std::nullopt,
                                           [](long st) { return std::to_string(st); });
    if (!s) state.SkipWithError(s.error().c_str());
    long peak = status_kib("VmHWM:");
    // Keeps the worst iteration: a peak 2,048 KiB above the base gives 2.0.
    peak_growth_mib = std::max(peak_growth_mib, static_cast<double>(peak - before) / 1024.0);
  }
  state.counters["peak_rss_growth_MiB"] = peak_growth_mib;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  fs::remove_all(root);
}
BENCHMARK(BM_Download200MiBStreamed)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
