// R6 open time and AES throughput. OpenSSL is the peer only: it decrypts the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "pdf/syntax/crypt/crypto.h"
#include "pdf/syntax/document.h"

namespace {
using namespace folaria::syntax;
namespace fs = std::filesystem;

// A small document encrypted by qpdf with AES-256 (R6), made once per run.
const Bytes& r6_file() {
  // The library may call a benchmark function several times to settle its iteration count, and
  // both password cases read this file. The static runs qpdf on the first call only. A failed run
  // is kept as well: the empty result stays, and callers test for it.
  static const Bytes file = [] {
    // The process id keeps runs at the same time apart, which matters because the whole directory
    // is deleted below.
    const fs::path dir = fs::temp_directory_path() / ("security_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string plain =
        "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages "
        "/Kids [3 0 R] /Count 1 >>\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 "
        "100 100] >>\nendobj\n4 0 obj\n<< /Title (bench) >>\nendobj\ntrailer\n<< /Root 1 0 R "
        "/Info 4 0 R >>\n%%EOF\n";
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // closed before qpdf reads it.
    std::ofstream(dir / "plain.pdf", std::ios::binary) << plain;
    const std::string cmd = "qpdf --encrypt user owner 256 -- " + (dir / "plain.pdf").string() +
                            " " + (dir / "r6.pdf").string() + " 2>/dev/null";
    Bytes out;
    // The plain text has no xref table, so qpdf rebuilds one and can exit with a nonzero warning
    // status although it wrote the output. An existing output file therefore counts as success
    // too.
    if (std::system(cmd.c_str()) == 0 || fs::exists(dir / "r6.pdf")) {
      std::ifstream f(dir / "r6.pdf", std::ios::binary);
      out.assign(std::istreambuf_iterator<char>(f), {});
    }
    std::error_code ec;
    // The bytes are already in memory, and the error_code overload keeps a failed cleanup from
    // throwing.
    fs::remove_all(dir, ec);
    return out;
  }();
  return file;
}

void BM_OpenR6(benchmark::State& state) {
  const Bytes& file = r6_file();
  if (file.empty()) {
    state.SkipWithError("qpdf did not make the fixture");
    return;
  }
  const std::string pw = state.range(0) ? "owner" : "user";
  for (auto _ : state) {
    auto r = open_document(FileBytes::borrow(file),
                           ByteView(reinterpret_cast<const uint8_t*>(pw.data()), pw.size()));
    if (!r.doc) state.SkipWithError("the document did not open");
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(state.range(0) ? "owner password" : "user password");
}
BENCHMARK(BM_OpenR6)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

const Bytes& cipher_data() {
  static const Bytes d = [] {
    Bytes b(8 << 20);
    // The multiplier alone would repeat every 256 bytes; the shifted term adds one more per 512
    // bytes. Byte 0 is 0, while byte 512 is 67072 + 1, which truncates to 1.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    return b;
  }();
  return d;
}
// AES-256 takes all 32 bytes; the AES-128 and RC4 runs use the first 16.
const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kIv[16] = {9, 9, 9, 9, 8, 8, 8, 8, 7, 7, 7, 7, 6, 6, 6, 6};

void BM_Aes256CbcDecrypt_Ours(benchmark::State& state) {
  // Expanded once, outside the timed loop; the OpenSSL run sets its key inside the loop.
  const auto key = aes256_expand_key(ByteView(kKey, 32));
  for (auto _ : state) {
    Bytes out = aes256_cbc_decrypt(*key, cipher_data(), kIv, false);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cipher_data().size()));
}
BENCHMARK(BM_Aes256CbcDecrypt_Ours)->Unit(benchmark::kMillisecond);

void BM_Aes256CbcDecrypt_OpenSsl(benchmark::State& state) {
  Bytes out(cipher_data().size() + 32);
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kKey, kIv);
    // The input is a made-up pattern with no valid padding at its end. With padding off, the
    // update call writes all 8388608 bytes, a whole number of 16-byte blocks, and holds none back.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    EVP_DecryptUpdate(ctx, out.data(), &n, cipher_data().data(),
                      static_cast<int>(cipher_data().size()));
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cipher_data().size()));
}
BENCHMARK(BM_Aes256CbcDecrypt_OpenSsl)->Unit(benchmark::kMillisecond);

void BM_Aes128CbcDecrypt_Ours(benchmark::State& state) {
  const auto key = aes128_expand_key(ByteView(kKey, 16));
  for (auto _ : state) {
    Bytes out = aes_cbc_decrypt(*key, cipher_data(), kIv, false);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cipher_data().size()));
}
BENCHMARK(BM_Aes128CbcDecrypt_Ours)->Unit(benchmark::kMillisecond);

void BM_Rc4_Ours(benchmark::State& state) {
  for (auto _ : state) {
    // RC4 takes the raw key on each call, so its key setup is part of the measured time.
    Bytes out = rc4_crypt(ByteView(kKey, 16), cipher_data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cipher_data().size()));
}
BENCHMARK(BM_Rc4_Ours)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
