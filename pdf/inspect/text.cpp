/*
 * Turns Name and String objects into trimmed UTF-8 text for the inspection steps. Dictionary
 * lookups resolve the value first, then decode it with loader_lossy_utf8 for a Name or
 * inspect_text_string for a String, and trim the result. The budgeted variants also draw on a byte
 * counter the caller passes by reference, so successive calls share one allowance and report when
 * a text does not fit it.
 */
#include "pdf/inspect/text.h"

#include "pdf/loader/object.h"

namespace folaria::inspect {
namespace {

// Decodes one UTF-8 character of valid text at i (the callers' texts are valid UTF-8).
char32_t decode_at(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text counts as one byte, so the reads below stay inside s
  // and callers still advance.
  if (i + n > s.size()) n = 1;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *len = n;
  return cp;
}

// Start of the last character before end.
size_t char_start_before(std::string_view s, size_t end) {
  // Needs end > 0. It steps back over continuation bytes (10xxxxxx) but at most to end - 4, the
  // longest UTF-8 sequence.
  size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

}  // namespace

std::string trim_text(std::string_view s, bool white) {
  auto trim = [&](auto drop) {
    size_t b = 0, e = s.size();
    while (b < e) {
      size_t n = 0;
      if (!drop(decode_at(s, b, &n))) break;
      b += n;
    }
    while (e > b) {
      size_t st = char_start_before(s, e);
      size_t n = 0;
      if (!drop(decode_at(s, st, &n))) break;
      e = st;
    }
    s = s.substr(b, e - b);
  };
  // NULs go first and only once, so a NUL behind white space survives: NUL, space, "a" gives "a",
  // but space, NUL, "a" gives NUL, "a".
  trim([](char32_t c) { return c == 0; });
  if (white) trim(is_unicode_white_space);
  return std::string(s);
}

std::string trim_white_space(std::string_view text) {
  std::string_view s = text;
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = 0;
    if (!is_unicode_white_space(decode_at(s, b, &n))) break;
    b += n;
  }
  while (e > b) {
    size_t st = char_start_before(s, e);
    size_t n = 0;
    if (!is_unicode_white_space(decode_at(s, st, &n))) break;
    e = st;
  }
  return std::string(s.substr(b, e - b));
}

// The result is engaged for every Name or String, even when trimming leaves it empty;
// budgeted_dict_text dereferences it on that ground.
std::optional<std::string> object_text(const LoaderObject& o) {
  if (const loader::LoaderName* n = o.as_name())
    return trim_text(loader::loader_lossy_utf8(n->bytes), true);
  if (const loader::LoaderString* s = o.as_string())
    return trim_text(inspect_text_string(s->bytes), true);
  return std::nullopt;
}

std::optional<std::string> dict_text(const InspectContext& ctx, const LoaderDictionary& d,
                                     std::string_view key) {
  const LoaderObject* v = d.find(key);
  if (!v) return std::nullopt;
  const LoaderObject& r = resolve_or_keep(*ctx.source, *v);
  // Typewriter annotations keep their outer white space, since it is part of the layout; only NULs
  // are trimmed. /Subtype and /IT are tested as they stand in the dictionary, without resolving.
  if (key == "Contents") {
    const LoaderObject* sub = d.find("Subtype");
    const LoaderObject* it = d.find("IT");
    if (sub && sub->is_name("FreeText") && it && it->is_name("FreeTextTypeWriter")) {
      std::optional<std::string> t;
      if (const loader::LoaderName* n = r.as_name())
        t = trim_text(loader::loader_lossy_utf8(n->bytes), false);
      if (const loader::LoaderString* s = r.as_string())
        t = trim_text(inspect_text_string(s->bytes), false);
      // Text made only of white space still counts as absent, although it would be kept around
      // visible characters.
      if (!t || trim_white_space(*t).empty()) return std::nullopt;
      return t;
    }
  }
  auto t = object_text(r);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

BudgetedResult budgeted_dict_text(const InspectContext& ctx, const LoaderDictionary& d,
                                  std::string_view key, uint64_t& budget) {
  BudgetedResult out;
  const LoaderObject* v = d.find(key);
  if (!v) return out;
  const LoaderObject& r = resolve_or_keep(*ctx.source, *v);
  size_t raw = 0;
  if (const loader::LoaderName* n = r.as_name())
    raw = n->bytes.size();
  else if (const loader::LoaderString* s = r.as_string())
    raw = s->bytes.size();
  else
    return out;
  // The raw size is checked before decoding, so an oversized value costs no conversion and leaves
  // the budget untouched.
  if (raw > budget) {
    out.kind = BudgetedText::Exhausted;
    return out;
  }
  std::string t = *object_text(r);
  // Decoding can lengthen the text. With a budget of 10, 8 raw bytes that become 16 are Exhausted
  // and leave 2, because the decoding work is still charged.
  if (t.size() > budget) {
    budget -= raw;
    out.kind = BudgetedText::Exhausted;
    return out;
  }
  // The larger of the two sizes is charged, so a value that trims to nothing is paid for although
  // it is reported as Absent.
  budget -= std::min<uint64_t>(budget, std::max<uint64_t>(raw, t.size()));
  if (t.empty()) return out;
  out.kind = BudgetedText::Text;
  out.text = std::move(t);
  return out;
}

// Same charging as budgeted_dict_text, without trimming: with 10 left, 4 bytes whose text takes 12
// give nothing and leave 6, while 11 bytes give nothing and leave 10.
std::optional<std::string> budgeted_lossy_text(std::string_view bytes, uint64_t& budget) {
  if (bytes.size() > budget) return std::nullopt;
  std::string t = loader::loader_lossy_utf8(bytes);
  if (t.size() > budget) {
    budget -= bytes.size();
    return std::nullopt;
  }
  budget -= std::max<uint64_t>(bytes.size(), t.size());
  return t;
}

// The text is neither trimmed nor charged to a budget, and a String value gives nothing.
std::optional<std::string> object_name_text(const InspectSource& source, const LoaderDictionary& d,
                                            std::string_view key) {
  const LoaderObject* v = d.find(key);
  if (!v) return std::nullopt;
  const LoaderObject& r = resolve_or_keep(source, *v);
  if (const loader::LoaderName* n = r.as_name()) return loader::loader_lossy_utf8(n->bytes);
  return std::nullopt;
}

}  // namespace folaria::inspect
