#include "app/viewer/viewer_commands.h"

#include <fmt/core.h>

#include "app/core/strict_args.h"
#include "app/viewer/page_previews.h"
#include "app/viewer/page_worker.h"
#include "app/viewer/pdfium_library.h"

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
  out.reserve(v->size());
  for (const Json& e : *v) {
    if (!e.is_number_integer())
      return refuse(fmt::format("invalid type: {}, expected u32", json_kind_text(e)));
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

}  // namespace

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
  if (!pdfium_load_library()) return CommandResult::error("unsupported");
  return bytes_answer(pdf_page_previews_blocking(path, pages));
}

void bind_viewer_commands(CommandBinder& b) {
  b.bind("pdf_page_image", &pdf_page_image);
  b.bind("pdf_page_previews", &pdf_page_previews);
}

}  // namespace orvanta
