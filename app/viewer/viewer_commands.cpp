/*
 * Exposes the PDF viewer to its callers as named commands, each of which decodes its arguments,
 * calls the session or page functions and wraps the result as JSON, bytes or an error. Raster
 * sessions are only opened, steered and closed here; their pixels travel through raster_serve.
 * Wish lists are pulled from the argument text by nested readers, from the list down to a single
 * tile number, and pdf_raster_want and decode_wants share them so that both accept the same input.
 */
#include "app/viewer/viewer_commands.h"

#include <fmt/core.h>
#include <string.h>

#include <cmath>
#include <cstring>
#include <optional>

#include "app/core/record_args.h"
#include "app/core/strict_args.h"
#include "app/viewer/page_previews.h"
#include "app/viewer/page_worker.h"
#include "app/viewer/pdfium_library.h"
#include "app/viewer/raster_session.h"

namespace orvanta {
namespace {

// "pages": a list whose every element is an integer from 0 to 4294967295.
Result<std::vector<std::uint32_t>> required_u32_list(const CommandArgs& args,
                                                     std::string_view key) {
  auto v = args.required<Json>(key);
  if (!v) return Err(v.take_error());
  auto refuse = [&](std::string reason) {
    return Err(fmt::format("invalid args `{}` for command `{}`: {}", key, args.command(), reason));
  };
  if (!v->is_array())
    return refuse(fmt::format("invalid type: {}, expected a sequence", json_kind_text(*v)));
  std::vector<std::uint32_t> out;
  // Order and duplicates are kept, and an empty list is accepted.
  out.reserve(v->size());
  for (const Json& e : *v) {
    if (!e.is_number_integer())
      return refuse(fmt::format("invalid type: {}, expected u32", json_kind_text(e)));
    // The two ways an integer is held need different tests: 4294967296 is unsigned and fails the
    // upper bound, -1 is signed and fails the sign test.
    if (e.is_number_unsigned() ? e.get<std::uint64_t>() > 0xFFFFFFFFull : e.get<std::int64_t>() < 0)
      return refuse(fmt::format("invalid value: integer `{}`, expected u32", e.dump()));
    out.push_back(static_cast<std::uint32_t>(e.get<std::uint64_t>()));
  }
  return out;
}

template <class T>
CommandResult bytes_answer(Result<T> r) {
  if (!r) return CommandResult::error(r.take_error());
  return CommandResult::bytes(std::move(*r));
}

// Applies the range rule of required_u32_list to a value pulled from the reader, refusing through
// r.fail; out is written only on success.
bool read_u32_element(RecordReader& r, std::uint32_t& out) {
  auto v = r.read_value();
  if (!v) return false;
  if (!v->is_number_integer())
    return r.fail(fmt::format("invalid type: {}, expected u32", json_kind_text(*v)));
  if (v->is_number_unsigned() ? v->get<std::uint64_t>() > 0xFFFFFFFFull
                              : v->get<std::int64_t>() < 0)
    return r.fail(fmt::format("invalid value: integer `{}`, expected u32", v->dump()));
  out = static_cast<std::uint32_t>(v->get<std::uint64_t>());
  return true;
}

bool read_tile(RecordReader& r, std::optional<RasterTile>& out) {
  // An explicit null means no tile, which is also what a URL with three numbers gives.
  if (r.take_null()) {
    out.reset();
    return true;
  }
  if (r.peek() != RecordReader::Kind::Array) return r.fail_invalid_type("an array of length 4");
  if (!r.begin_array()) return false;
  RasterTile t{};
  std::size_t n = 0;
  // Reading goes on past the fourth element so that the error can give the real length: six
  // elements yield "invalid length 6". The extra ones are skipped without a check for u32.
  while (r.next_element()) {
    std::uint32_t v = 0;
    if (n < 4) {
      if (!read_u32_element(r, v)) return false;
      t[n] = v;
    } else if (!r.skip_value()) {
      return false;
    }
    ++n;
  }
  // The loop ends both at the closing bracket and on a read error; this tells them apart before
  // the length is judged.
  if (!r.ok()) return false;
  if (n != 4) return r.fail(fmt::format("invalid length {}, expected an array of length 4", n));
  // Assigned last, so a refused tile leaves out as it was.
  out = t;
  return true;
}

bool read_want(RecordReader& r, Want& w) {
  static constexpr FieldSpec kFields[] = {
      {"page", true}, {"tag", true}, {"tile", false}, {"visible", false}, {"quick", false}};
  static const RecordShape kShape{"struct Want", "struct Want with 5 elements", kFields};
  // The index i is the position in kFields, so the cases must keep that order; default is "quick",
  // the last one. A new field needs an entry, a case and a new element count in the shape's text.
  auto seen = read_record(r, kShape, [&](std::size_t i) {
    switch (i) {
      case 0:
        if (auto v = r.read_u64()) return w.page = *v, true;
        return false;
      case 1:
        if (auto v = r.read_u64()) return w.tag = *v, true;
        return false;
      case 2:
        return read_tile(r, w.tile);
      case 3:
        if (auto v = r.read_bool()) return w.visible = *v, true;
        return false;
      default:
        if (auto v = r.read_bool()) return w.quick = *v, true;
        return false;
    }
  });
  return seen.has_value();
}

// Appends a wish only once it has been read whole. Page 0 and tag 0 pass here; pdf_raster_want
// drops them afterwards, while decode_wants returns them.
bool read_wants(RecordReader& r, std::vector<Want>& out) {
  return read_list(r, false, [&] {
    Want w;
    if (!read_want(r, w)) return false;
    out.push_back(w);
    return true;
  });
}

// The open's answer as JSON text, written straight: a manual of thousands of pages was a tree of
// values built, written, read back and written again before the first page could be asked for.
// A side is a 32-bit float written as its shortest form (595.276, not 595.2760009765625); pages
// mostly share a size, so a pair's text is reused while the sizes repeat.
std::string raster_open_answer(const RasterOpenResult& r) {
  // The float's shortest digits are parsed back as a double, so that dump prints those same
  // digits. Infinities and NaN have no JSON form and become null.
  auto num = [](float v) {
    return std::isfinite(v) ? OrderedJson(std::stod(fmt::format("{}", v))) : OrderedJson(nullptr);
  };
  std::string out = "{\"id\":" + std::to_string(r.id) + ",\"pages\":[";
  // Only an estimate: "[595.276,841.89]" with its comma takes 17 characters, and the string grows
  // when needed.
  out.reserve(out.size() + r.pages.size() * 14 + 32);
  std::optional<std::array<float, 2>> last;
  std::string pair;
  for (std::size_t i = 0; i < r.pages.size(); ++i) {
    const auto& p = r.pages[i];
    // Compares bits, not values, so a repeated NaN size also reuses the text, whereas 0.0 and -0.0
    // count as different.
    if (!last || std::memcmp(last->data(), p.data(), sizeof p) != 0) {
      pair = OrderedJson::array({num(p[0]), num(p[1])}).dump();
      last = p;
    }
    // The comma goes before every pair but the first, so a document without pages gives
    // "pages":[].
    if (i) out += ',';
    out += pair;
  }
  out += "],\"threads\":" + std::to_string(r.threads) + "}";
  return out;
}

}  // namespace

Result<std::vector<Want>> decode_wants(std::string_view text) {
  return decode_text<std::vector<Want>>(text, &read_wants);
}

CommandResult pdf_raster_open(const CommandArgs& a) {
  OV_ARG(path, a.required<std::string>("path"));
  OV_ARG(password, a.optional<std::string>("password"));
  // The result is checked only after the password has been wiped, so a failed open clears it as
  // well. The wipe uses explicit_bzero because a plain memset of memory that is not read again may
  // be optimised away.
  auto r = pdf_raster_open_blocking(path, password);
  // From here on the pool's wiped buffer holds the session's only copy.
  if (password) ::explicit_bzero(password->data(), password->size());
  if (!r) return CommandResult::error(r.take_error());
  return CommandResult::json_text(raster_open_answer(*r));
}

CommandResult pdf_raster_want(const CommandArgs& a) {
  OV_ARG(id, required_u32(a, "id"));
  OV_ARG(wanted, record_arg<std::vector<Want>>(a, "wanted", &read_wants));
  auto session = raster_session_lookup(static_cast<std::uint32_t>(id));
  // An unknown id gets the same null as success, so a wish list that arrives after its session was
  // closed is no error for the caller.
  if (!session) return CommandResult::value(Json(nullptr));
  // Drops the zeros that parse_raster_uri refuses, but keeps the rest: wishes for pages 0 and 3
  // leave page 3. A list emptied this way is still passed on.
  std::erase_if(wanted, [](const Want& w) { return w.page == 0 || w.tag == 0; });
  raster_session_want(*session, std::move(wanted));
  return CommandResult::value(Json(nullptr));
}

CommandResult pdf_raster_close(const CommandArgs& a) {
  OV_ARG(id, required_u32(a, "id"));
  raster_session_close(static_cast<std::uint32_t>(id));
  return CommandResult::value(Json(nullptr));
}

CommandResult pdf_page_image(const CommandArgs& a) {
  OV_ARG(path, a.required<std::string>("path"));
  OV_ARG(page, required_u32(a, "page"));
  OV_ARG(width, required_u32(a, "width"));
  // Without a usable PDFium nothing else is looked at, and the page thread never starts.
  if (!pdfium_load_library()) return CommandResult::error("unsupported");
  return bytes_answer(pdf_page_image_blocking(path, static_cast<std::uint32_t>(page),
                                              static_cast<std::uint32_t>(width)));
}

CommandResult pdf_page_previews(const CommandArgs& a) {
  OV_ARG(path, a.required<std::string>("path"));
  OV_ARG(pages, required_u32_list(a, "pages"));
  // Checked before the on-disk cache can be consulted, so without PDFium even previews drawn
  // earlier are not served.
  if (!pdfium_load_library()) return CommandResult::error("unsupported");
  return bytes_answer(pdf_page_previews_blocking(path, pages));
}

// The strings are the names callers use, and each must stay paired with the handler that decodes
// its arguments.
void bind_viewer_commands(CommandBinder& b) {
  b.bind("pdf_page_image", &pdf_page_image);
  b.bind("pdf_page_previews", &pdf_page_previews);
  b.bind("pdf_raster_open", &pdf_raster_open);
  b.bind("pdf_raster_want", &pdf_raster_want);
  b.bind("pdf_raster_close", &pdf_raster_close);
}

}  // namespace orvanta
