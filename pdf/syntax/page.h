#pragma once
// The page list (page tree with inherited attributes, or a scan of the index when the tree cannot
// be walked), resources levels with name lookups, lazily decoded page content and the initial
// transform from page space to device space.
#include <array>
#include <atomic>
#include <deque>
#include <memory>

#include "pdf/codec/inflate.h"
#include "pdf/syntax/filter.h"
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
  // The walk makes records of the pages' geometry only (see PdfPageRecords); every kid inherits it.
  bool geometry_only = false;
};

// What the page list's records hold: everything (the page's dictionary and its resources, for
// reading the pages), or only the boxes, rotation and user unit, for a reader that reports the
// pages' sizes and lets the list go (a record then keeps no dictionary alive: a million pages
// take about 120 MB rather than 340).
enum class PdfPageRecords : uint8_t { Full, Geometry };

// A page's own resources level, read on first use: listing the pages of a document does not read
// every page's resource dictionaries. Reads as the ResourcesRef it stands for; safe to read from
// several threads at once.
class PdfPageResources {
 public:
  PdfPageResources() = default;
  PdfPageResources(ResourcesRef r) : value_(std::move(r)), ready_(true) {}  // NOLINT: implicit
  PdfPageResources(const PdfPageResources& o) { *this = o; }
  PdfPageResources& operator=(const PdfPageResources& o);
  // A move is made by the record's only holder (a list growing or joined), so it takes no lock.
  PdfPageResources(PdfPageResources&& o) noexcept { *this = std::move(o); }
  PdfPageResources& operator=(PdfPageResources&& o) noexcept {
    if (this == &o) return *this;
    node_ = std::move(o.node_);
    value_ = std::move(o.value_);
    ready_.store(o.ready_.load(std::memory_order_acquire), std::memory_order_release);
    o.ready_.store(true, std::memory_order_relaxed);
    return *this;
  }
  // The level of `node` (its /Resources entry) over `enclosing`, worked out when first read.
  static PdfPageResources deferred(DictRef node, ResourcesRef enclosing);

  const ResourcesRef& ref() const {
    if (!ready_.load(std::memory_order_acquire)) resolve();
    return value_;
  }
  operator const ResourcesRef&() const { return ref(); }  // NOLINT: implicit
  const PdfResources* get() const { return ref().get(); }
  const PdfResources& operator*() const { return *ref(); }
  const PdfResources* operator->() const { return ref().get(); }
  explicit operator bool() const { return ref() != nullptr; }

 private:
  void resolve() const;
  DictRef node_;
  // The level once worked out; until then the enclosing level it is worked out over (a page list
  // holds one of these a page, so the two share a field).
  mutable ResourcesRef value_;
  mutable std::atomic<bool> ready_{true};
};

// The small fields lie in the tail room of the resources level: a page list holds 120 bytes a page.
struct PdfPage {
  [[no_unique_address]] PdfPageResources resources;
  uint8_t rotation = 0;  // clockwise quarter turns
  float user_unit = 1.0f;
  DictRef dict;
  // The context of the page's dictionary (a context without a document when there is none).
  const PdfObjectContext& ctx() const;
  std::array<double, 4> media_box{0, 0, 612, 792};
  std::array<double, 4> crop_box{0, 0, 612, 792};
};

std::optional<PdfPage> pdf_page_new(const DictRef& dict, const PdfPageInherited& inh,
                                    const ResourcesRef& enclosing, bool strict);
std::optional<std::vector<PdfPage>> pdf_collect_pages(
    const PdfXrefHandle& x, PdfPageRecords records = PdfPageRecords::Full);
// The length of that list, found by the same walk (it resolves the same objects and meets the same
// repairs) without keeping the records: none when there would be no list.
std::optional<size_t> pdf_count_pages(const PdfXrefHandle& x);
// The threads a page-tree walk may use, the calling one included; 0 (the default) takes the
// machine's, up to 4. Tests set it so that small machines also walk large trees in parts.
void pdf_set_page_walk_threads(unsigned threads);

using codec::InflateState;

struct PdfContentChunk {
  enum Kind : uint8_t { Raw, Decoded, Inflate, Separator, Chain };
  Kind kind = Raw;
  ByteView raw;                  // Raw and Inflate input
  std::shared_ptr<Bytes> owned;  // keeps decrypted or decoded bytes alive
  size_t pos = 0;
  InflateState inflate;
  bool produced = false;
  std::shared_ptr<codec::ChainReader> chain;  // Chain: the stream's filters, read a piece at a time
  std::vector<PdfFilter> stages;              // and the filter of each of its stages
  uint64_t limit = 0;                         // each stage's output limit
};

struct PdfPageContent {
  std::deque<PdfContentChunk> queue;
  uint64_t budget = 0;
  uint64_t produced = 0;
  uint64_t decoded_total = 0;
  bool exhausted = false;
  // A filter stopped before its data's end (damaged or cut data, or its output limit): the page
  // is incomplete, and stopped_filter names the first such filter.
  bool cut = false;
  std::string_view stopped_filter;
  enum class Stop : uint8_t { None, Limit, Damaged, Failed } stop = Stop::None;
  uint64_t stop_limit = 0;  // the limit it reached (Limit)
  // The page's document and object, where the first stop is noted for pdf_page_content_stop_text.
  std::shared_ptr<PdfXref> doc;
  std::optional<PdfObjRef> page;
};

PdfPageContent pdf_content_queue_build(const std::vector<PdfStream>& streams, bool separators);
PdfPageContent pdf_page_content_bytes(const PdfPage& page);
size_t stream_reader_read(PdfPageContent& c, Bytes& out, size_t n);
// Why the page's own content stopped early ("FlateDecode: the data is damaged or ends early"), or
// empty when every filter gave all its data: as a reading of it found it, else read through to
// its end (its decoded bytes dropped as they come).
std::string pdf_page_content_stop_text(const PdfPage& page);

std::array<double, 6> pdf_page_initial_transform(const PdfPage& page);
// Device width and height (before rotation is applied to the axes).
std::pair<float, float> pdf_page_device_size(const PdfPage& page);

}  // namespace folaria::syntax
