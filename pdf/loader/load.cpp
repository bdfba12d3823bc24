/*
 * Turns the bytes of a PDF file into its table of objects, starting from the cross-reference
 * entries. Objects that lie directly in the file are parsed in parallel, each within a span that
 * ends at the next known offset, and the object streams among them are then expanded in id order,
 * so the outcome does not hang on thread timing. A single object can also be loaded in the middle
 * of a parse, as for a stream length given by reference; a list of ids being loaded stops cycles
 * and long chains. Parsing members of object streams draws on a shared allowance of units, and
 * unused units are returned. Strict readers stop at errors that others answer by repairing or
 * dropping the object.
 */
#include "pdf/loader/load.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "pdf/loader/decrypt.h"
#include "pdf/loader/parser.h"

namespace folaria::loader {

namespace {

// The most units one object stream member may draw from the allowance, however long its span is.
constexpr uint64_t kMemberShare = 4194304;

// The threads for parsing `bytes` of objects when the caller left the count to the pool (0). Less
// than a couple of MiB parse in milliseconds on the calling thread, less processor time than
// starting the pool's workers (or waking them for each of the hundreds of small object streams of
// a file) and letting them spin down again. A count the caller chose is kept.
int fan_out(int threads, uint64_t bytes) {
  constexpr uint64_t kFanOutBytes = uint64_t(2) << 20;
  // With a count of 0, 1 MiB gives 1 thread, while exactly 2 MiB stays 0 and leaves the choice to
  // the pool. A count of 4 stays 4 for any size.
  return threads == 0 && bytes < kFanOutBytes ? 1 : threads;
}

// The keyword is optional here: a missing "endobj" is no error.
void skip_tail(std::string_view& s) {
  loader_parse_space(s);
  loader_take(s, "endobj");
  loader_parse_space(s);
}

// The content length of a stream whose data begins after `data_start`, settled by a unique
// "endstream" candidate inside the window; none when there is no single candidate.
std::optional<size_t> repair_length(std::string_view window) {
  if (window.size() < 9) return std::nullopt;
  std::optional<size_t> found;
  for (size_t i = window.find("endstream"); i != std::string_view::npos && i + 9 <= window.size();
       i = window.find("endstream", i + 1)) {
    // At position 0 there is no line end before the keyword, and a candidate needs one.
    if (i == 0) continue;
    size_t eol = 0;
    // The line end belongs to the keyword and not to the content. In "abc\r\nendstream" the
    // keyword is at 5 and the content length is 3. CR LF has to be tested before the single
    // characters, or the CR would be left in the content.
    if (i >= 2 && window[i - 2] == '\r' && window[i - 1] == '\n') {
      eol = 2;
    } else if (window[i - 1] == '\r' || window[i - 1] == '\n') {
      eol = 1;
    } else {
      // The keyword in the middle of a line is taken as stream data.
      continue;
    }
    std::string_view after = window.substr(i + 9);
    loader_parse_space(after);
    // The keyword alone could occur inside the data, so it counts only when "endobj" follows as a
    // whole word, with at most white space between the two.
    if (!loader_take(after, "endobj")) continue;
    if (!after.empty() && !loader_is_white(static_cast<uint8_t>(after[0]))) continue;
    // With two fitting places nothing tells which is the true end, so neither is used.
    if (found) return std::nullopt;
    found = i - eol;
  }
  return found;
}

}  // namespace

// Parses one "number generation obj" with its value. Positions are relative to `bytes`; `offset`
// is only passed into the error. `span_end` is relative too and bounds just the search for a lost
// stream end, while the normal parse may read to the end of `bytes`.
LoaderResult<LoaderParsed> loader_parse_indirect_object(std::string_view bytes, uint64_t offset,
                                                        std::optional<LoaderObjectId> expected,
                                                        const LoaderReader& reader,
                                                        LoaderLoadingSet& loading, bool repair,
                                                        std::optional<uint64_t> span_end) {
  const LoaderError invalid = LoaderError::indirect(offset);
  std::string_view s = bytes;
  loader_parse_space(s);
  auto id = loader_parse_object_id(s);
  if (!id || !loader_take(s, "obj")) return invalid;
  loader_parse_space(s);
  // A well-formed header with another id has its own error kind, so a caller can tell it from
  // bytes that are no object at all.
  if (expected && *expected != *id) return LoaderError::of(LoaderErrorKind::ObjectIdMismatch);

  LoaderParseLimits limits;
  // The dictionary is tried on a copy, so `s` still stands at the value when it turns out to be
  // something else and has to be read again.
  std::string_view t = s;
  auto dict = loader_parse_dictionary(t, limits);
  // A hard limit ends the parse at once; going on would read the same value a second time as a
  // direct object.
  if (limits.hard) return invalid;
  bool is_stream = false;
  // Kept from before the look for "stream": when that keyword or its line end is missing, the
  // object is a plain dictionary and reading resumes from here.
  const std::string_view after_dict = t;
  if (dict) {
    loader_parse_space(t);
    if (loader_take(t, "stream")) {
      while (!t.empty() && (t[0] == ' ' || t[0] == '\t')) t.remove_prefix(1);
      is_stream = loader_parse_eol(t).has_value();
    }
  }
  if (!is_stream) {
    // A dictionary read as a direct object gives the same value: keep it rather than read twice.
    if (dict) {
      s = after_dict;
      skip_tail(s);
      return LoaderParsed{*id, LoaderObject::dictionary(std::move(*dict))};
    }
    // Fresh limits, so that what the dictionary attempt used up is not charged to this one.
    LoaderParseLimits direct_limits;
    auto o = loader_parse_direct_object(s, direct_limits, direct_limits.depth);
    if (!o) return invalid;
    skip_tail(s);
    return LoaderParsed{*id, std::move(*o)};
  }

  // `t` is always a tail of `bytes`, so the difference is what has been consumed: 40 bytes with 25
  // left put the data at 15.
  const size_t data_start = bytes.size() - t.size();
  std::optional<int64_t> length;
  if (const LoaderObject* l = dict->find("Length")) {
    if (const int64_t* i = l->as_int()) {
      length = *i;
    } else if (const LoaderObjectId* r = l->as_ref()) {
      // Passing on the same loading set is what stops a length that refers back to an object being
      // loaded. Any failure just leaves the length unknown.
      auto v = loader_load_object_during_parse(reader, r->number, r->generation, loading);
      if (v && v->as_int()) length = *v->as_int();
    }
  }
  // Without a usable length the stream is returned with no content but with the position of its
  // data, so that it can be settled later. loader_load_objects reports such streams through
  // `unsettled`.
  if (!length) {
    LoaderStream st{std::move(*dict), std::string(), data_start};
    skip_tail(t);
    return LoaderParsed{*id, LoaderObject::stream(std::move(st))};
  }
  if (*length < 0) return invalid;
  const uint64_t len = static_cast<uint64_t>(*length);
  // Compared in 64 bits before any narrowing, so a huge length cannot wrap into a small one.
  if (len <= t.size()) {
    std::string_view after = t.substr(static_cast<size_t>(len));
    loader_parse_eol(after);
    // The length is believed only if "endstream" stands right after the data, with an optional
    // line end between them. Otherwise the repair below is tried.
    if (loader_take(after, "endstream")) {
      LoaderStream st = loader_stream_new(std::move(*dict), std::string(t.substr(0, len)));
      skip_tail(after);
      return LoaderParsed{*id, LoaderObject::stream(std::move(st))};
    }
  }
  if (!repair || reader.strict) return invalid;
  // The search must not run into the next object, whose own "endstream" would make the result
  // ambiguous or wrong. The span is clamped to the bytes at hand.
  uint64_t end = span_end ? std::min<uint64_t>(*span_end, bytes.size()) : bytes.size();
  if (end < data_start) return invalid;
  std::string_view window = bytes.substr(data_start, static_cast<size_t>(end - data_start));
  auto cut = repair_length(window);
  if (!cut) return invalid;
  LoaderStream st = loader_stream_new(std::move(*dict), std::string(window.substr(0, *cut)));
  // Only the line end lies between the cut and the accepted keyword, so the first match from the
  // cut is that keyword; its 9 characters are then passed over.
  std::string_view after = window.substr(window.find("endstream", *cut) + 9);
  skip_tail(after);
  return LoaderParsed{*id, LoaderObject::stream(std::move(st))};
}

LoaderResult<LoaderParsed> loader_parse_object_at(const LoaderReader& reader, uint64_t offset,
                                                  std::optional<LoaderObjectId> expected,
                                                  LoaderLoadingSet& loading,
                                                  std::optional<uint64_t> span_end) {
  if (offset > reader.buffer.size()) return LoaderError::of(LoaderErrorKind::InvalidByteOffset);
  std::optional<uint64_t> rel;
  // From a file position to one relative to the object; an end before the object becomes 0, which
  // leaves no window for a repair.
  if (span_end) rel = *span_end >= offset ? *span_end - offset : 0;
  auto r = loader_parse_indirect_object(reader.buffer.substr(static_cast<size_t>(offset)), offset,
                                        expected, reader, loading, true, rel);
  if (r) {
    // A stream without a known length holds a data position relative to its object. It is made
    // absolute here: 40 in an object at 1000 becomes 1040. If the sum overflows, the position is
    // dropped rather than kept wrong.
    if (LoaderStream* st = r->object.as_stream(); st && st->start_position) {
      uint64_t abs = 0;
      if (__builtin_add_overflow(*st->start_position, offset, &abs)) {
        st->start_position.reset();
      } else {
        st->start_position = abs;
      }
    }
  }
  return r;
}

LoaderResult<LoaderParsed> loader_parse_object_fresh(const LoaderReader& reader,
                                                     std::string_view bytes) {
  // Starts with no ids being loaded and accepts any id. Nothing here shifts a stream's start
  // position, so it stays relative to `bytes`.
  LoaderLoadingSet fresh;
  return loader_parse_indirect_object(bytes, 0, std::nullopt, reader, fresh, true, std::nullopt);
}

// The end is the nearest of the next recorded offset, the cross-reference start and the end of the
// file. With offsets 10, 90 and 300 and the cross-reference at 250, the object at 90 ends at 250.
// `reader.offsets` must be sorted for the binary search, which looks for an offset strictly
// greater than the object's own.
LoaderResult<uint64_t> loader_span_end(const LoaderReader& reader, uint64_t offset) {
  const uint64_t len = reader.buffer.size();
  if (offset > len) return LoaderError::of(LoaderErrorKind::InvalidByteOffset);
  uint64_t end = len;
  auto it = std::upper_bound(reader.offsets.begin(), reader.offsets.end(), offset);
  if (it != reader.offsets.end()) end = std::min<uint64_t>(end, *it);
  if (reader.document.xref_start > offset)
    end = std::min<uint64_t>(end, reader.document.xref_start);
  return end;
}

LoaderResult<LoaderObject> loader_load_object_during_parse(const LoaderReader& reader,
                                                           uint32_t number, uint16_t generation,
                                                           LoaderLoadingSet& loading) {
  const LoaderObjectId want{number, generation};
  // This function never takes an id out of the set again, so the 16 counts each load made with the
  // same set and not just the current depth.
  if (loading.ids.size() >= 16) return LoaderError::of(LoaderErrorKind::DereferenceLimit);
  // Meeting an id already in the set is reported as a cycle. Without this, a stream whose length
  // refers to itself would recurse until the count above ran out.
  if (std::find(loading.ids.begin(), loading.ids.end(), want) != loading.ids.end())
    return LoaderError::with_id(LoaderErrorKind::ReferenceCycle, want);
  loading.ids.push_back(want);
  auto it = reader.document.xref.entries.find(number);
  if (it == reader.document.xref.entries.end())
    return LoaderError::of(LoaderErrorKind::MissingXrefEntry);
  if (const auto* c = std::get_if<LoaderXrefCompressed>(&it->second)) {
    auto ct = reader.document.xref.entries.find(c->container);
    // The container has to lie directly in the file, which keeps the lookup to one level: an
    // object stream inside another one is refused.
    if (ct == reader.document.xref.entries.end() ||
        !std::holds_alternative<LoaderXrefInFile>(ct->second))
      return LoaderError::of(LoaderErrorKind::InvalidObjectStream,
                             "Object stream container must be an ordinary in-file object");
    auto container = loader_load_object_during_parse(reader, c->container, 0, loading);
    if (!container) return container.error();
    const LoaderStream* st = container->as_stream();
    if (!st) return LoaderError::wrong_type("Stream", loader_object_type_name(*container));
    // One member is wanted, so one member's share is enough; the reader's own allowance is not
    // touched.
    std::atomic<uint64_t> allowance{kMemberShare};
    auto members = loader_find_in_object_stream(*st, reader.decode_limit, allowance, number);
    if (!members) return members.error();
    for (LoaderParsed& m : *members)
      if (m.id == want) return std::move(m.object);
    return LoaderError::of(LoaderErrorKind::MissingXrefEntry);
  }
  const auto& in_file = std::get<LoaderXrefInFile>(it->second);
  if (in_file.generation != generation) return LoaderError::of(LoaderErrorKind::MissingXrefEntry);
  auto end = loader_span_end(reader, in_file.offset);
  if (!end) return end.error();
  // The wanted id is passed as expected, so an entry that points at some other object fails
  // instead of returning it.
  auto parsed = loader_parse_object_at(reader, in_file.offset, want, loading, *end);
  if (!parsed) return parsed.error();
  if (reader.security) {
    const LoaderObject* enc = reader.document.trailer.find("Encrypt");
    const LoaderObjectId* er = enc ? enc->as_ref() : nullptr;
    // The object that the trailer's Encrypt refers to is returned as it was parsed. Members of
    // object streams do not get here: they returned above, and their container went through this
    // step when it was loaded.
    if (er && *er != want) {
      if (auto e = loader_decrypt_object(*reader.security, number, generation, parsed->object))
        return LoaderError::decryption_failed(*e);
    }
  }
  return std::move(parsed->object);
}

LoaderResult<int64_t> loader_object_as_integer(const LoaderObject& o) {
  return loader_as_integer(o);
}

std::optional<LoaderObjectId> loader_object_as_reference(const LoaderObject& o) {
  if (const LoaderObjectId* r = o.as_ref()) return *r;
  return std::nullopt;
}

bool loader_dict_has_type(const LoaderDictionary& d, std::string_view type) {
  const LoaderObject* t = d.find("Type");
  return t && t->is_name(type);
}

namespace {
// Unicode white space, as UTF-8, at `i`: its length, or 0.
size_t unicode_space(std::string_view s, size_t i) {
  const uint8_t c = static_cast<uint8_t>(s[i]);
  if ((c >= 9 && c <= 13) || c == 32) return 1;
  // `substr` stops at the end of the text, so a sequence cut short there compares unequal and
  // nothing is read past the end.
  auto is = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (is("\xC2\x85") || is("\xC2\xA0")) return 2;
  if (is("\xE1\x9A\x80") || is("\xE2\x80\xA8") || is("\xE2\x80\xA9") || is("\xE2\x80\xAF") ||
      is("\xE2\x81\x9F") || is("\xE3\x80\x80"))
    return 3;
  // The run E2 80 80 to E2 80 8A, which is U+2000 to U+200A.
  if (c == 0xE2 && i + 2 < s.size() && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
      static_cast<uint8_t>(s[i + 2]) <= 0x8A)
    return 3;
  return 0;
}
}  // namespace

// Each word keeps its place in the result even if it is no number, because the caller reads the
// words in pairs and a dropped one would shift all that follow. "12 0 x +7" gives 12, 0, none, 7.
std::vector<std::optional<uint32_t>> loader_object_stream_numbers(std::string_view header) {
  std::vector<std::optional<uint32_t>> out;
  size_t i = 0;
  // The cap bounds the memory a header made of very many words can claim.
  while (i < header.size() && out.size() < 2000000) {
    if (size_t w = unicode_space(header, i)) {
      i += w;
      continue;
    }
    size_t j = i;
    while (j < header.size() && unicode_space(header, j) == 0)
      j += loader_utf8_step(header, j).length;
    std::string_view word = header.substr(i, j - i);
    i = j;
    std::string_view digits = word;
    // One leading plus is accepted; a plus alone leaves no digits and gives none.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::optional<uint32_t> v;
    if (!digits.empty()) {
      uint64_t acc = 0;
      bool ok = true;
      for (char c : digits) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        acc = acc * 10 + static_cast<uint64_t>(c - '0');
        // Tested after each digit, so `acc` is at most UINT32_MAX before the next multiplication
        // and cannot overflow 64 bits.
        if (acc > UINT32_MAX) {
          ok = false;
          break;
        }
      }
      if (ok) v = static_cast<uint32_t>(acc);
    }
    out.push_back(v);
  }
  return out;
}

namespace {

// Takes up to `want` units by compare-and-swap; returns what was taken.
uint64_t take_units(std::atomic<uint64_t>& counter, uint64_t want) {
  uint64_t cur = counter.load(std::memory_order_relaxed);
  for (;;) {
    // A request may be met in part: asking for 10 when 4 are left takes 4. Zero means there was
    // nothing to take or nothing was asked for.
    const uint64_t t = std::min(want, cur);
    if (t == 0) return 0;
    // A failed exchange puts the current value into `cur`, so the next round works out the amount
    // anew and two threads cannot take the same units.
    if (counter.compare_exchange_weak(cur, cur - t, std::memory_order_acq_rel)) return t;
  }
}

std::optional<LoaderParsed> parse_span(std::string_view content, const LoaderSpan& sp,
                                       std::atomic<uint64_t>& counter, bool& exhausted) {
  // The units are taken before the range is checked, so the check below has to give them back. An
  // inverted span wraps to a huge length here, which the share caps.
  const uint64_t t = take_units(counter, std::min<uint64_t>(sp.end - sp.start, kMemberShare));
  if (t == 0) {
    exhausted = true;
    return std::nullopt;
  }
  if (sp.end < sp.start || sp.end > content.size()) {
    counter.fetch_add(t, std::memory_order_acq_rel);
    return std::nullopt;
  }
  LoaderParseLimits limits;
  limits.remaining = t;
  std::string_view s =
      content.substr(static_cast<size_t>(sp.start), static_cast<size_t>(sp.end - sp.start));
  auto o = loader_parse_object(s, limits);
  // The units the parser did not use go back before its result is looked at, so a member that
  // fails to parse is charged only for what it used.
  counter.fetch_add(limits.remaining, std::memory_order_acq_rel);
  if (!o) return std::nullopt;
  // Members of object streams have no generation of their own; it is 0.
  return LoaderParsed{{sp.number, 0}, std::move(*o)};
}

// Later spans replace earlier ones of the same id; the result ascends by id.
LoaderMembers keep_last(std::vector<LoaderParsed> in_span_order) {
  std::map<LoaderObjectId, size_t> last;
  for (size_t i = 0; i < in_span_order.size(); ++i) last[in_span_order[i].id] = i;
  LoaderMembers out;
  out.reserve(last.size());
  for (auto& [id, i] : last) out.push_back(std::move(in_span_order[i]));
  return out;
}

}  // namespace

LoaderMembers loader_parse_spans(std::string_view content, const std::vector<LoaderSpan>& spans,
                                 std::atomic<uint64_t>& counter, bool& exhausted) {
  std::vector<LoaderParsed> got;
  // One after another, so when the counter runs low the earlier spans are served first.
  for (const LoaderSpan& sp : spans)
    if (auto p = parse_span(content, sp, counter, exhausted)) got.push_back(std::move(*p));
  return keep_last(std::move(got));
}

LoaderMembers loader_parse_spans_parallel(std::string_view content,
                                          const std::vector<LoaderSpan>& spans,
                                          std::atomic<uint64_t>& counter, bool& exhausted,
                                          int threads) {
  // Each worker writes only the slot of its own span, which needs no lock. Collecting the slots in
  // span order afterwards lets keep_last choose the same member whichever thread finished first.
  std::vector<std::optional<LoaderParsed>> slots(spans.size());
  std::atomic<bool> any_exhausted{false};
  uint64_t bytes = 0;
  for (const LoaderSpan& sp : spans) bytes += sp.end > sp.start ? sp.end - sp.start : 0;
  // Workers draw from `counter` in no fixed order, so which span would go short depends on timing.
  // loader_expand_object_stream therefore comes here only with units for all spans in hand.
  loader_parallel_for(fan_out(threads, bytes), spans.size(), [&](size_t i) {
    bool ex = false;
    slots[i] = parse_span(content, spans[i], counter, ex);
    if (ex) any_exhausted.store(true, std::memory_order_relaxed);
  });
  if (any_exhausted.load()) exhausted = true;
  std::vector<LoaderParsed> got;
  for (auto& s : slots)
    if (s) got.push_back(std::move(*s));
  return keep_last(std::move(got));
}

namespace {
// Called once valid_utf8 has failed: walks to the first bad sequence and reports its index,
// telling a sequence cut off by the end from one with wrong bytes.
LoaderError utf8_error(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const Utf8Step st = loader_utf8_step(s, i);
    if (!st.valid) {
      if (st.incomplete)
        return LoaderError::of(LoaderErrorKind::InvalidObjectStream,
                               "incomplete utf-8 byte sequence from index " + std::to_string(i));
      return LoaderError::of(LoaderErrorKind::InvalidObjectStream,
                             "invalid utf-8 sequence of " + std::to_string(st.length) +
                                 " bytes from index " + std::to_string(i));
    }
    i += st.length;
  }
  return LoaderError::of(LoaderErrorKind::ParseFailed);
}
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Utf8Step st = loader_utf8_step(s, i);
    if (!st.valid) return false;
    i += st.length;
  }
  return true;
}
}  // namespace

LoaderResult<LoaderMembers> loader_expand_object_stream(const LoaderStream& stream,
                                                        LoaderLimit limit,
                                                        std::atomic<uint64_t>& allowance,
                                                        const LoaderMemberTest& wanted,
                                                        int threads) {
  auto content = loader_stream_decoded_content(stream, limit);
  if (!content) return content.error();
  auto first_obj = loader_dict_get(stream.dictionary, "First");
  if (!first_obj) return first_obj.error();
  auto first = loader_as_integer(**first_obj);
  if (!first) return first.error();
  if (*first < 0)
    return LoaderError::of(LoaderErrorKind::NumericCastFailed,
                           "out of range integral type conversion attempted");
  const uint64_t first_at = static_cast<uint64_t>(*first);
  // A value equal to the size is let through: the header is then the whole content and no member
  // position can lie inside it.
  if (first_at > content->size()) return LoaderError::of(LoaderErrorKind::InvalidByteOffset);
  const std::string_view header =
      std::string_view(*content).substr(0, static_cast<size_t>(first_at));
  if (!valid_utf8(header)) return utf8_error(header);
  auto words = loader_object_stream_numbers(header);
  auto n_obj = loader_dict_get(stream.dictionary, "N");
  if (!n_obj) return n_obj.error();
  // N has to be present and an integer, but the number of pairs is taken from the header's words.
  if (auto n = loader_as_integer(**n_obj); !n) return n.error();
  // An odd last word has no partner and is left out.
  const size_t pairs = words.size() / 2;
  const uint64_t clen = content->size();
  std::map<uint64_t, size_t> recorded;  // position -> pair index
  std::vector<uint64_t> pos_of(pairs, UINT64_MAX);
  for (size_t p = 0; p < pairs; ++p) {
    if (!words[2 * p] || !words[2 * p + 1]) continue;
    // The sum is made in 64 bits from a position inside the content and a 32 bit number, so it
    // does not overflow.
    const uint64_t pos = first_at + *words[2 * p + 1];
    if (pos >= clen) continue;
    // When two pairs give the same position the later one takes it over, and the check in the next
    // loop drops the earlier.
    recorded[pos] = p;
    pos_of[p] = pos;
  }
  std::vector<LoaderSpan> spans;
  for (size_t p = 0; p < pairs; ++p) {
    if (pos_of[p] == UINT64_MAX) continue;
    auto it = recorded.find(pos_of[p]);
    if (it->second != p) continue;
    const uint32_t number = *words[2 * p];
    // Asked only after all positions are recorded: an unwanted member still marks where the one
    // before it ends.
    if (!wanted(number)) continue;
    auto nx = std::next(it);
    // A member runs to the next higher position, whatever order the header lists them in. With
    // First 10, offsets 0 and 20 and 50 bytes of content, the spans are 10 to 30 and 30 to 50.
    const uint64_t end = nx == recorded.end() ? clen : nx->first;
    uint64_t start = pos_of[p];
    if (start >= end) continue;
    // Leading white space is not charged as units, and a member made only of it is skipped.
    while (start < end) {
      const char c = (*content)[static_cast<size_t>(start)];
      if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') break;
      ++start;
    }
    if (start >= end) continue;
    spans.push_back({start, number, end});
  }
  uint64_t need = 0;
  for (const LoaderSpan& sp : spans) {
    const uint64_t share = std::min<uint64_t>(sp.end - sp.start, kMemberShare);
    // The sum stops at the maximum instead of wrapping, since a small wrapped value would look
    // affordable.
    need = need > UINT64_MAX - share ? UINT64_MAX : need + share;
  }
  bool exhausted = false;
  // All or nothing: if the whole need can be reserved, the members are parsed in parallel from a
  // private counter that cannot run short, and what is left is returned. With 100 units left and
  // 150 needed, the 100 go back and the spans are parsed in order straight from the shared
  // allowance.
  const uint64_t reserved = take_units(allowance, need);
  if (reserved >= need) {
    std::atomic<uint64_t> local{reserved};
    LoaderMembers out = loader_parse_spans_parallel(*content, spans, local, exhausted, threads);
    allowance.fetch_add(local.load(), std::memory_order_acq_rel);
    return out;
  }
  allowance.fetch_add(reserved, std::memory_order_acq_rel);
  return loader_parse_spans(*content, spans, allowance, exhausted);
}

LoaderResult<LoaderMembers> loader_find_in_object_stream(const LoaderStream& stream,
                                                         LoaderLimit limit,
                                                         std::atomic<uint64_t>& allowance,
                                                         uint32_t number) {
  // One thread will do, as the test lets through a single number; if the header lists it more than
  // once, the last one that parses is kept.
  return loader_expand_object_stream(
      stream, limit, allowance, [number](uint32_t n) { return n == number; }, 1);
}

LoaderStatus loader_load_objects(LoaderReader& reader, const LoaderObjectFilter* filter,
                                 std::vector<LoaderObjectId>& unsettled) {
  struct Slot {
    std::optional<LoaderParsed> parsed;
  };
  std::vector<std::pair<uint32_t, LoaderXrefInFile>> items;
  items.reserve(reader.document.xref.entries.size());
  // Only objects lying directly in the file are listed here; compressed ones arrive when their
  // container is expanded below.
  for (const auto& [n, e] : reader.document.xref.entries)
    if (const auto* f = std::get_if<LoaderXrefInFile>(&e)) items.push_back({n, *f});
  std::vector<Slot> slots(items.size());
  std::mutex queue_lock, empty_lock, fail_lock;
  std::vector<LoaderObjectId> queue, empty;
  std::optional<LoaderError> failure;
  std::atomic<bool> stop{false};
  const LoaderReader& r = reader;
  loader_parallel_for(fan_out(reader.threads, reader.buffer.size()), items.size(), [&](size_t i) {
    if (stop.load(std::memory_order_relaxed)) return;
    auto end = loader_span_end(r, items[i].second.offset);
    // A new set for each object: the ids guard one chain of loads, and sharing it would mix chains
    // from different threads.
    LoaderLoadingSet fresh;
    LoaderResult<LoaderParsed> p =
        end ? loader_parse_object_at(r, items[i].second.offset, std::nullopt, fresh, *end)
            : LoaderResult<LoaderParsed>(end.error());
    if (!p) {
      // A strict reader keeps the first failure reported and makes the other workers stop taking
      // up items. Otherwise the object is just left out.
      if (r.strict) {
        std::lock_guard<std::mutex> lk(fail_lock);
        if (!failure) failure = p.error();
        stop.store(true);
      }
      return;
    }
    LoaderParsed got = std::move(*p);
    if (filter && *filter) {
      // The filter may drop the object, change it or give it another id, and it runs on the worker
      // threads, so it has to bear being called by several at once. The sorting into lists below
      // uses its result.
      auto kept = (*filter)(got.id, std::move(got.object));
      if (!kept) return;
      got.id = kept->first;
      got.object = std::move(kept->second);
    }
    if (const LoaderStream* st = got.object.as_stream()) {
      if (loader_dict_has_type(st->dictionary, "ObjStm")) {
        std::lock_guard<std::mutex> lk(queue_lock);
        queue.push_back(got.id);
      } else if (st->content.empty()) {
        std::lock_guard<std::mutex> lk(empty_lock);
        empty.push_back(got.id);
      }
    }
    slots[i].parsed = std::move(got);
  });
  if (failure) return *failure;
  LoaderObjectTable& table = reader.document.objects;
  // Filled on one thread in item order: if two items carry the same id, the later one replaces the
  // earlier.
  for (Slot& s : slots)
    if (s.parsed) table.insert_or_assign(s.parsed->id, std::move(s.parsed->object));
  // The emptied slots would otherwise stay while the object streams expand.
  std::vector<Slot>().swap(slots);
  // Workers add ids as they finish, so sorting is what makes the order repeatable.
  std::sort(empty.begin(), empty.end());
  unsettled.insert(unsettled.end(), empty.begin(), empty.end());

  // Containers are expanded in ascending id. The order matters, because a member already in the
  // table is not taken from a later container.
  std::sort(queue.begin(), queue.end());
  queue.erase(std::unique(queue.begin(), queue.end()), queue.end());
  for (const LoaderObjectId& id : queue) {
    auto it = table.find(id);
    if (it == table.end()) continue;
    const LoaderStream* st = it->second.as_stream();
    // The id was queued for a stream, but a later item with the same id may have replaced it by
    // something else.
    LoaderResult<LoaderMembers> members = st ? LoaderResult<LoaderMembers>(LoaderMembers{})
                                             : LoaderResult<LoaderMembers>(LoaderError::wrong_type(
                                                   "Stream", loader_object_type_name(it->second)));
    if (st) {
      const LoaderXref& xref = reader.document.xref;
      // Turns down a member that the cross-reference places in another container, and one whose
      // number is already in the table with generation 0. A number with no entry at all is
      // accepted, as is one whose object in the file did not load.
      auto wanted = [&](uint32_t n) {
        auto e = xref.entries.find(n);
        if (e != xref.entries.end()) {
          if (const auto* c = std::get_if<LoaderXrefCompressed>(&e->second))
            if (c->container != id.number) return false;
        }
        return table.find(LoaderObjectId{n, 0}) == table.end();
      };
      members = loader_expand_object_stream(*st, reader.decode_limit,
                                            reader.object_stream_allowance, wanted, reader.threads);
    }
    if (!members) {
      if (reader.strict) return members.error();
      // A container that cannot be expanded is removed from the table, while one that was expanded
      // stays in it beside its members.
      table.erase(id);
      continue;
    }
    // `emplace` leaves an existing entry alone, so an object loaded earlier is never replaced by a
    // member.
    for (LoaderParsed& m : *members) table.emplace(m.id, std::move(m.object));
  }
  return LoaderOk{};
}

}  // namespace folaria::loader
