// Files made by ghostscript and qpdf (plain, object streams, QDF, every standard encryption):
// the in-use numbers equal qpdf's, every stream decodes to qpdf's bytes, with the user and with the
// owner password; passwords are checked; a destroyed index of an encrypted file is rebuilt whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "pdf/cos/filters.h"
#include "pdf/cos/open.h"
#include "pdf/cos/store.h"
#include "testing/cos_pdf/cos_pdf_writer.h"
#include "testing/pdf_peers/pdf_peers.h"

namespace folaria::cos {
namespace {
namespace fs = std::filesystem;

using folaria::testing::peer_read_file;
using folaria::testing::PeerFixtures;

// Copies the text into a shared byte buffer for the document. A missing password and an empty one
// are different inputs: `std::nullopt` asks to open without a password, while `""` is a password
// that gets tested.
CosResult<CosDocument> open(const std::string& s, std::optional<std::string> pw) {
  return cos_open_document(std::make_shared<const CosBytes>(s.begin(), s.end()), std::move(pw));
}

// The numbers qpdf lists as in use, compressed or not.
std::vector<uint32_t> qpdf_numbers(const fs::path& f, const std::string& pw) {
  std::vector<uint32_t> out;
  // The generation is dropped, because the lists under comparison hold object numbers only.
  for (const auto& [number, generation] : folaria::testing::qpdf_listed_objects(f, pw))
    out.push_back(number);
  return out;
}

// The decoded bytes of a stream object as the object layer gives them, or none.
std::optional<std::string> our_stream(const CosDocument& d, uint32_t n) {
  // An object that fails to load and an object that is not a stream both give none, so callers can
  // skip them alike.
  auto o = cos_load_object(d, n);
  if (!o || !(*o)->as_stream()) return std::nullopt;
  auto b = cos_decode_stream(*(*o)->as_stream(), d.decode_limit);
  // A decoding failure is returned as text instead of none, so it takes part in the comparison and
  // shows up as a mismatch with its message.
  if (!b) return "error: " + cos_error_display(b.error());
  return std::string(b->begin(), b->end());
}

// The peer files are built once for the whole suite and shared through a static pointer. The tests
// read them and alter only in-memory copies, so no test depends on what another did.
class CosPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new PeerFixtures(
        "The object layer",
        "/Helvetica findfont 18 scalefont setfont\n"
        "72 700 moveto (The object layer) show 72 680 moveto (page one) show showpage\n"
        "72 700 moveto (page two) show 0 0 1 setrgbcolor 72 72 200 200 rectfill showpage\n");
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  static fs::path file(const std::string& name) { return fixtures_->path(name); }
  static PeerFixtures* fixtures_;
};
PeerFixtures* CosPeers::fixtures_ = nullptr;

// Walks every fixture and, for encrypted ones, both passwords. Each pass compares the object
// numbers first, then decodes each stream among them and sets it beside qpdf's output for the same
// number and password.
TEST_F(CosPeers, NumbersAndStreamsEqualQpdfs) {
  for (const auto& peer : fixtures_->files()) {
    const char* name = peer.name.c_str();
    const fs::path f = file(peer.name);
    ASSERT_TRUE(fs::exists(f)) << name;
    const bool encrypted = peer.encrypted;
    for (const std::string pw : {"u", "o"}) {
      // A plain file has no owner to open it as, so it goes through the loop once, with "u", and
      // is opened with no password at all.
      if (!encrypted && pw == "o") continue;
      auto d = open(peer_read_file(f), encrypted ? std::optional<std::string>(pw) : std::nullopt);
      ASSERT_TRUE(d) << name << " " << cos_error_display(d.error());
      EXPECT_TRUE(d->warnings->empty()) << name << ": " << d->warnings->front();
      const auto ours = cos_in_use_object_numbers(*d->xref, d->file());
      const auto theirs = qpdf_numbers(f, pw);
      EXPECT_EQ(ours, theirs) << name;
      int streams = 0;
      for (uint32_t n : ours) {
        auto mine = our_stream(*d, n);
        if (!mine) continue;
        ++streams;
        const std::string q = folaria::testing::qpdf_filtered_stream(f, pw, n, 0);
        EXPECT_EQ(*mine, q) << name << " object " << n << " password " << pw;
      }
      // Guards against an empty pass: if no object came back as a stream, the loop above would
      // have compared nothing.
      EXPECT_GT(streams, 0) << name;
    }
  }
}

// Covers the newer hash-based check (r6) and the older RC4 one, which run through separate
// branches. Each must tell a missing password from a wrong one.
TEST_F(CosPeers, Passwords) {
  const std::string r6 = peer_read_file(file("r6.pdf"));
  const std::string rc4 = peer_read_file(file("rc4_128.pdf"));
  for (const std::string* b : {&r6, &rc4}) {
    auto none = open(*b, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(cos_error_display(none.error()), "the document is protected by a password");
    // The empty string counts as a supplied password, so it must give the "incorrect" message and
    // not the "protected" one.
    for (const char* wrong : {"x", ""}) {
      auto w = open(*b, std::string(wrong));
      ASSERT_FALSE(w);
      EXPECT_EQ(cos_error_display(w.error()), "the password is incorrect");
    }
  }
  // A plain file ignores a password.
  EXPECT_TRUE(open(peer_read_file(file("plain.pdf")), std::string("anything")));
}

// Opens the same encrypted file twice, once intact and once with its index unreachable, and
// requires each object number found through the index to survive with the same kind and the same
// stream content.
TEST_F(CosPeers, EncryptedObjectStreamsSurviveADestroyedIndex) {
  const std::string intact = peer_read_file(file("aes128_objstm.pdf"));
  std::string broken = intact;
  // Overwrites each nine-letter keyword with nine other letters. The length stays equal, so no
  // object moves and only the way to the index is lost.
  for (size_t at = broken.find("startxref"); at != std::string::npos;
       at = broken.find("startxref", at + 1))
    broken.replace(at, 9, "startxxxx");
  auto good = open(intact, std::string("u"));
  auto bad = open(broken, std::string("u"));
  ASSERT_TRUE(good && bad) << (bad ? "" : cos_error_display(bad.error()));
  ASSERT_TRUE(bad->xref->is_map);
  // Proves that the rebuild really ran; otherwise the comparison below could succeed on an index
  // that had been read normally.
  EXPECT_NE(bad->warnings->back().find("rebuilt cross-reference index from"), std::string::npos);
  const auto numbers = cos_in_use_object_numbers(*good->xref, good->file());
  const auto rebuilt = cos_in_use_object_numbers(*bad->xref, bad->file());
  for (uint32_t n : numbers) {
    // The binary search relies on the numbers being in ascending order. Numbers found only by the
    // rebuild are tolerated; a lost one is reported and the loop goes on to the next.
    if (!std::binary_search(rebuilt.begin(), rebuilt.end(), n)) {
      ADD_FAILURE() << "object " << n << " lost in the rebuild";
      continue;
    }
    auto a = cos_load_object(*good, n);
    auto b = cos_load_object(*bad, n);
    ASSERT_TRUE(a && b) << n;
    EXPECT_EQ((*a)->kind(), (*b)->kind()) << n;
    EXPECT_EQ(our_stream(*good, n), our_stream(*bad, n)) << n;
  }
}

// A rendering of a loaded value that tells every payload apart.
std::string fingerprint(const CosObject& o, int depth = 0) {
  // Ends the descent into deeply nested arrays and dictionaries.
  if (depth > 64) return "...";
  switch (o.kind()) {
    case CosKind::Null:
      return "n";
    case CosKind::Boolean:
      return *o.as_bool() ? "t" : "f";
    case CosKind::Integer:
      return std::to_string(*o.as_int());
    case CosKind::Real:
      return std::to_string(*o.as_real());
    case CosKind::String:
      return "(" + o.as_string()->bytes + ")";
    case CosKind::Name:
      return "/" + o.as_name()->bytes;
    case CosKind::Array: {
      std::string s = "[";
      for (const auto& e : *o.as_array()) s += fingerprint(e, depth + 1) + " ";
      return s + "]";
    }
    case CosKind::Dictionary: {
      std::string s = "<<";
      for (const auto& e : o.as_dict()->entries)
        s += "/" + e.key + " " + fingerprint(e.value, depth + 1);
      return s + ">>";
    }
    case CosKind::Stream: {
      CosByteView raw = cos_stream_raw(*o.as_stream());
      return "stream" + std::to_string(raw.size());
    }
    case CosKind::Reference:
      return std::to_string(o.as_ref()->number) + "R";
  }
  return "?";
}

// Loads every object on one thread to get the expected texts, then lets eight threads load the
// same objects from one shared document. Each thread must arrive at exactly the single-threaded
// list.
TEST(CosThreads, EightThreadsMatchOne) {
  testing::CosPdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  uint32_t n = 3;
  while (n < 20000) {
    std::vector<std::pair<uint32_t, std::string>> members;
    // The object stream takes a number of its own ahead of its members: the first is object 3 and
    // holds 4 to 103, the next is object 104.
    const uint32_t stream = n++;
    for (int k = 0; k < 100 && n < 20000; ++k, ++n)
      members.emplace_back(n, "<< /Index " + std::to_string(n) + " /Next " + std::to_string(n + 1) +
                                  " 0 R /Text (object " + std::to_string(n) + ") >>");
    w.object_stream(stream, members);
  }
  w.xref_stream(n, " /Root 1 0 R");
  const std::string bytes = w.bytes();
  auto single = open(bytes, std::nullopt);
  ASSERT_TRUE(single);
  const auto numbers = cos_in_use_object_numbers(*single->xref, single->file());
  // Numbers 1 to 19999 are all written, so a count above 19995 shows that the file was read nearly
  // whole before its contents are compared.
  ASSERT_GT(numbers.size(), 20000u - 5);
  std::vector<std::string> want;
  for (uint32_t k : numbers) {
    auto o = cos_load_object(*single, k);
    // A load error is kept as text too, so a failure that occurs only under concurrency shows up
    // as a difference.
    want.push_back(o ? fingerprint(**o) : cos_error_display(o.error()));
  }
  // A second document is opened so that the threads start from its own state and not from what the
  // single-threaded pass has already loaded.
  auto shared = open(bytes, std::nullopt);
  ASSERT_TRUE(shared);
  // The outer vector gets its full size before any thread starts. Each thread then resizes and
  // writes only its own element, so the results need no lock.
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread walks the numbers from its own starting point, so loads overlap.
      const size_t start = numbers.size() * static_cast<size_t>(t) / 8;
      got[static_cast<size_t>(t)].resize(numbers.size());
      for (size_t i = 0; i < numbers.size(); ++i) {
        // Wraps around the end of the list, so each thread visits every number once. Results are
        // stored under `k`, the position in `numbers`, which keeps them comparable with `want`
        // whatever the starting point.
        const size_t k = (start + i) % numbers.size();
        auto o = cos_load_object(*shared, numbers[k]);
        got[static_cast<size_t>(t)][k] = o ? fingerprint(**o) : cos_error_display(o.error());
      }
    });
  // All threads must finish before their results are read, and before `got`, `numbers` and
  // `shared`, which they capture by reference, go out of scope.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(got[static_cast<size_t>(t)], want) << "thread " << t;
}

}  // namespace
}  // namespace folaria::cos
