#pragma once
// A small JBIG2 encoder for tests and benchmarks. It composes the page it expects with its own
// pixel-level code, so a decoded page can be compared with what was meant.
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <vector>

namespace ovtest::jbig2 {

struct Img {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> px;  // one byte per pixel, 1 = black
  Img() = default;
  Img(uint32_t w_, uint32_t h_, uint8_t fill = 0) : w(w_), h(h_), px(size_t(w_) * h_, fill) {}
  int get(int64_t x, int64_t y) const {
    if (x < 0 || y < 0 || x >= w || y >= h) return 0;
    return px[size_t(y) * w + size_t(x)];
  }
  void set(int64_t x, int64_t y, int v) { px[size_t(y) * w + size_t(x)] = uint8_t(v); }
  bool operator==(const Img&) const = default;
};

// Random pixels with density `black` out of 256; `runs` makes horizontal runs (text-like).
Img random_img(std::mt19937& rng, uint32_t w, uint32_t h, int black = 64, bool runs = false);
// Pixel-level composition with T.88 operators (0 OR, 1 AND, 2 XOR, 3 XNOR, 4 REPLACE).
void compose(Img& dst, const Img& src, int64_t x, int64_t y, int op);
// One-bit rows, MSB first, byte aligned: the layout of a PBM body and of MMR input.
std::vector<uint8_t> pack_rows(const Img& img);

// The MQ encoder of T.88 Annex E.
class MqEncoder {
 public:
  MqEncoder();
  void encode(std::vector<uint8_t>& cx, uint32_t index, int bit);
  std::vector<uint8_t> finish();  // flushes and appends the FF AC marker

 private:
  void renorm();
  void byte_out();
  uint32_t a_, c_, ct_;
  std::vector<uint8_t> out_;  // out_[0] is the byte before the first
};

struct At {
  int x = 0, y = 0;
};

// Generic region coding of an image into an existing coder and context array.
void encode_generic(MqEncoder& mq, std::vector<uint8_t>& cx, const Img& img, int tmpl, bool tpgdon,
                    const std::vector<At>& at, const Img* skip = nullptr);
// Generic refinement coding of `img` against `ref` at offsets dx, dy.
void encode_refinement(MqEncoder& mq, std::vector<uint8_t>& cx, const Img& img, const Img& ref,
                       int dx, int dy, int tmpl, const std::vector<At>& at, bool tpgron);
// Arithmetic integer (IAx) and symbol ID (IAID) coding; `cx` has 512 or 2^len cells.
void encode_int(MqEncoder& mq, std::vector<uint8_t>& cx, std::optional<int32_t> value);
void encode_iaid(MqEncoder& mq, std::vector<uint8_t>& cx, uint32_t len, uint32_t id);

class BitWriter {
 public:
  void bits(uint64_t v, unsigned n);
  void align();
  void bytes(const std::vector<uint8_t>& b);
  std::vector<uint8_t> take();
  size_t size() const { return out_.size(); }

 private:
  std::vector<uint8_t> out_;
  unsigned fill_ = 0;
};

struct HuffLine {
  int32_t low;
  uint8_t prefix, range;
  int kind;  // 0 normal, 1 lower, 2 upper, 3 oob
};
// Huffman coding with a table given by lines (codes assigned as in T.88 B.3).
class HuffEncoder {
 public:
  explicit HuffEncoder(std::vector<HuffLine> lines);
  static HuffEncoder standard(int n);
  void encode(BitWriter& w, std::optional<int32_t> value) const;

 private:
  std::vector<HuffLine> lines_;
  std::vector<uint32_t> codes_;
};

// A text region instance: S as CURS before the corner adjustment, T as TI.
struct Instance {
  uint32_t id = 0;
  int32_t s = 0, t = 0;
  bool refine = false;
  int32_t rdw = 0, rdh = 0, rdx = 0, rdy = 0;
  Img refined;  // the refined bitmap when `refine`
};

struct TextParams {
  bool huffman = false, refine = false, transposed = false;
  int logstrips = 0, refcorner = 1, combop = 0, defpixel = 0, dsoffset = 0, rtemplate = 0;
  std::vector<At> rat{{-1, -1}, {-1, -1}};
  // Huffman table selections: FS (B.6, B.7), DS (B.8-B.10), DT (B.11-B.13), RDW..RDY (B.14,
  // B.15), RSIZE (B.1).
  int sel_fs = 0, sel_ds = 0, sel_dt = 0, sel_rd = 1;
};

// Renders the instances exactly as the text region procedure places them.
void render_text(Img& region, const std::vector<Img>& syms, const std::vector<Instance>& inst,
                 const TextParams& p);

struct NewSymbol {
  Img bitmap;           // for aggregates filled by the encoder
  int kind = 0;         // 0 generic/collective, 1 refinement, 2 aggregate
  uint32_t ref_id = 0;  // refinement reference
  int32_t rdx = 0, rdy = 0;
  std::vector<Instance> parts;  // aggregate instances (ids into input + earlier new symbols)
};

struct SymbolDictParams {
  bool huffman = false, refagg = false;
  int tmpl = 0, rtemplate = 0;
  std::vector<At> at{{3, -1}, {-3, -1}, {2, -2}, {-2, -2}};
  std::vector<At> rat{{-1, -1}, {-1, -1}};
  bool mmr_collective = false;  // Huffman path: the collective bitmaps as MMR (via mmr_coder)
  bool retain = false, use_retained = false;
  int dh_table = 4, dw_table = 2;  // Huffman: B.4 or B.5, B.2 or B.3
};

// Builds a stream of segments and the page it should decode to.
class StreamBuilder {
 public:
  uint32_t next_number = 0;
  Img page;
  std::vector<std::vector<Img>> dictionaries;  // exported symbols by dictionary index
  // Coder state carried between dictionaries that retain contexts.
  std::vector<uint8_t> retained_generic, retained_refinement;

  void segment(uint8_t type, const std::vector<uint32_t>& refs, const std::vector<uint8_t>& data,
               bool unknown_length = false, uint32_t number = UINT32_MAX);
  void page_info(uint32_t w, uint32_t h, int defpixel = 0, uint32_t declared_height = 0);
  uint32_t generic_region(const Img& img, uint32_t x, uint32_t y, int op, int tmpl, bool tpgdon,
                          std::vector<At> at = {}, bool intermediate = false,
                          bool unknown_length = false);
  // MMR-coded generic region from T.6 data made elsewhere.
  uint32_t mmr_region(const Img& img, const std::vector<uint8_t>& t6, uint32_t x, uint32_t y,
                      int op);
  uint32_t refinement_region(const Img& target, const Img& reference, uint32_t x, uint32_t y,
                             int op, int tmpl, bool tpgron, std::optional<uint32_t> ref_segment,
                             std::vector<At> at = {{-1, -1}, {-1, -1}}, bool intermediate = false);
  // Returns the segment number; the exported symbols are appended to `dictionaries`.
  uint32_t symbol_dictionary(const std::vector<uint32_t>& input_dicts,
                             std::vector<std::vector<NewSymbol>> classes,
                             const std::vector<bool>& export_flags, const SymbolDictParams& p);
  // T.6 (MMR) coding of a bitmap, supplied by the test (for example through libtiff's tools).
  std::function<std::vector<uint8_t>(const Img&)> mmr_coder;
  uint32_t text_region(const std::vector<uint32_t>& dicts, uint32_t w, uint32_t h, uint32_t x,
                       uint32_t y, int op, const std::vector<Instance>& inst, const TextParams& p,
                       bool intermediate = false, uint32_t declared_instances = UINT32_MAX);
  uint32_t pattern_dictionary(const std::vector<Img>& patterns, int tmpl, bool mmr = false);
  uint32_t halftone_region(uint32_t pattern_dict, const std::vector<Img>& patterns, uint32_t w,
                           uint32_t h, uint32_t x, uint32_t y, int op, uint32_t hgw, uint32_t hgh,
                           int32_t hgx, int32_t hgy, uint16_t hrx, uint16_t hry,
                           const std::vector<uint32_t>& gray, int tmpl, bool enable_skip,
                           int hcombop, int defpixel, bool mmr = false);
  void end_of_page();
  void end_of_file();
  // Stored intermediate regions by segment number (for refinement references).
  std::vector<std::pair<uint32_t, Img>> stored;

  std::vector<uint8_t> bytes;  // the segments, sequential organisation, no file header
  // A standalone file: file header + the segments, sequential or random-access.
  std::vector<uint8_t> file(bool sequential) const;

 private:
  struct Seg {
    std::vector<uint8_t> header, data;
  };
  std::vector<Seg> segs_;
};

}  // namespace ovtest::jbig2
