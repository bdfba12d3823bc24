#pragma once
// The page list (page tree with inherited attributes, or a scan of the index when the tree cannot
// be walked), resources levels with name lookups, lazily decoded page content and the initial
// transform from page space to device space.
#include <array>
#include <deque>
#include <memory>

#include "pdf/syntax/inflate.h"
#include "pdf/syntax/xref.h"

namespace folaria::syntax {

class PdfResources {
 public:
  PdfObjectContext owner;
  std::shared_ptr<const PdfResources> parent;
  DictRef outermost_properties;
  DictRef ext_gstate, font, properties, color_space, xobject, pattern, shading;
};
using ResourcesRef = std::shared_ptr<const PdfResources>;

ResourcesRef pdf_resources_new(const DictRef& resources, ResourcesRef parent,
                               const PdfObjectContext& owner);
ResourcesRef pdf_resources_child(const DictRef& resources, ResourcesRef enclosing);
ResourcesRef pdf_resources_nested(const DictRef& resources, ResourcesRef enclosing);
// A copy of a resource chain: every level is a new level (the parent chain copied level by
// level) holding the same seven dictionaries and owner as the original. Does not fail.
ResourcesRef pdf_resources_clone(const PdfResources& resources);

std::optional<PdfObject> resources_find_pattern(const PdfResources& r, const PdfName& name);
std::optional<PdfObject> resources_find_shading(const PdfResources& r, const PdfName& name);
std::optional<PdfObject> resources_find_color_space(const PdfResources& r, const PdfName& name);
std::optional<PdfStream> resources_find_xobject(const PdfResources& r, const PdfName& name);
bool resources_find_ext_gstate(const PdfResources& r, const PdfName& name);
bool resources_find_font(const PdfResources& r, const PdfName& name);

struct PdfPageInherited {
  std::optional<PdfRect> media_box, crop_box;
  std::optional<int32_t> rotate;
};

struct PdfPage {
  ResourcesRef resources;
  DictRef dict;
  PdfObjectContext ctx;
  std::array<double, 4> media_box{0, 0, 612, 792};
  std::array<double, 4> crop_box{0, 0, 612, 792};
  float user_unit = 1.0f;
  uint8_t rotation = 0;  // clockwise quarter turns
};

std::optional<PdfPage> pdf_page_new(const DictRef& dict, const PdfPageInherited& inh,
                                    const ResourcesRef& enclosing, bool strict);
std::optional<std::vector<PdfPage>> pdf_collect_pages(const PdfXrefHandle& x);

struct PdfContentChunk {
  enum Kind : uint8_t { Raw, Decoded, Inflate, Separator };
  Kind kind = Raw;
  ByteView raw;                   // Raw and Inflate input
  std::shared_ptr<Bytes> owned;   // keeps decrypted or decoded bytes alive
  size_t pos = 0;
  InflateState inflate;
  bool produced = false;
};

struct PdfPageContent {
  std::deque<PdfContentChunk> queue;
  uint64_t budget = 0;
  uint64_t produced = 0;
  uint64_t decoded_total = 0;
  bool exhausted = false;
};

PdfPageContent pdf_content_queue_build(const std::vector<PdfStream>& streams, bool separators);
PdfPageContent pdf_page_content_bytes(const PdfPage& page);
size_t stream_reader_read(PdfPageContent& c, Bytes& out, size_t n);

std::array<double, 6> pdf_page_initial_transform(const PdfPage& page);
// Device width and height (before rotation is applied to the axes).
std::pair<float, float> pdf_page_device_size(const PdfPage& page);

}  // namespace folaria::syntax
