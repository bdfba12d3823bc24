/*
 * Cuts a content stream into operations, each an operator with the operands before it.
 * ContentLexer::next gathers operands until an operator ends the operation; `BI` hands over to
 * read_inline_image, which has to find where the binary samples stop. It tries the length worked
 * out from the dictionary, then trial decoding, then a look at what follows, for which a second,
 * strict lexer runs over the later bytes. When the data is not final, a cut sets incomplete_ and
 * leaves resume_ at a point to read again from. The result points into the lexer's own members, so
 * the next call overwrites it.
 */
#include "pdf/syntax/content.h"

#include <algorithm>

#include "pdf/syntax/filter.h"
#include "pdf/syntax/xref.h"

namespace folaria::syntax {

namespace {
bool operand_start(uint8_t c) {
  return c == '(' || c == '+' || c == '-' || c == '.' || c == '/' || c == '<' || c == '[' ||
         is_digit(c);
}
constexpr size_t kMaxOperands = 256;
}  // namespace

std::optional<PdfName> content_read_operator(PdfReader& r) {
  if (r.peek() < 0 || !is_regular(r.data[r.pos])) return std::nullopt;
  size_t s = r.pos;
  bool hash = false;
  while (r.pos < r.len && is_regular(r.data[r.pos])) {
    hash |= r.data[r.pos] == '#';
    ++r.pos;
  }
  if (r.pos >= r.len) r.eod = true;
  ByteView v = r.slice(s, r.pos);
  if (!hash) return PdfName::borrowed(v);
  return pdf_decode_name(v);
}

std::optional<DictRef> content_parse_inline_dict(PdfReader& r) {
  return pdf_parse_dict(r, content_operand_context(), true);
}

bool content_skip_id_eol(PdfReader& r) {
  if (r.pos >= r.len) {
    r.eod = true;
    return false;
  }
  // One white-space character, or one CR LF pair, separates ID from the samples. Skipping more
  // would eat samples whose bytes happen to be white space.
  uint8_t c = r.data[r.pos];
  if (!is_ws(c)) return false;
  if (c == '\r' && r.pos + 1 < r.len && r.data[r.pos + 1] == '\n') {
    r.pos += 2;
  } else {
    ++r.pos;
  }
  return true;
}

std::optional<std::vector<PdfNumber>> content_operands_numbers(const std::vector<PdfObject>& ops) {
  std::vector<PdfNumber> out;
  out.reserve(ops.size());
  for (const auto& o : ops) {
    if (o.index() != kNumber) return std::nullopt;
    out.push_back(std::get<PdfNumber>(o));
  }
  return out;
}

std::optional<PdfObject> content_inline_dict_get(const PdfDict& d, std::string_view full,
                                                 std::string_view abbrev) {
  // The full key wins whenever it is present; the abbreviation is not consulted even if the full
  // key's value cannot be got.
  if (d.contains(full)) return pdf_dict_get_object(d, full);
  return pdf_dict_get_object(d, abbrev);
}

void ContentLexer::push_operand(PdfObject o) {
  if (operands_.size() < kMaxOperands) {
    operands_.push_back(std::move(o));
    return;
  }
  // Past 256 operands the oldest is overwritten, so the last 256 survive. After 258 pushes, slots
  // 0 and 1 hold the newest two and ring_ is 2.
  operands_[ring_] = std::move(o);
  ring_ = (ring_ + 1) % kMaxOperands;
  wrapped_ = true;
}

// Puts a wrapped ring back in reading order: with ring_ at 2, slot 2 holds the oldest operand and
// rotates to the front. Has to run before the operands are handed out.
void ContentLexer::finish_operands() {
  if (wrapped_)
    std::rotate(operands_.begin(), operands_.begin() + static_cast<long>(ring_), operands_.end());
  ring_ = 0;
  wrapped_ = false;
}

// Steps over one name, one run of regular characters or one delimiter, then white space and
// comments. The result tells whether anything moved; next would spin on the same byte if it went
// on after false.
bool ContentLexer::skip_bad_token() {
  PdfReader& r = reader_;
  size_t s = r.pos;
  if (r.pos < r.len) {
    uint8_t c = r.data[r.pos];
    if (c == '/') {
      ++r.pos;
      while (r.pos < r.len && is_regular(r.data[r.pos])) ++r.pos;
    } else if (is_regular(c)) {
      while (r.pos < r.len && is_regular(r.data[r.pos])) ++r.pos;
    } else if (is_delim(c) && c != '%') {
      ++r.pos;
    }
  }
  pdf_skip_ws_and_comments(r);
  return r.pos > s;
}

std::optional<ContentOperation> ContentLexer::next() {
  PdfReader& r = reader_;
  operands_.clear();
  ring_ = 0;
  wrapped_ = false;
  op_.reset();
  incomplete_ = false;
  r.eod = false;
  // White space and comments, noting where a cut comment began.
  while (true) {
    while (r.pos < r.len && is_ws(r.data[r.pos])) ++r.pos;
    if (r.pos < r.len && r.data[r.pos] == '%') {
      size_t c = r.pos;
      while (r.pos < r.len && r.data[r.pos] != '\r' && r.data[r.pos] != '\n') ++r.pos;
      if (r.pos >= r.len) {
        // Reading resumes at the %, not at the cut, or the rest of the comment would be read as
        // content.
        if (!final_) resume_ = c;
        incomplete_ = !final_;
        return std::nullopt;
      }
      continue;
    }
    break;
  }
  // From here an incomplete return leaves resume_ at the operation's first byte, so the whole
  // operation is read again once more data is there.
  if (!final_) resume_ = r.pos;
  op_start_ = r.pos;
  const PdfObjectContext ctx = content_operand_context();
  while (true) {
    if (r.pos >= r.len) {
      incomplete_ = !final_;
      return std::nullopt;
    }
    uint8_t c = r.data[r.pos];
    if (operand_start(c)) {
      size_t s = r.pos;
      r.eod = false;
      auto o = pdf_parse_object(r, ctx);
      if (o) {
        // An object that touches the end of a piece may be cut short, `12` for `123`, so it is not
        // accepted yet.
        if (!final_ && r.eod) {
          incomplete_ = true;
          return std::nullopt;
        }
        push_operand(std::move(*o));
        pdf_skip_ws_and_comments(r);
        continue;
      }
      r.pos = s;
      // What fails as an object may still be a run of regular characters; it is dropped as an
      // unknown word together with the operands before it, in strict mode too.
      if (auto kw = content_read_operator(r)) {
        if (!final_ && r.eod) {
          incomplete_ = true;
          return std::nullopt;
        }
        operands_.clear();
        ring_ = 0;
        wrapped_ = false;
        pdf_skip_ws_and_comments(r);
        continue;
      }
      if (!final_ && r.eod) {
        incomplete_ = true;
        return std::nullopt;
      }
      if (strict_) return std::nullopt;
      if (c == '/') {
        if (skip_bad_token()) {
          operands_.clear();
          ring_ = 0;
          wrapped_ = false;
          continue;
        }
      }
      return std::nullopt;
    }
    r.eod = false;
    auto kw = content_read_operator(r);
    // No word here means a delimiter that starts no operand, such as `)`. Strict reading gives up
    // and jumps to the end; otherwise one token is skipped and the operands gathered so far are
    // dropped.
    if (!kw) {
      if (!final_ && r.eod) {
        incomplete_ = true;
        return std::nullopt;
      }
      if (strict_) {
        r.pos = r.len;
        return std::nullopt;
      }
      if (skip_bad_token()) {
        operands_.clear();
        ring_ = 0;
        wrapped_ = false;
        continue;
      }
      r.pos = r.len;
      return std::nullopt;
    }
    // An operator at the end of a piece may be the start of a longer one, as `B` is of `BT`.
    if (!final_ && r.pos >= r.len) {
      incomplete_ = true;
      return std::nullopt;
    }
    if (kw->text() == "BI") {
      op_ = std::move(kw);
      return read_inline_image();
    }
    op_ = std::move(kw);
    resume_ = r.pos;
    finish_operands();
    // Both pointers refer to members that the next call clears, so callers have to finish with
    // them first.
    return ContentOperation{&*op_, &operands_};
  }
}

// ---- inline images ----

namespace {
std::optional<int> components_of(const PdfObject& cs, bool* indexed) {
  *indexed = false;
  if (cs.index() == kName) {
    std::string_view n = std::get<PdfName>(cs).text();
    if (n == "G" || n == "DeviceGray") return 1;
    if (n == "RGB" || n == "DeviceRGB") return 3;
    if (n == "CMYK" || n == "DeviceCMYK") return 4;
    return std::nullopt;
  }
  if (cs.index() == kArray) {
    PdfArrayIter it(std::get<PdfArray>(cs));
    auto first = it.next();
    if (!first || first->index() != 1 || std::get<1>(*first).index() != kName) return std::nullopt;
    std::string_view n = std::get<PdfName>(std::get<1>(*first)).text();
    if (n != "I" && n != "Indexed") return std::nullopt;
    // After the type name an Indexed array has exactly three entries: base, highest index and
    // table. Each sample is one index, hence one component whatever the base.
    if (it.count_remaining() != 3) return std::nullopt;
    *indexed = true;
    return 1;
  }
  return std::nullopt;
}

// The bytes of an inline image's samples, from its size, bits and colour space; none when the
// dictionary does not settle them.
std::optional<uint64_t> inline_sample_bytes(const PdfDict& d) {
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"Width", "W"},
      {"Height", "H"},
      {"ColorSpace", "CS"},
      {"BitsPerComponent", "BPC"},
      {"ImageMask", "IM"}};
  for (const auto& [full, ab] : kPairs) {
    if (d.contains(full) && d.contains(ab)) {
      auto a = pdf_dict_get_object(d, full), b = pdf_dict_get_object(d, ab);
      // With both spellings present and different, neither can be relied on, so the size counts as
      // unsettled.
      if (!a || !b || !pdf_object_equal(*a, *b)) return std::nullopt;
    }
  }
  auto wobj = content_inline_dict_get(d, "Width", "W");
  auto hobj = content_inline_dict_get(d, "Height", "H");
  if (!wobj || !hobj) return std::nullopt;
  auto w = pdf_object_as_i32(*wobj), h = pdf_object_as_i32(*hobj);
  if (!w || !h || *w < 1 || *h < 1) return std::nullopt;
  bool mask = false;
  if (auto im = content_inline_dict_get(d, "ImageMask", "IM"); im && im->index() != kNull) {
    if (im->index() != kBool) return std::nullopt;
    mask = std::get<bool>(*im);
  }
  std::optional<int32_t> bpc;
  if (auto b = content_inline_dict_get(d, "BitsPerComponent", "BPC"); b && b->index() != kNull) {
    bpc = pdf_object_as_i32(*b);
    if (!bpc) return std::nullopt;
  }
  int comps = 1;
  int bits = 1;
  if (mask) {
    if (bpc && *bpc != 1) return std::nullopt;
  } else {
    auto cs = content_inline_dict_get(d, "ColorSpace", "CS");
    if (!cs) return std::nullopt;
    bool indexed = false;
    auto n = components_of(*cs, &indexed);
    if (!n) return std::nullopt;
    comps = *n;
    if (!bpc) return std::nullopt;
    int maxb = indexed ? 8 : 16;
    if (*bpc != 1 && *bpc != 2 && *bpc != 4 && *bpc != 8 && *bpc != 16) return std::nullopt;
    if (*bpc > maxb) return std::nullopt;
    bits = *bpc;
  }
  // Rows are padded to whole bytes: 10 RGB pixels at 1 bit are 30 bits, (30 + 7) / 8 = 4 bytes a
  // row, so 20 bytes for 5 rows.
  uint64_t row = (static_cast<uint64_t>(*w) * bits * comps + 7) / 8;
  if (row > UINT64_MAX / static_cast<uint64_t>(*h)) return std::nullopt;
  return row * static_cast<uint64_t>(*h);
}

bool inline_filtered(const PdfDict& d) {
  auto filter = d.contains("Filter") ? pdf_dict_get_object(d, "Filter") : std::nullopt;
  auto is_empty = [](const std::optional<PdfObject>& o) {
    if (!o || o->index() == kNull) return true;
    if (o->index() == kArray)
      return std::get<PdfArray>(*o).view().empty() ||
             PdfArrayIter(std::get<PdfArray>(*o)).count_remaining() == 0;
    return false;
  };
  return !is_empty(filter) || !is_empty(pdf_dict_get_object(d, "F"));
}
}  // namespace

// Settles the length of an unfiltered image by arithmetic and confirms it by finding white space
// and `EI` right after the samples. When the dictionary is not enough or the `EI` is not there,
// the default result sends the caller to its search.
InlineLengthResult content_inline_image_length(ByteView data, const PdfDict& d, bool final,
                                               size_t distance) {
  InlineLengthResult search;
  if (inline_filtered(d)) return search;
  const std::optional<uint64_t> size = inline_sample_bytes(d);
  if (!size) return search;
  const uint64_t n64 = *size;
  const size_t r = data.size();
  auto undecidable = [&]() -> InlineLengthResult {
    if (final) return search;
    // At the least one byte more than now, or the samples, white space, `EI` and one following
    // byte, counted from the operation's start. With 100 sample bytes, 50 bytes at hand and a
    // distance of 30 that is max(51, 104) + 30 = 134. From 268435457 on, the search is used
    // instead of waiting.
    uint64_t need = std::max<uint64_t>(r + 1, n64 + 4) + distance;
    InlineLengthResult nm;
    nm.kind = need < 268435457ull ? InlineLength::NeedMore : InlineLength::SearchNeeded;
    return nm;
  };
  if (n64 >= r) return undecidable();
  size_t n = static_cast<size_t>(n64);
  if (!is_ws(data[n])) return search;
  size_t k = n;
  while (k < r && is_ws(data[k])) ++k;
  if (k >= r) return undecidable();
  if (r - k < 2) return undecidable();
  if (data[k] != 'E' || data[k + 1] != 'I') return search;
  if (k + 2 == r) {
    if (!final) return undecidable();
  } else if (is_regular(data[k + 2])) {
    return search;
  }
  InlineLengthResult c;
  c.kind = InlineLength::Computed;
  c.length = n;
  c.consume = k + 2;
  return c;
}

namespace {
bool only_space_and_comments(ByteView d) {
  bool comment = false;
  for (uint8_t c : d) {
    if (comment) {
      comment = c != '\r' && c != '\n';
    } else if (c == '%') {
      comment = true;
    } else if (!is_ws(c)) {
      return false;
    }
  }
  return true;
}

// Whether the bytes after a candidate "EI" read as content (strict lexing, path operators with
// usable operands), up to 21 operations or a text-showing one. Content that ends cleanly before
// that reads as content too: an image near the end of its stream is followed by few operations.
bool validates_as_content(ByteView d, bool final, bool* out_of_data) {
  ContentLexer lx(d, true, final);
  for (int i = 0; i < 21; ++i) {
    const size_t before = lx.reader().pos;
    auto op = lx.next();
    if (!op) {
      if (final && only_space_and_comments(d.subspan(before))) return true;
      if (lx.incomplete() || lx.reader().pos >= d.size()) *out_of_data = true;
      return false;
    }
    std::string_view k = op->op->text();
    if (k == "Tj" || k == "'" || k == "\"" || k == "TJ") break;
    static constexpr std::pair<std::string_view, size_t> kPath[] = {
        {"m", 2}, {"l", 2}, {"c", 6}, {"v", 4}, {"y", 4}, {"h", 0}, {"re", 4}};
    for (const auto& [name, count] : kPath) {
      if (k == name) {
        auto nums = content_operands_numbers(*op->operands);
        // Extra operands pass, so `1 2 3 m` reads as content, but a missing or non-numeric one
        // does not.
        if (!nums || nums->size() < count) return false;
      }
    }
  }
  if (lx.reader().pos >= d.size()) *out_of_data = true;
  return true;
}

// Whether the data of a filtered image, cut at a candidate "EI", decodes to all the samples that
// its dictionary announces: an "EI" inside compressed data leaves the decode short.
bool decodes_whole(const PdfDict& dict, ByteView data, uint64_t samples) {
  StreamDecodeResult r = filter_decode_chain(dict, data, ImageDecodeHint{}, samples);
  return r.ok() && r.bytes().size() >= samples;
}

// The stream filters, whose output length can be checked cheaply; the image filters cannot.
bool stream_filters_only(const PdfDict& dict) {
  const PdfFilterList fl = filter_read_list(dict);
  if (fl.filters.empty()) return false;
  for (PdfFilter f : fl.filters)
    if (f != PdfFilter::AsciiHex && f != PdfFilter::Ascii85 && f != PdfFilter::Lzw &&
        f != PdfFilter::Flate && f != PdfFilter::RunLength)
      return false;
  return true;
}
}  // namespace

std::optional<ContentOperation> ContentLexer::read_inline_image() {
  PdfReader& r = reader_;
  r.eod = false;
  auto dict = content_parse_inline_dict(r);
  if (!dict) {
    incomplete_ = !final_ && r.eod;
    return std::nullopt;
  }
  if (!content_skip_id_eol(r)) {
    incomplete_ = !final_ && r.eod;
    return std::nullopt;
  }
  const size_t start = r.pos;
  ByteView all(r.data, r.len);
  ByteView data = all.subspan(start);
  // Common exit once the end is known: adds the image as the last operand, moves past `EI` and
  // lets resume_ follow. The push has to come before finish_operands, which straightens the ring.
  auto finish = [&](size_t len, size_t next) -> std::optional<ContentOperation> {
    push_operand(PdfObject(PdfStream{*dict, all.subspan(start, len)}));
    r.pos = next;
    skip_ws_only(r);
    resume_ = r.pos;
    finish_operands();
    return ContentOperation{&*op_, &operands_};
  };
  InlineLengthResult lr = content_inline_image_length(data, **dict, final_, start - op_start_);
  if (lr.kind == InlineLength::Computed) return finish(lr.length, start + lr.consume);
  if (lr.kind == InlineLength::NeedMore) {
    incomplete_ = true;
    return std::nullopt;
  }
  // A filtered image whose dictionary settles its sample count ends at the first "EI" before
  // which its data decodes whole; only when none does is the content after "EI" looked at. The
  // search stays within what the stream filters could make of the samples (hexadecimal text with
  // white space at most about triples them), so that broken data goes to the look-ahead as soon
  // in a stream read in pieces as in a whole one.
  if (!strict_ && stream_filters_only(**dict)) {
    if (const std::optional<uint64_t> samples = inline_sample_bytes(**dict)) {
      // For 1000 sample bytes the reach is 4 * 1000 + 65536 = 69536 bytes; the comparison first
      // keeps the product from overflowing.
      const uint64_t reach =
          *samples > (UINT64_MAX - 65536) / 4 ? UINT64_MAX : 4 * *samples + 65536;
      size_t at = start;
      bool exhausted = false;
      for (int tried = 0;; ++tried) {
        size_t p = find_bytes(all, "EI", at);
        if (p == std::string_view::npos) break;
        // The limit counts each `EI` met, also those that are part of a longer word, and so bounds
        // the number of trial decodes.
        if (tried == 256 || p - start > reach) {
          exhausted = true;
          break;
        }
        at = p + 2;
        if (p + 2 < all.size() && is_regular(all[p + 2])) continue;
        if (!decodes_whole(**dict, all.subspan(start, p - start), *samples)) continue;
        if (!final_ && p + 2 >= all.size()) break;
        return finish(p - start, p + 2);
      }
      // Within reach the right `EI` may still be to come, so wait; otherwise fall through to the
      // look-ahead.
      if (!final_ && !exhausted && all.size() - start <= reach) {
        incomplete_ = true;
        return std::nullopt;
      }
    }
  }
  // Not reset between candidates: one that was rejected for lack of data could have been the right
  // one, so a later one must not be accepted until more arrives.
  bool out_of_data = false;
  size_t cur = start;
  int candidates = 0;
  while (true) {
    size_t p = find_bytes(all, "EI", cur);
    if (p == std::string_view::npos) {
      if (!final_) {
        incomplete_ = true;
        return std::nullopt;
      }
      // The stream ended without an `EI`, so `BI` is returned without an image operand.
      r.pos = cur;
      finish_operands();
      resume_ = r.pos;
      return ContentOperation{&*op_, &operands_};
    }
    if (p + 2 < all.size() && is_regular(all[p + 2])) {
      cur = p + 3;
      continue;
    }
    if (p + 2 >= all.size()) r.eod = true;
    // Strict reading takes the first `EI` that stands alone, which also keeps the look-ahead from
    // nesting within itself. After 256 examined candidates the next is taken unexamined, which
    // bounds the work.
    bool accept = strict_ || candidates >= 256;
    if (!accept) {
      ++candidates;
      ByteView D = all.subspan(p + 2);
      size_t s = 0;
      bool rejected = false;
      for (int kws = 0; kws < 256 && !accept && !rejected; ++kws) {
        size_t ne = s < D.size() ? find_bytes(D, "EI", s) : std::string_view::npos;
        size_t nb = s < D.size() ? find_bytes(D, "BI", s) : std::string_view::npos;
        if (ne == std::string_view::npos && nb == std::string_view::npos) {
          if (final_) {
            accept = true;
            break;
          }
          incomplete_ = true;
          return std::nullopt;
        }
        // Another image seems to begin before the next `EI`, so the bytes after the candidate must
        // read as content; if they do not, the candidate is taken to lie inside the samples and
        // the search moves on.
        if (nb != std::string_view::npos && (ne == std::string_view::npos || nb < ne) &&
            ne != std::string_view::npos) {
          bool ood = false;
          bool ok = validates_as_content(D, final_, &ood);
          out_of_data |= ood;
          if (!ok) {
            rejected = true;
            break;
          }
          s = nb + 1;
          continue;
        }
        // Otherwise the nearer keyword, or the only one, is tested: a dictionary that parses right
        // after it accepts the candidate, and a failure moves the scan on past it.
        size_t kw =
            (ne != std::string_view::npos && (nb == std::string_view::npos || ne < nb)) ? ne : nb;
        PdfReader t(D.data(), D.size(), kw + 2);
        t.eod = false;
        auto d2 = content_parse_inline_dict(t);
        if (t.eod) out_of_data = true;
        if (d2) {
          accept = true;
          break;
        }
        s = kw + 1;
      }
      if (rejected) {
        cur = p + 2;
        continue;
      }
      // Also reached when 256 rounds settled nothing: not being rejected is enough.
      accept = true;
    }
    if (!final_ && (out_of_data || r.eod)) {
      incomplete_ = true;
      return std::nullopt;
    }
    return finish(p - start, p + 2);
  }
}

}  // namespace folaria::syntax
