// Images of the resource table: decoded by gdk-pixbuf and held as RGBA.
#include <cstring>

#include "app/core/base64.h"
#include "app/shell/resource_table.h"

namespace orvanta::shell::resources {

// Turns encoded images or raw RGBA bytes into pixbufs and pixbufs back into tightly packed RGBA.
// decode_image passes its result through to_rgba, which consumes the reference it is given and
// returns a new one, adding an opaque alpha channel where there was none. pixbuf_rgba relies on
// those four channels.
GdkPixbuf* to_rgba(GdkPixbuf* pb) {
  if (!pb) return nullptr;
  GdkPixbuf* out = gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb))
                                                : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  g_object_unref(pb);
  return out;
}

// Accepts base64 text or an array of numbers; an empty array gives empty bytes, not an error.
Result<Bytes> byte_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key))
    return Err(std::string("\"") + key + "\" is required");
  const Json& v = args[key];
  if (v.is_string()) {
    auto d = base64_decode(v.get<std::string>());
    if (!d) return Err(std::string("\"") + key + "\" is not base64: " + d.error());
    return Bytes(d->begin(), d->end());
  }
  if (!v.is_array()) return Err(std::string("\"") + key + "\" must be bytes");
  Bytes out;
  out.reserve(v.size());
  for (const auto& b : v) {
    // Parsed JSON stores non-negative integers as unsigned, so -1 and 1.5 already fail on their
    // type.
    if (!b.is_number_unsigned() || b.get<unsigned>() > 255)
      return Err(std::string("\"") + key + "\" must be bytes");
    out.push_back(static_cast<std::uint8_t>(b.get<unsigned>()));
  }
  return out;
}

Bytes pixbuf_rgba(GdkPixbuf* pb) {
  int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  Bytes out(static_cast<size_t>(w) * h * 4);
  // Rows may be padded to the stride, so each is copied by itself: a width of 3 takes 12 bytes per
  // row however long the stride is.
  for (int y = 0; y < h; ++y)
    std::memcpy(out.data() + static_cast<size_t>(y) * w * 4, px + static_cast<size_t>(y) * stride,
                static_cast<size_t>(w) * 4);
  return out;
}

// The buffer has to hold w * h * 4 bytes. The pixbuf does not copy its data, so it gets a private
// copy that is deleted along with it.
GdkPixbuf* pixbuf_from_rgba(const Bytes& rgba, int w, int h) {
  auto* copy = new Bytes(rgba);
  return gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4,
      [](guchar*, gpointer p) { delete static_cast<Bytes*>(p); }, copy);
}

Result<GdkPixbuf*> decode_image(const Bytes& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &err) &&
            gdk_pixbuf_loader_close(loader, &err);
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns its pixbuf; this extra reference keeps the image alive past the loader's
  // release and is the one to_rgba consumes.
  if (pb) g_object_ref(pb);
  std::string why = err ? err->message : "the image cannot be decoded";
  if (err) g_error_free(err);
  // A loader has to be closed before its last reference goes, also after a failed write.
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  if (!pb) return Err(why);
  return to_rgba(pb);
}
}  // namespace orvanta::shell::resources
