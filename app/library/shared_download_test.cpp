/*
 * Checks the textbook download cache and ranged fetches against local HTTP servers, judging both
 * the bytes returned and the requests the servers recorded. Bodies are generated
 * deterministically, so each expected slice can be cut from the same string the server sends.
 * Servers built by range_server answer ranges from a caller's string, while fixed replies stand in
 * for servers that ignore ranges or hide the size. Downloads are registered in a process-wide map,
 * which the fixture empties after each of its tests. Results of fetch_range begin with an 8-byte
 * total, so data comparisons start at offset 8.
 */
#include "app/library/shared_download.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/library/transfer.h"
#include "testing/app/db_fixture.h"
#include "testing/app/raw_server.h"
#include "testing/fake_service/fake_service.h"

namespace orvanta::library {
namespace {
namespace fs = std::filesystem;
using testing::FakeService;
using testing::Reply;

// A linear congruential generator with a fixed seed, so equal sizes give equal bytes and a shorter
// body is a prefix of a longer one. The top byte is taken because the low bits of such a generator
// repeat after short periods.
std::string make_body(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Returns the 32 raw digest bytes, not hex. Comparing digests keeps a mismatch from printing two
// 20 MB strings.
std::string sha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

struct Range {
  std::uint64_t first, last;
};
// Both ends must be present, since std::stoull throws on an empty number. "bytes=10-29" has its
// dash at index 8, so substr(6, 2) gives 10 and the rest gives 29, both inclusive.
std::optional<Range> parse_range(const std::string& h) {
  if (h.rfind("bytes=", 0) != 0) return std::nullopt;
  auto dash = h.find('-');
  return Range{std::stoull(h.substr(6, dash - 6)), std::stoull(h.substr(dash + 1))};
}

// Each line in headers must carry its own CRLF, because the Connection line is appended directly
// after it.
std::string raw_reply(const std::string& status, const std::string& headers,
                      const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Connection: close\r\n\r\n" + body;
}

// The name must be passed in lower case. The search runs on a lowered copy of the same length, so
// its offsets also fit the original, from which the value is cut with its case intact. The leading
// CRLF in the pattern keeps the request line from matching. A missing header and an empty one both
// give "".
std::string header_of(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  auto from = at + name.size() + 3;
  auto to = head.find("\r\n", from);
  std::string v = head.substr(from, to - from);
  while (!v.empty() && v[0] == ' ') v.erase(0, 1);
  return v;
}

// A file server that honours Range like a CDN: 206 with Content-Range, after a pause.
std::function<std::string(const std::string&)> range_server(const std::string* body, int delay_ms,
                                                            std::string etag = "\"v1\"") {
  // Captures the body pointer by value, not the string. The string must outlive the server, and
  // assigning to it changes what later requests receive.
  return [=](const std::string& head) {
    if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    std::string tag = etag.empty() ? "" : "ETag: " + etag + "\r\n";
    auto range = parse_range(header_of(head, "range"));
    if (!range)
      return raw_reply("200 OK", tag + "Content-Length: " + std::to_string(body->size()) + "\r\n",
                       *body);
    if (body->empty())
      return raw_reply("206 Partial Content",
                       tag + "Content-Range: bytes */0\r\nContent-Length: 0\r\n", "");
    if (range->first >= body->size())
      return raw_reply("416 Range Not Satisfiable", "Content-Length: 0\r\n", "");
    // Clamps as a real server does: 4990-5089 of a 5000-byte body becomes 4990-4999, so the part
    // has 10 bytes.
    std::uint64_t last = std::min<std::uint64_t>(range->last, body->size() - 1);
    std::string part = body->substr(range->first, last - range->first + 1);
    return raw_reply("206 Partial Content",
                     tag + "Content-Range: bytes " + std::to_string(range->first) + "-" +
                         std::to_string(last) + "/" + std::to_string(body->size()) +
                         "\r\nContent-Length: " + std::to_string(part.size()) + "\r\n",
                     part);
  };
}

class TextbookTest : public testutil::DbTest {
 protected:
  // The map outlives a single test, so entries left in it would be found by the next test using
  // the same key. The lock result is checked before it is dereferenced.
  void TearDown() override {
    auto g = shared_downloads().lock();
    if (g) (**g).reset();
    DbTest::TearDown();
  }
  FakeService svc;
};

TEST(TextbookKeys, BaseOfTheUrlNamesTheFiles) {
  EXPECT_EQ(download_key("https://x/b.pdf?sig=1"), "https://x/b.pdf");
  EXPECT_EQ(download_key("https://x/b.pdf"), "https://x/b.pdf");
  EXPECT_EQ(textbook_key("https://x/b.pdf?a"), textbook_key("https://x/b.pdf?b"));
  // SHA-256("abc") begins ba7816bf8f01cfea414140de.
  EXPECT_EQ(textbook_key("abc?query"), "ba7816bf8f01cfea414140de");
  // Spaces and a plus sign around the digits are accepted; a minus, a lone plus, a trailing
  // control character and a value without a slash are not. Twenty nines exceed the 64-bit maximum
  // of about 1.8e19, so overflow gives none instead of a wrapped total.
  struct Case {
    const char* value;
    std::optional<std::uint64_t> total;
  } cases[] = {{"bytes 0-0/1234", 1234},      {"bytes 0-0/ +77 ", 77},
               {"bytes 0-0/*", std::nullopt}, {"bytes 0-0/-1", std::nullopt},
               {"bytes 0-0/+", std::nullopt}, {"bytes 0-0/99999999999999999999", std::nullopt},
               {"1234", std::nullopt},        {"bytes 0-0/12\x01", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_content_range_total(c.value), c.total) << c.value;
}

// 20 MiB is exactly 80 chunks of 262144 bytes, or ten runs of eight. The 40 ms pause per reply
// keeps the download running while the two ranges are requested.
TEST_F(TextbookTest, TwentyMegabytesArriveWholeInRunsAndRangesShareTheChunks) {
  const std::string body = make_body(20u << 20);
  std::string current = body;
  testutil::RawServer srv(range_server(&current, 40));
  const std::string url = srv.url("/book.pdf?token=1");

  std::optional<Result<std::string>> got;
  std::thread t([&] { got.emplace(cache_textbook("c1", url)); });
  // Once the first run is on its way, read a range far ahead and one inside the first run.
  while (srv.heads().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The different query still leads to the same download, since the key stops at "?". Chunk 40
  // opens the sixth run, well ahead of the first, and the extra 10 bytes make the read start
  // inside a chunk.
  auto ahead = fetch_range(srv.url("/book.pdf?other"), 40 * kChunkSize + 10, 100);
  auto inside = fetch_range(url, 5 * kChunkSize, 1000);
  t.join();
  ASSERT_TRUE(got && *got) << (got ? got->error() : "");
  ASSERT_TRUE(ahead) << ahead.error();
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(std::string(ahead->begin() + 8, ahead->end()), body.substr(40 * kChunkSize + 10, 100));
  EXPECT_EQ(std::string(inside->begin() + 8, inside->end()), body.substr(5 * kChunkSize, 1000));
  std::uint64_t total = 0;
  // The total is little-endian, so the loop starts at byte 7, the most significant, and shifts
  // down to byte 0.
  for (int i = 7; i >= 0; --i) total = (total << 8) | (*ahead)[static_cast<std::size_t>(i)];
  EXPECT_EQ(total, body.size());

  std::ifstream in(**got, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(sha256(file), sha256(body));
  EXPECT_FALSE(fs::exists(fs::path(**got).replace_extension("part")));

  // Every chunk crossed the network exactly once, besides the probe.
  std::vector<int> seen(80, 0);
  // A run over chunks 0 to 7 asks for bytes 0-2097151; dividing both ends by the chunk size gives
  // 0 and 7, so eight counters rise by one. A chunk fetched by both the download and a range would
  // end at 2.
  for (const auto& h : srv.heads()) {
    EXPECT_EQ(header_of(h, "authorization"), "");
    auto range = parse_range(header_of(h, "range"));
    ASSERT_TRUE(range);
    if (range->first == 0 && range->last == 0) continue;
    EXPECT_EQ(range->first % kChunkSize, 0u);
    for (auto c = range->first / kChunkSize; c <= range->last / kChunkSize; ++c) ++seen[c];
    EXPECT_LE(range->last - range->first + 1, 8 * kChunkSize);
  }
  for (int c = 0; c < 80; ++c) EXPECT_EQ(seen[c], 1) << "chunk " << c;

  auto meta = read_file(fs::path(**got).replace_extension("json"));
  ASSERT_TRUE(meta);
  // The quotes around the entity tag belong to its value, so they appear escaped in the JSON.
  EXPECT_EQ(*meta, "{\"etag\":\"\\\"v1\\\"\",\"size\":20971520}");

  // Finished: ranges come from the file, and the cache answers without another download.
  const std::size_t before = srv.heads().size();
  // Only 3 of the 100 requested bytes exist, so the result is 8 + 3 = 11 bytes long.
  auto later = fetch_range(url, body.size() - 3, 100);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->size(), 11u);
  auto again = cache_textbook("c2", url);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, **got);
  EXPECT_EQ(srv.heads().size(), before);
  auto cached = textbook_cached(url);
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ(srv.heads().size(), before + 1);  // the probe

  // A changed size on the server makes the copy stale.
  current = make_body(1000);
  // The entity tag is still "v1", so the size alone, 1000 against 20971520, rejects the copy. The
  // stale PDF is also deleted.
  auto stale = textbook_cached(url);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);
  EXPECT_FALSE(fs::exists(**got));
}

TEST_F(TextbookTest, RefusedLinksEmptyFilesAndServersThatIgnoreRanges) {
  // A total of "*" means the size is unknown, and without a size the download cannot be divided
  // into chunks.
  svc.on("GET", "/star.pdf", Reply::text(206, "x").with_header("Content-Range", "bytes 0-0/*"));
  auto star = cache_textbook("c", svc.base_url() + "/star.pdf");
  ASSERT_FALSE(star);
  EXPECT_EQ(star.error(), "the textbook link was refused");

  // The body spans two chunks, and the server sends all of it whatever range is asked. The cached
  // download treats that 200 as a failure and leaves no part file, while fetch_range cuts its five
  // bytes out of the full reply.
  const std::string big = make_body(300000);
  testutil::RawServer ignoring(
      [&](const std::string&) { return raw_reply("200 OK", "Content-Length: 300000\r\n", big); });
  auto plain = cache_textbook("c", ignoring.url("/plain.pdf"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "range fetch failed (200)");
  auto paths = textbook_paths(ignoring.url("/plain.pdf"));
  EXPECT_FALSE(fs::exists(fs::path(paths->pdf).replace_extension("part")));
  auto direct = fetch_range(ignoring.url("/plain.pdf"), 1000, 5);  // entry forgotten: direct
  ASSERT_TRUE(direct);
  EXPECT_EQ(std::string(direct->begin() + 8, direct->end()), big.substr(1000, 5));

  const std::string nothing;
  testutil::RawServer empty_srv(range_server(&nothing, 0, ""));
  // A total of 0 gives zero chunks, yet the PDF must still be created, with size 0.
  auto empty = cache_textbook("c", empty_srv.url("/empty.pdf"));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(fs::file_size(*empty), 0u);

  {
    // The copy is trusted when the server cannot be asked, and refused unread when its
    // metadata is not what the cache writes.
    std::string book = make_body(1000);
    std::string url;
    {
      // The server lives only in this inner scope, so the later textbook_cached calls find nobody
      // listening at the URL.
      testutil::RawServer once(range_server(&book, 0));
      url = once.url("/once.pdf");
      ASSERT_TRUE(cache_textbook("c", url));
    }
    auto offline = textbook_cached(url);
    ASSERT_TRUE(offline && *offline);
    auto p = textbook_paths(url);
    // The last three carry the true size of 1000, so only their form can be the reason for
    // refusal: a float, a string, and a missing etag. Unlike a size mismatch, bad metadata leaves
    // the PDF in place.
    for (const char* meta : {R"({"etag":"","size":-1})", R"({"etag":"","size":1000.0})",
                             R"({"etag":"","size":"1000"})", R"({"size":1000})"}) {
      std::ofstream(p->meta) << meta;
      auto r = textbook_cached(url);
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r) << meta;
      EXPECT_TRUE(fs::exists(p->pdf));
    }
  }
  EXPECT_FALSE(cache_textbook("c", "file:///etc/passwd"));
  svc.on("GET", "/gone.pdf", Reply::text(404, "no"));
  auto none = textbook_cached(svc.base_url() + "/gone.pdf");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(TextbookTest, DirectRangesAndTheirFaults) {
  const std::string body = make_body(5000);
  testutil::RawServer ranged(range_server(&body, 0));
  testutil::RawServer raw([&](const std::string& head) {
    if (head.find("GET /whole") == 0) return raw_reply("200 OK", "Content-Length: 5000\r\n", body);
    // A chunked body: hex "a" announces 10 bytes and the 0 chunk ends it. No total is stated
    // anywhere.
    return raw_reply("200 OK", "Transfer-Encoding: chunked\r\n",
                     "a\r\n" + body.substr(0, 10) + "\r\n0\r\n\r\n");
  });
  svc.on("GET", "/star", Reply::text(206, "abc").with_header("Content-Range", "bytes 0-2/*"));
  svc.on("GET", "/416", Reply::text(416, ""));
  // A zero length still returns the 8-byte total. A start past the end of a whole-body reply gives
  // no data rather than an error.
  struct Case {
    const char* path;
    std::uint64_t start, len;
    std::optional<std::string> data;  // none: error
    const char* error = "";
  } cases[] = {
      {"/r", 10, 20, body.substr(10, 20)},
      {"/r", 0, 0, std::string()},
      {"/r", 4990, 100, body.substr(4990)},
      {"/whole", 4000, 30, body.substr(4000, 30)},
      {"/whole", 6000, 30, std::string()},
      {"/chunked", 0, 5, std::nullopt, "reply without a size"},
      {"/star", 0, 3, std::nullopt, "range reply without a total size"},
      {"/416", 0, 3, std::nullopt, "fetch failed (416)"},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    std::string url = path == "/whole" || path == "/chunked" ? raw.url(path)
                      : path == "/r"                         ? ranged.url(path)
                                                             : svc.base_url() + path;
    auto r = fetch_range(url, c.start, c.len);
    if (c.data) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(r->size(), 8 + c.data->size()) << c.path;
      EXPECT_EQ(std::string(r->begin() + 8, r->end()), *c.data) << c.path;
      // 5000 is 0x1388, so the first bytes are 0x88 and 0x13: 136 + 19 * 256 = 5000. Two bytes
      // suffice below 65536.
      EXPECT_EQ((*r)[0] | ((*r)[1] << 8), 5000) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.error) << c.path;
    }
  }
  // The requested length goes out unreduced: 100 MiB is 104857600 bytes, hence the inclusive end
  // 104857599. The reply itself stops at the 5000 bytes the server has.
  ASSERT_TRUE(fetch_range(ranged.url("/r"), 0, 100u << 20));
  EXPECT_EQ(header_of(ranged.heads().back(), "range"), "bytes=0-104857599");
}

}  // namespace
}  // namespace orvanta::library
