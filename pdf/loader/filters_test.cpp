// The filter chain: each filter's lenient or strict handling of bad data, predictors, parameters
// per filter, and the inclusive output limit that keeps a small stream from filling memory.
#include "pdf/loader/filters.h"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#include "pdf/loader/parser.h"
#include "testing/cos_pdf/child_peak.h"
#include "testing/cos_pdf/cos_pdf_writer.h"

namespace folaria::loader {
namespace {
using cos::testing::deflate_raw;
using cos::testing::zlib_compress;

// Builds the stream from dictionary text. The parse check is non-fatal: a dictionary that fails to
// parse is reported with its text and replaced by an empty one, so the remaining cases of a table
// still run.
LoaderStream stream(std::string_view dict, std::string content) {
  LoaderParseLimits limits;
  auto d = loader_parse_dictionary(dict, limits);
  EXPECT_TRUE(d) << dict;
  return LoaderStream{d.value_or(LoaderDictionary()), std::move(content), std::nullopt};
}

// No limit given means an empty LoaderLimit, so only cases that name a number are bounded.
LoaderResult<std::string> decode(std::string_view dict, std::string content,
                                 LoaderLimit limit = {}) {
  return loader_stream_decompress(stream(dict, std::move(content)), limit);
}

// Turns success and failure alike into one string, so a table can hold both in its `want` column.
// A refused limit shows its number, other decompression failures and IO errors show their message,
// and any other error shows only its display text.
std::string text(const LoaderResult<std::string>& r) {
  if (r) return *r;
  std::string t = "error: " + loader_error_display(r.error());
  if (r.error().kind == LoaderErrorKind::DecompressFailed) {
    t += r.error().decompress.kind == DecompressCauseKind::OutputLimit
             ? " (limit " + std::to_string(r.error().decompress.limit) + ")"
             : " (" + r.error().decompress.message + ")";
  }
  if (r.error().kind == LoaderErrorKind::Io) t += " (" + r.error().text + ")";
  return t;
}

// LZW with 9 to 12 bit codes, most significant bit first, clear first and an end code.
std::string lzw_encode(const std::string& in, bool early, bool end_code = true) {
  // The string table as (code of the prefix, next byte) -> code: the codes a table of strings
  // gives, without a string made per input byte (the large streams' tests encode 40 MiB).
  std::vector<int> table(size_t{4096} * 256, -1);
  // Codes 0 to 255 are the single bytes, 256 clears the table and 257 ends the data, so the first
  // string gets 258.
  int next = 258, width = 9;
  // At most 7 bits wait here before a code of up to 12 is added, so the 19 live bits fit; older
  // bits that shift out of the top were already written.
  uint32_t acc = 0;
  int bits = 0;
  std::string out;
  auto put = [&](int code) {
    acc = (acc << width) | static_cast<uint32_t>(code);
    bits += width;
    while (bits >= 8) {
      out += static_cast<char>((acc >> (bits - 8)) & 0xFF);
      bits -= 8;
    }
  };
  put(256);
  int w = -1;  // the code of the string read so far; none at the start
  for (char ch : in) {
    const int c = static_cast<uint8_t>(ch);
    if (w < 0) {
      w = c;
      continue;
    }
    // A reference, because the new code is stored through it below once the string turns out to be
    // unknown.
    int& slot = table[static_cast<size_t>(w) * 256 + static_cast<size_t>(c)];
    if (slot >= 0) {
      w = slot;
      continue;
    }
    put(w);
    // At 4096 the table is full and stays as it is: no further clear code is sent, and the rest of
    // the data uses the strings known so far.
    if (next < 4096) {
      slot = next++;
      // With early change the first codes of 10 bits follow once `next` is 512 (512 + 1 > 512),
      // without it at 513, one code later. The width stops at 12 even when the table fills.
      if (next + (early ? 1 : 0) > (1 << width) && width < 12) ++width;
    }
    // The byte that broke the match was not part of the code just written, so it starts the next
    // string.
    w = c;
  }
  if (w >= 0) put(w);
  if (end_code) put(257);
  // The last bits are padded with zeros on the right: 3 waiting bits are shifted left by 5 to fill
  // a byte.
  if (bits) out += static_cast<char>((acc << (8 - bits)) & 0xFF);
  return out;
}

std::string brotli_encode(const std::string& in) {
  // `n` goes in as the room in the buffer and comes back as the bytes written, hence the resize
  // after the call.
  size_t n = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(n, '\0');
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &n,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

TEST(LoaderFilters, Chain) {
  const std::string hello = "Hello, filters! Hello, filters! Hello, filters!";
  const std::string z = zlib_compress(hello);
  struct Case {
    const char* name;
    std::string dict;
    std::string content;
    LoaderLimit limit;
    std::string want;
  };
  // Some rows by hand: "87cURDZ" is a full group of five characters for "Hell" and two more for
  // "o". "uuuuu" is 85^5 - 1 = 4437053124, more than 32 bits hold. An odd "ABC" reads as AB C0. In
  // the run length row 0x02 copies 3 bytes, 0xFE repeats the next one 257 - 254 = 3 times and 0x80
  // ends the data. The hex digits of the last row spell "87cURDZ~>", which the second filter then
  // turns into "Hello". A filter given by reference is not followed, so its data comes back
  // undecoded.
  const Case cases[] = {
      {"no filter at its limit", "<< >>", "0123456789", 10, "0123456789"},
      {"no filter over the limit", "<< >>", "0123456789", 9,
       "error: couldn't decompress stream (limit 9)"},
      {"empty filter array", "<< /Filter [] >>", "raw", {}, "raw"},
      {"abbreviation",
       "<< /Filter /Fl >>",
       z,
       {},
       "error: unsupported feature: decompression algorithms"},
      {"crypt left in the chain",
       "<< /Filter [/Crypt /FlateDecode] >>",
       z,
       {},
       "error: unsupported feature: decompression algorithms"},
      {"filter name by reference", "<< /Filter 5 0 R >>", z, {}, z},
      {"flate", "<< /Filter /FlateDecode >>", z, {}, hello},
      {"raw deflate", "<< /Filter /FlateDecode >>", "xx" + deflate_raw(hello), {}, hello},
      {"flate at its limit", "<< /Filter /FlateDecode >>", z, hello.size(), hello},
      {"flate over its limit", "<< /Filter /FlateDecode >>", z, hello.size() - 1,
       "error: couldn't decompress stream (limit " + std::to_string(hello.size() - 1) + ")"},
      {"lzw", "<< /Filter /LZWDecode >>", lzw_encode(hello, true), {}, hello},
      {"lzw late change",
       "<< /Filter /LZWDecode /DecodeParms << /EarlyChange 0 >> >>",
       lzw_encode(hello, false),
       {},
       hello},
      {"lzw without end code",
       "<< /Filter /LZWDecode >>",
       lzw_encode(hello, true, false),
       {},
       hello},
      {"lzw over its limit", "<< /Filter /LZWDecode >>", lzw_encode(hello, true), 10,
       "error: couldn't decompress stream (limit 10)"},
      {"brotli", "<< /Filter /BrotliDecode >>", brotli_encode(hello), {}, hello},
      {"ascii85", "<< /Filter /ASCII85Decode >>", "87cURDZ~>", {}, "Hello"},
      {"ascii85 no marker", "<< /Filter /ASCII85Decode >>", "FCfN8", {}, "test"},
      {"ascii85 zero group", "<< /Filter /ASCII85Decode >>", "!!~>", {}, std::string(1, '\0')},
      {"ascii85 lone character", "<< /Filter /ASCII85Decode >>", "FCfN8F", {}, "test"},
      {"ascii85 marker not last", "<< /Filter /ASCII85Decode >>", "FCfN8~> more", {}, "test"},
      {"ascii85 z in a group",
       "<< /Filter /ASCII85Decode >>",
       "FCz",
       {},
       "error: couldn't decompress stream (z character is not allowed in the middle of a group)"},
      {"ascii85 out of range",
       "<< /Filter /ASCII85Decode >>",
       "uuuuu",
       {},
       "error: couldn't decompress stream (group value out of range)"},
      {"asciihex", "<< /Filter /ASCIIHexDecode >>", "48656C6C6F> anything", {}, "Hello"},
      {"asciihex odd", "<< /Filter /ASCIIHexDecode >>", "ABC", {}, "\xAB\xC0"},
      {"asciihex bad digit",
       "<< /Filter /ASCIIHexDecode >>",
       "4G",
       {},
       "error: couldn't decompress stream (invalid hexadecimal character)"},
      {"run length",
       "<< /Filter /RunLengthDecode >>",
       "\x02"
       "abc\xFE"
       "x\x80",
       {},
       "abcxxx"},
      {"run length short",
       "<< /Filter /RunLengthDecode >>",
       "\x05"
       "ab",
       {},
       "ab"},
      {"two filters",
       "<< /Filter [/ASCIIHexDecode /ASCII85Decode] >>",
       "3837635552445a7e3e",
       {},
       "Hello"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(decode(c.dict, c.content, c.limit)), c.want) << c.name;
}

// LZW and Flate are lenient: data that stops early gives a correct beginning rather than an error.
// How far a decoder gets is not fixed, so the result is compared with a prefix of its own length.
TEST(LoaderFilters, DamagedCompressedDataKeepsWhatDecodedBefore) {
  // Enough text for every LZW code width and a full table.
  std::string sample;
  // A fixed seed gives the same text on each run. The unsigned product wraps, and the upper bits
  // select one of the letters a to e.
  uint32_t x = 12345;
  for (int i = 0; i < 60000; ++i) {
    x = x * 1103515245 + 12345;
    sample += static_cast<char>('a' + (x >> 16) % 5);
  }
  for (bool early : {true, false}) {
    const std::string dict = early ? "<< /Filter /LZWDecode >>"
                                   : "<< /Filter /LZWDecode /DecodeParms << /EarlyChange 0 >> >>";
    // The whole round trip comes first: it shows that encoder and decoder change code width at the
    // same points in both modes, without which the cut case would prove little.
    EXPECT_EQ(text(decode(dict, lzw_encode(sample, early))), sample) << early;
    const std::string cut = lzw_encode(sample, early).substr(0, 20000);
    auto r = decode(dict, cut);
    ASSERT_TRUE(r);
    // Without this floor an empty result would pass the prefix check.
    EXPECT_GT(r->size(), 1000u);
    EXPECT_EQ(*r, sample.substr(0, r->size()));
  }
  const std::string z = zlib_compress(sample);
  auto cut = decode("<< /Filter /FlateDecode >>", z.substr(0, z.size() / 2));
  ASSERT_TRUE(cut);
  EXPECT_GT(cut->size(), 1000u);
  EXPECT_EQ(*cut, sample.substr(0, cut->size()));
  // A damaged checksum keeps every byte.
  std::string bad_sum = z;
  // A zlib stream ends with its checksum, so a flipped bit in the last byte leaves the compressed
  // data itself intact.
  bad_sum.back() ^= 1;
  EXPECT_EQ(text(decode("<< /Filter /FlateDecode >>", bad_sum)), sample);
}

// A Flate stream cut short or broken still gives what came before, and says so to a caller that
// asks; a whole one, small or past what the decoder keeps at first, says nothing.
TEST(LoaderFilters, FlateDataThatEndsEarlyIsNamed) {
  std::string small = "0 0 1 rg 10 10 50 50 re f ", large;
  // 17 MiB is more than the 16 MiB a piece may hold, so this text also takes the path of large
  // streams; the growing numbers keep it from being one short repeat.
  for (size_t i = 0; large.size() < (size_t{17} << 20); ++i) large += fmt::format("{} ", i * 7919);
  for (const std::string* data : {&small, &large}) {
    const std::string z = zlib_compress(*data);
    std::string broken = z;
    // XOR with a value other than zero is sure to change the byte.
    broken[z.size() / 2] ^= 0x55;
    const struct {
      const char* what;
      std::string content;
      bool damaged;
    } cases[] = {
        {"whole", z, false},
        {"cut to 10 bytes", z.substr(0, 10), true},
        {"cut at half", z.substr(0, z.size() / 2), true},
        {"broken in the middle", broken, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " of " + std::to_string(data->size()));
      std::string damaged;
      auto r = loader_stream_decoded_content(stream("<< /Filter /FlateDecode >>", c.content),
                                             kLoaderDecodeLimit, &damaged);
      ASSERT_TRUE(r);
      // Full equality must hold for the whole stream and must fail for each damaged one, so a
      // decoder that hides damage or loses data is caught by the same line.
      EXPECT_EQ(r->size() == data->size() && *r == *data, !c.damaged);
      // The case starting with 'b' is the broken one. A changed byte in the middle may decode to
      // wrong bytes before the damage shows, so only the whole and cut streams must match as a
      // prefix.
      EXPECT_TRUE(*r == data->substr(0, r->size()) || c.what[0] == 'b');
      EXPECT_EQ(damaged, c.damaged ? "FlateDecode: the data is damaged or ends early" : "");
    }
  }
}

// Brotli is strict where Flate and LZW are lenient: damaged data gives an error of kind
// InvalidStream and no partial bytes.
TEST(LoaderFilters, BrotliRefusesDamage) {
  std::string b = brotli_encode(std::string(5000, 'q') + "tail");
  b[b.size() / 2] ^= 0x5A;
  b.resize(b.size() - 2);
  auto r = decode("<< /Filter /BrotliDecode >>", b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LoaderErrorKind::InvalidStream);
  // `rfind` from position 0 can match only at the start, so this tests the fixed prefix and leaves
  // the reason after it open.
  EXPECT_EQ(
      loader_error_display(r.error()).rfind("invalid stream: Brotli decompression failed: ", 0), 0u)
      << loader_error_display(r.error());
}

TEST(LoaderFilters, PredictorsAndTheirParameters) {
  // Two rows of a type byte and four data bytes. Type 2 adds the byte above: the first row has
  // zeros above it and gives 1s, the second adds 1 to those and gives 2s.
  const std::string png_rows("\x02\x01\x01\x01\x01\x02\x01\x01\x01\x01", 10);
  const std::string png_want("\x01\x01\x01\x01\x02\x02\x02\x02", 8);
  // Flate data written as hex digits, for the cases with two filters; they append the '>' that
  // ends the hex data.
  const std::string hex_of_flate = [&] {
    std::string z = zlib_compress(png_rows), h;
    for (unsigned char c : z) h += fmt::format("{:02x}", c);
    return h;
  }();
  struct Case {
    const char* name;
    std::string dict;
    std::string data;  // compressed with Flate unless the dictionary names other filters
    std::string want;
  };
  // By hand, the Paeth row 01 02 gives 01, then 2 + 1 = 03. The average row below it gives 1 + (0
  // + 1) / 2 = 01, then 1 + (1 + 3) / 2 = 03, each half rounded down. For TIFF, 0x47 in 2 bit
  // samples is 1, 0, 1 and a tail of 3; the running sums 1, 1, 2 with the tail kept make 0x5B. In
  // 16 bits, 0x00FF + 0x0100 is 0x01FF, so the carry crosses the byte. In 1 bit, one leading 1
  // carries through the whole row. A predictor handed to ASCIIHexDecode changes nothing.
  const Case cases[] = {
      {"png up", "/DecodeParms << /Predictor 12 /Columns 4 >>", png_rows, png_want},
      {"png paeth and average", "/DecodeParms << /Predictor 15 /Columns 2 >>",
       std::string("\x04\x01\x02\x03\x01\x01", 6), std::string("\x01\x03\x01\x03", 4)},
      {"png type 7", "/DecodeParms << /Predictor 12 /Columns 4 >>", std::string("\x07\0\0\0\0", 5),
       "error: IO error (invalid PNG filter type (7))"},
      {"png trailing type byte", "/DecodeParms << /Predictor 12 /Columns 4 >>",
       std::string("\x00\x01\x02\x03\x04\x00", 6), "error: IO error (failed to fill whole buffer)"},
      // The tag of a cut last row is read before its length.
      {"png unknown type on a cut last row", "/DecodeParms << /Predictor 12 /Columns 4 >>",
       std::string("\x00\x01\x02\x03\x04\x09\x00", 7),
       "error: IO error (invalid PNG filter type (9))"},
      {"png row as long as the data", "/DecodeParms << /Predictor 12 /Columns 5 >>",
       std::string("\x00\x01\x02\x03\x04", 5),
       "error: IO error (PNG predictor row is longer than the data)"},
      {"tiff 8 bit", "/DecodeParms << /Predictor 2 /Colors 3 /Columns 2 >>",
       std::string("\x10\x20\x30\x01\x02\x03", 6), std::string("\x10\x20\x30\x11\x22\x33", 6)},
      // A cut last row is undone as far as it goes.
      {"tiff cut last row", "/DecodeParms << /Predictor 2 /Colors 3 /Columns 2 >>",
       std::string("\x10\x20\x30\x01\x02\x03\x05\x06\x07\x01", 10),
       std::string("\x10\x20\x30\x11\x22\x33\x05\x06\x07\x06", 10)},
      // Bits past a row's last sample stay as they came.
      {"tiff 2 bit tail", "/DecodeParms << /Predictor 2 /BitsPerComponent 2 /Columns 3 >>",
       std::string("\x47", 1), std::string("\x5B", 1)},
      {"tiff 16 bit", "/DecodeParms << /Predictor 2 /BitsPerComponent 16 /Columns 2 >>",
       std::string("\x01\x00\x00\xFF", 4), std::string("\x01\x00\x01\xFF", 4)},
      {"tiff 1 bit", "/DecodeParms << /Predictor 2 /BitsPerComponent 1 /Columns 8 >>",
       std::string("\x80", 1), std::string("\xFF", 1)},
      {"tiff 3 bit", "/DecodeParms << /Predictor 2 /BitsPerComponent 3 >>", "abc",
       "error: couldn't decompress stream (TIFF Predictor 2 supports only 1-, 2-, 4-, 8- or 16-bit "
       "components)"},
      {"tiff 32 bit", "/DecodeParms << /Predictor 2 /BitsPerComponent 32 >>", "abcd",
       "error: couldn't decompress stream (TIFF Predictor 2 supports only 1-, 2-, 4-, 8- or 16-bit "
       "components)"},
      {"unknown predictor", "/DecodeParms << /Predictor 7 /Columns 4 >>", png_rows, png_rows},
      // One dictionary serves every filter of the chain.
      {"shared parameters",
       "/Filter [/ASCIIHexDecode /FlateDecode] /DecodeParms << /Predictor 12 /Columns 4 >>",
       hex_of_flate + ">", png_want},
      // An array gives each filter its own parameters.
      {"parameters per filter",
       "/Filter [/ASCIIHexDecode /FlateDecode] /DecodeParms [null << /Predictor 12 /Columns 4 >>]",
       hex_of_flate + ">", png_want},
      {"parameters of another filter",
       "/Filter [/ASCIIHexDecode /FlateDecode] /DecodeParms [<< /Predictor 12 /Columns 4 >> null]",
       hex_of_flate + ">", png_rows},
  };
  for (const Case& c : cases) {
    // A case that names its own filters brings data already encoded for them; the others get
    // FlateDecode put in front and their data compressed here.
    const bool own = c.dict.find("/Filter") != std::string::npos;
    const std::string dict =
        "<< " + (own ? "" : std::string("/Filter /FlateDecode ")) + c.dict + " >>";
    EXPECT_EQ(text(decode(dict, own ? c.data : zlib_compress(c.data))), c.want) << c.name;
  }
}

// The same bad `/Filter` has two outcomes: asking for the list reports the wrong type, while
// asking for the content treats the stream as having no filter.
TEST(LoaderFilters, FilterListShapes) {
  auto bad = loader_stream_filters(stream("<< /Filter 3 >>", ""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(loader_error_display(bad.error()),
            "object has wrong type; expected type Name or Array but found type Integer");
  auto element = loader_stream_filters(stream("<< /Filter [5 0 R] >>", ""));
  ASSERT_FALSE(element);
  EXPECT_EQ(loader_error_display(element.error()),
            "object has wrong type; expected type Name but found type Reference");
  // A malformed list decodes to the raw bytes, still under the limit.
  EXPECT_EQ(text(loader_stream_decoded_content(stream("<< /Filter 3 >>", "abc"), 3)), "abc");
  // The limit also covers bytes that pass through undecoded: 3 bytes do not fit in 2.
  EXPECT_EQ(text(loader_stream_decoded_content(stream("<< /Filter 3 >>", "abc"), 2)),
            "error: couldn't decompress stream (limit 2)");
}

// 1 GiB of zeros deflated, in 1 MiB steps.
std::string gigabyte_of_zeros() {
  // Zeroed allocator fields make zlib use its own allocation functions.
  z_stream z{};
  deflateInit(&z, 1);
  // One buffer is fed 1024 times, so the gigabyte itself is never held.
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[65536];
  for (int i = 0; i < 1024; ++i) {
    // zlib takes a non-const input pointer but only reads through it. Each step must set it back
    // to the start, because deflate moves it along.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    // Only the last step finishes the stream; finishing earlier would end it before the remaining
    // zeros.
    const int flush = i == 1023 ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer may mean that more is waiting, so the call is repeated until it leaves
    // room; by then this step's input is used up as well.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

TEST(LoaderFilters, GigabyteOfZerosStopsAtTheLimit) {
  const LoaderStream s = stream("<< /Filter /FlateDecode >>", gigabyte_of_zeros());
  // The decode runs in a child so that its peak memory can be checked along with its result. The
  // result is a plain bool, so the lambda itself checks that the failure is the output limit with
  // the expected number and not some other error.
  const auto run = folaria::testing::run_in_child([&] {
    auto r = loader_stream_decompress(s, kLoaderDecodeLimit);
    return !r && r.error().kind == LoaderErrorKind::DecompressFailed &&
           r.error().decompress.kind == DecompressCauseKind::OutputLimit &&
           r.error().decompress.limit == kLoaderDecodeLimit;
  });
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->result) << "the decode must fail with the 256 MiB limit";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Refused holding a few MiB of it, not the limit's 256 MiB.
  EXPECT_LT(run->peak_kib, 128L * 1024) << "peak resident kilobytes";
#endif
}

// Data longer than what a decoder keeps before it knows the data's length (a bomb is counted, not
// kept, past it) still decodes whole under a larger limit, and is refused under a smaller one.
TEST(LoaderFilters, StreamsPastWhatIsKeptDecodeWhole) {
  // 17 MiB, just past the 16 MiB of one piece.
  std::string data;
  for (size_t i = 0; data.size() < (size_t{17} << 20); ++i) data += fmt::format("{} ", i * 7919);
  std::string run_length;
  for (size_t at = 0; at < data.size(); at += 128) {
    const size_t n = std::min<size_t>(128, data.size() - at);
    // A literal run stores its length minus one: 128 bytes are written as 127, and a shorter last
    // run accordingly. The value 128 is left free for the end mark added after the loop.
    run_length += static_cast<char>(n - 1);
    run_length.append(data, at, n);
  }
  run_length += '\x80';
  const struct {
    const char* dict;
    std::string content;
  } cases[] = {
      {"<< /Filter /FlateDecode >>", zlib_compress(data)},
      {"<< /Filter /LZWDecode >>", lzw_encode(data, true)},
      {"<< /Filter /RunLengthDecode >>", run_length},
      {"<< /Filter /BrotliDecode >>", brotli_encode(data)},
  };
  for (const auto& c : cases) {
    // Compared inside EXPECT_TRUE, since a failing EXPECT_EQ would print megabytes of text.
    EXPECT_TRUE(text(decode(c.dict, c.content, kLoaderDecodeLimit)) == data) << c.dict;
    // The limit is inclusive, so a limit of exactly the data's length must pass and one byte less
    // must fail.
    EXPECT_TRUE(text(decode(c.dict, c.content, data.size())) == data) << c.dict;
    EXPECT_EQ(text(decode(c.dict, c.content, data.size() - 1)),
              "error: couldn't decompress stream (limit " + std::to_string(data.size() - 1) + ")")
        << c.dict;
  }
}

// A stream decoded past one piece is held in pieces, each made once: text-like data (a few times
// its input) is held as it decodes, repetitive data (hundreds of times its input, as a bomb) is
// counted past what is held and decoded again. Both come out whole in order, under the loader's
// limit and at their exact length, and are refused one byte under it.
TEST(LoaderFilters, StreamsOfManyPiecesComeOutWhole) {
  std::string varied;
  for (size_t i = 0; varied.size() < (size_t{20} << 20); ++i)
    varied += fmt::format("{} {} Td ({}) Tj\n", i * 7919 % 612, i % 792, i * 104729);
  std::string repeated;
  while (repeated.size() < (size_t{20} << 20)) repeated += "0 0 m 1 1 l S\n";
  // Only literal runs are made, even for the repeated text, so this encoding is slightly longer
  // than its data in both cases.
  auto run_length_of = [](const std::string& data) {
    std::string out;
    for (size_t at = 0; at < data.size(); at += 128) {
      const size_t n = std::min<size_t>(128, data.size() - at);
      out += static_cast<char>(n - 1);
      out.append(data, at, n);
    }
    return out + '\x80';
  };
  for (const std::string* data : {&varied, &repeated}) {
    const struct {
      const char* dict;
      std::string content;
    } cases[] = {
        {"<< /Filter /FlateDecode >>", zlib_compress(*data)},
        {"<< /Filter /LZWDecode >>", lzw_encode(*data, true)},
        {"<< /Filter /RunLengthDecode >>", run_length_of(*data)},
        {"<< /Filter /BrotliDecode >>", brotli_encode(*data)},
    };
    for (const auto& c : cases) {
      const std::string name = std::string(c.dict) + (data == &varied ? " varied" : " repeated");
      auto pieces = loader_stream_decoded_pieces(stream(c.dict, c.content), kLoaderDecodeLimit);
      ASSERT_TRUE(pieces) << name;
      // More than 20 MiB cannot fit in one piece of at most 16 MiB.
      EXPECT_GE(pieces->parts.size(), 2u) << name;
      for (const std::string& p : pieces->parts) EXPECT_LE(p.size(), size_t{16} << 20) << name;
      // `join` takes the pieces apart as it goes, so the checks on their number and size have to
      // come before it.
      EXPECT_TRUE(std::move(*pieces).join() == *data) << name;
      EXPECT_TRUE(text(decode(c.dict, c.content, data->size())) == *data) << name;
      EXPECT_EQ(
          text(decode(c.dict, c.content, data->size() - 1)),
          "error: couldn't decompress stream (limit " + std::to_string(data->size() - 1) + ")")
          << name;
    }
  }
}

}  // namespace
}  // namespace folaria::loader
