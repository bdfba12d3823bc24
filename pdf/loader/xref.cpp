/*
 * Reads one cross-reference section at a byte offset, from either the classic text table or a
 * stream object, into an entry map and a trailer dictionary. loader_read_xref_section first
 * corrects the offset, then tries the table if "xref" stands there, and turns to the stream reader
 * when the table does not match. Both readers require an integer Size and return the same section
 * type, so callers need not know which form was read. The two trailer checks run against an xref
 * that is already filled: one consults only the map, the other also parses the object that Root
 * points to.
 */
#include "pdf/loader/xref.h"

#include "pdf/loader/filters.h"
#include "pdf/loader/load.h"
#include "pdf/loader/parser.h"

namespace folaria::loader {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes a run of leading digits off `in`. With no digit, or a value past 64 bits, it returns none
// and leaves `in` as it was.
std::optional<uint64_t> digits_u64(std::string_view& in) {
  size_t k = 0;
  uint64_t v = 0;
  while (k < in.size() && is_digit(in[k])) {
    // Tests before multiplying: v * 10 + digit fits exactly when v is at most (UINT64_MAX - digit)
    // / 10, so the next line cannot wrap.
    if (v > (UINT64_MAX - static_cast<uint64_t>(in[k] - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(in[k] - '0');
    ++k;
  }
  if (k == 0) return std::nullopt;
  in.remove_prefix(k);
  return v;
}

void skip_white_comments(std::string_view& in) { loader_parse_space(in); }

const LoaderError kParse = LoaderError::of(LoaderErrorKind::ParseFailed);

// The classic table at `in` (which begins with "xref"); none on any mismatch.
std::optional<LoaderXrefSection> read_table(const LoaderReader& reader, std::string_view in) {
  in.remove_prefix(4);
  loader_take(in, " ");
  if (!loader_parse_eol(in)) return std::nullopt;
  LoaderXrefSection sec;
  bool any = false;
  for (;;) {
    // The subsection header is matched on a copy and committed to `in` only when complete, so text
    // that is not a header, such as "trailer", is still there for the code after the loop.
    std::string_view h = in;
    auto first = digits_u64(h);
    if (!first || !loader_take(h, " ")) break;
    std::string_view count_at = h;
    auto count = loader_parse_unsigned(count_at);
    if (!count) break;
    h = count_at;
    loader_take(h, " ");
    if (!loader_parse_eol(h)) break;
    in = h;
    any = true;
    // Rows run until one fails to match, whatever count the header gave. A following header such
    // as "3 1" ends the run too: it reads as two numbers but has no 'n' or 'f' after them.
    for (uint64_t i = 0;; ++i) {
      std::string_view r = in;
      auto off = loader_parse_unsigned(r);
      if (!off || !loader_take(r, " ")) break;
      auto gen = loader_parse_unsigned(r);
      if (!gen || !loader_take(r, " ")) break;
      if (r.empty() || (r[0] != 'n' && r[0] != 'f')) break;
      const bool used = r[0] == 'n';
      r.remove_prefix(1);
      // The end of a row is two bytes, and the order matters: for " \r\n" the first choice takes "
      // \r" and leaves "\n", at which the next row fails. A lone "\n" or "\r" passes only when not
      // strict.
      if (!(loader_take(r, " \r") || loader_take(r, " \n") || loader_take(r, "\r\n") ||
            (!reader.strict && (loader_take(r, "\n") || loader_take(r, "\r")))))
        break;
      in = r;
      const uint64_t number = *first + i;
      // Free rows and out-of-range ones are left out of the map but still advance i, so later rows
      // keep their numbers. The bounds also make the two narrowing casts below lossless.
      if (used && *gen < 65536 && number < 4294967296ull)
        sec.xref.insert(static_cast<uint32_t>(number),
                        LoaderXrefInFile{*off, static_cast<uint16_t>(*gen)});
    }
  }
  if (!any) return std::nullopt;
  skip_white_comments(in);
  if (!loader_take(in, "trailer")) return std::nullopt;
  skip_white_comments(in);
  LoaderParseLimits limits;
  auto trailer = loader_parse_dictionary(in, limits);
  if (!trailer) return std::nullopt;
  const LoaderObject* size = trailer->find("Size");
  if (!size || !size->as_int()) return std::nullopt;
  sec.xref.size = static_cast<uint32_t>(static_cast<uint64_t>(*size->as_int()));
  sec.trailer = std::move(*trailer);
  return sec;
}

LoaderResult<LoaderXrefSection> read_stream(const LoaderReader& reader, uint64_t offset) {
  LoaderLoadingSet fresh;
  auto parsed =
      loader_parse_indirect_object(reader.buffer.substr(static_cast<size_t>(offset)), offset,
                                   std::nullopt, reader, fresh, false, std::nullopt);
  if (!parsed) return kParse;
  LoaderStream* st = parsed->object.as_stream();
  if (!st) return kParse;
  // A reference into the parsed stream: the edits below change its dictionary in place, and what
  // is left at the end becomes the trailer.
  LoaderDictionary& d = st->dictionary;
  std::string data;
  const bool decoded = d.contains("Filter");
  if (!decoded) data = std::move(st->content);
  if (decoded) {
    auto dec = loader_stream_decompress(*st, reader.decode_limit);
    if (!dec) return dec.error();
    data = std::move(*dec);
    // The filter keys go because the data is now decoded. Size, Index and W are looked up only
    // after these edits, so their pointers are not held across a change to the dictionary.
    d.remove("DecodeParms");
    d.remove("Filter");
    d.insert("Length", LoaderObject::integer(static_cast<int64_t>(data.size())));
  }
  const LoaderObject* size = d.find("Size");
  if (!size || !size->as_int()) return kParse;
  const int64_t declared = *size->as_int();
  LoaderXrefSection sec;
  sec.xref.size = static_cast<uint32_t>(static_cast<uint64_t>(declared));

  std::vector<std::pair<int64_t, int64_t>> index;
  const LoaderObject* idx = d.find("Index");
  bool all_int = idx && idx->as_array();
  // One element that is not an integer discards the whole Index, and the section then covers 0 up
  // to Size.
  if (all_int)
    for (const LoaderObject& e : *idx->as_array()) all_int = all_int && e.as_int();
  if (all_int) {
    const LoaderArray& a = *idx->as_array();
    // Takes (first, count) pairs; an odd element at the end has no partner and is ignored.
    for (size_t i = 0; i + 1 < a.size(); i += 2)
      index.push_back({*a[i].as_int(), *a[i + 1].as_int()});
  } else {
    index.push_back({0, declared});
  }
  const LoaderObject* w = d.find("W");
  if (!w || !w->as_array() || w->as_array()->size() < 3) return kParse;
  int64_t width[3];
  // Each element must be an integer, even those past the third, though only the first three are
  // used as widths.
  for (const LoaderObject& e : *w->as_array())
    if (!e.as_int()) return kParse;
  for (int k = 0; k < 3; ++k) {
    width[k] = *(*w->as_array())[k].as_int();
    // Eight bytes is the most that `field` can shift into its 64-bit value without losing the high
    // ones.
    if (width[k] < 0 || width[k] > 8) return kParse;
  }
  const uint64_t row = static_cast<uint64_t>(width[0] + width[1] + width[2]);
  // Zero-width rows would make the bound below divide by zero.
  if (row == 0) return kParse;
  uint64_t total = 0;
  for (const auto& [first, count] : index) {
    if (count < 0) return kParse;
    if (__builtin_add_overflow(total, static_cast<uint64_t>(count), &total)) return kParse;
  }
  // The bound divides by the row width itself (rows of one or two bytes are not refused) and
  // rounds up, so data that ends inside its last row reads up to there and reports the short row.
  if (total > data.size() / row + (data.size() % row ? 1 : 0)) return kParse;
  size_t pos = 0;
  // Reads a big-endian number and advances pos; a width of 0 reads nothing and gives 0. It does
  // not check the end of the data, so the row loop must do that first.
  auto field = [&](int64_t wdt) {
    uint64_t v = 0;
    for (int64_t k = 0; k < wdt; ++k) v = (v << 8) | static_cast<uint8_t>(data[pos++]);
    return v;
  };
  for (const auto& [first, count] : index) {
    for (int64_t i = 0; i < count; ++i) {
      if (data.size() - pos < row)
        return LoaderError::io_error(LoaderIoKind::UnexpectedEof, "failed to fill whole buffer");
      const uint32_t number = static_cast<uint32_t>(static_cast<uint64_t>(first + i));
      // With no type column each row counts as type 1, an in-file entry.
      const uint64_t type = width[0] == 0 ? 1 : field(width[0]);
      // The fields are read before the type is examined, so a row of type 0 or of an unknown type
      // is consumed whole and the next one starts at the right byte.
      const uint64_t f2 = field(width[1]);
      const uint64_t f3 = field(width[2]);
      if (type == 1) {
        sec.xref.insert(number,
                        LoaderXrefInFile{static_cast<uint32_t>(f2), static_cast<uint16_t>(f3)});
      } else if (type == 2) {
        sec.xref.insert(number,
                        LoaderXrefCompressed{static_cast<uint32_t>(f2), static_cast<uint16_t>(f3)});
      }
    }
  }
  // These keys describe the stream, not the document, so they are dropped before the dictionary is
  // handed on as the trailer.
  d.remove("Length");
  d.remove("W");
  d.remove("Index");
  sec.trailer = std::move(d);
  return sec;
}

}  // namespace

// Matches "number generation obj" at the very start of b, with at least one separator between the
// parts.
std::optional<LoaderObjectId> loader_match_object_header(std::string_view b) {
  auto sep = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; };
  size_t k = 0;
  uint64_t num = 0;
  // Lets in one digit more than the ten allowed, so that an overlong number is seen and refused
  // instead of being cut short. The generation below does the same with six against five.
  while (k < b.size() && is_digit(b[k]) && k < 11)
    num = num * 10 + static_cast<uint64_t>(b[k++] - '0');
  if (k == 0 || k > 10 || num > UINT32_MAX) return std::nullopt;
  size_t s = k;
  while (k < b.size() && sep(b[k])) ++k;
  if (k == s) return std::nullopt;
  s = k;
  uint64_t gen = 0;
  while (k < b.size() && is_digit(b[k]) && k - s < 6)
    gen = gen * 10 + static_cast<uint64_t>(b[k++] - '0');
  if (k == s || k - s > 5 || gen > 65535) return std::nullopt;
  s = k;
  while (k < b.size() && sep(b[k])) ++k;
  if (k == s) return std::nullopt;
  if (b.substr(k, 3) != "obj") return std::nullopt;
  k += 3;
  if (k < b.size()) {
    const char c = b[k];
    // "obj" must end as a word: "12 0 obj<<" matches, "12 0 objx" does not.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return std::nullopt;
  }
  return LoaderObjectId{static_cast<uint32_t>(num), static_cast<uint16_t>(gen)};
}

// Returns the offset unchanged when strict, when past the end, or when a table or object header
// already stands there. Otherwise it looks for the nearest "xref" within about 64 bytes either
// side, and gives the offset back if there is none.
uint64_t loader_adjust_xref_offset(const LoaderReader& reader, uint64_t offset) {
  const std::string_view b = reader.buffer;
  if (reader.strict || offset >= b.size()) return offset;
  if (b.substr(static_cast<size_t>(offset), 4) == "xref") return offset;
  if (loader_match_object_header(b.substr(static_cast<size_t>(offset)))) return offset;
  const uint64_t lo = offset >= 64 ? offset - 64 : 0;
  const uint64_t top = std::min<uint64_t>(offset + 64, b.size());
  const uint64_t hi = top >= 4 ? top - 4 : 0;
  std::optional<uint64_t> best;
  for (uint64_t p = lo; p < hi; ++p) {
    if (b.substr(static_cast<size_t>(p), 4) != "xref") continue;
    // Skips the tail of "startxref", which would often be the closest hit.
    if (p >= 5 && b.substr(static_cast<size_t>(p - 5), 5) == "start") continue;
    const uint64_t d = p > offset ? p - offset : offset - p;
    // The strict comparison keeps the earlier of two equally distant hits.
    if (!best || d < (*best > offset ? *best - offset : offset - *best)) best = p;
  }
  return best.value_or(offset);
}

LoaderResult<LoaderXrefSection> loader_read_xref_section(const LoaderReader& reader,
                                                         uint64_t offset) {
  offset = loader_adjust_xref_offset(reader, offset);
  // substr throws for a position beyond the end, and the adjustment passes such offsets through.
  // An offset equal to the size gives an empty view and fails in the stream reader.
  if (offset > reader.buffer.size()) return kParse;
  const std::string_view at = reader.buffer.substr(static_cast<size_t>(offset));
  if (loader_starts_with(at, "xref")) {
    if (auto t = read_table(reader, at)) return std::move(*t);
  }
  return read_stream(reader, offset);
}

// Decides from the map alone, without parsing. The generation is compared only for in-file
// entries; another kind of entry is accepted on its number.
bool loader_trailer_root_listed(const LoaderXref& xref, const LoaderDictionary& candidate) {
  const LoaderObject* root = candidate.find("Root");
  const LoaderObjectId* r = root ? root->as_ref() : nullptr;
  if (!r) return false;
  auto it = xref.entries.find(r->number);
  if (it == xref.entries.end()) return false;
  if (const auto* f = std::get_if<LoaderXrefInFile>(&it->second))
    return f->generation == r->generation;
  return true;
}

bool loader_trailer_root_is_catalog(const LoaderXref& xref, const LoaderReader& reader,
                                    const LoaderDictionary& candidate) {
  const LoaderObject* root = candidate.find("Root");
  const LoaderObjectId* r = root ? root->as_ref() : nullptr;
  if (!r) return false;
  auto it = xref.entries.find(r->number);
  if (it == xref.entries.end()) return false;
  const auto* f = std::get_if<LoaderXrefInFile>(&it->second);
  // Only an in-file entry can be checked here, so a root held in an object stream gives false. The
  // offset test keeps the substr below in range.
  if (!f || f->generation != r->generation || f->offset >= reader.buffer.size()) return false;
  LoaderLoadingSet fresh;
  auto p = loader_parse_indirect_object(reader.buffer.substr(f->offset), f->offset, std::nullopt,
                                        reader, fresh, true, std::nullopt);
  if (!p) return false;
  const LoaderDictionary* d = p->object.as_dict();
  if (!d) return false;
  const LoaderObject* type = d->find("Type");
  // A dictionary with Pages is accepted even if its Type is absent or different.
  return (type && type->is_name("Catalog")) || d->contains("Pages");
}

}  // namespace folaria::loader
