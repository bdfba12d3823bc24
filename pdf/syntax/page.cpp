#include "pdf/syntax/page.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "pdf/syntax/filter.h"
#include "pdf/syntax/prefault.h"

namespace folaria::syntax {

// ---- resources ----

namespace {
DictRef sub_dict(const DictRef& res, std::string_view key) {
  if (!res) return nullptr;
  auto m = pdf_dict_get_dict_or_ref(*res, key);
  if (!m) return nullptr;
  if (m->index() == 1) return std::get<1>(*m);
  auto d = resolve_chain<ReadDict>(std::get<0>(*m), res->ctx);
  return d ? *d : nullptr;
}
}  // namespace

ResourcesRef pdf_resources_new(const DictRef& resources, ResourcesRef parent,
                               const PdfObjectContext& owner) {
  auto r = std::make_shared<PdfResources>();
  r->ext_gstate = sub_dict(resources, "ExtGState");
  r->font = sub_dict(resources, "Font");
  r->color_space = sub_dict(resources, "ColorSpace");
  r->xobject = sub_dict(resources, "XObject");
  r->pattern = sub_dict(resources, "Pattern");
  r->shading = sub_dict(resources, "Shading");
  r->properties = sub_dict(resources, "Properties");
  r->outermost_properties = parent ? parent->outermost_properties : r->properties;
  r->parent = std::move(parent);
  r->owner = owner;
  return r;
}

ResourcesRef pdf_resources_child(const DictRef& resources, ResourcesRef enclosing) {
  PdfObjectContext owner = enclosing ? enclosing->owner : PdfObjectContext();
  return pdf_resources_new(resources, std::move(enclosing), owner);
}

ResourcesRef pdf_resources_nested(const DictRef& resources, ResourcesRef enclosing) {
  auto base = pdf_resources_child(resources, enclosing);
  auto r = std::make_shared<PdfResources>(*base);
  if (!resources) r->properties = r->outermost_properties;
  return r;
}

ResourcesRef pdf_resources_clone(const PdfResources& resources) {
  std::vector<const PdfResources*> chain;
  for (const PdfResources* l = &resources; l; l = l->parent.get()) chain.push_back(l);
  ResourcesRef parent;
  for (size_t i = chain.size(); i-- > 0;) {
    auto copy = std::make_shared<PdfResources>(*chain[i]);
    copy->parent = std::move(parent);
    parent = std::move(copy);
  }
  return parent;
}

namespace {
template <class F>
auto find_in_chain(const PdfResources& start, DictRef PdfResources::*field, F&& get)
    -> decltype(get(std::declval<const PdfDict&>())) {
  for (const PdfResources* lvl = &start; lvl; lvl = lvl->parent.get()) {
    const DictRef& d = lvl->*field;
    if (!d) continue;
    if (auto v = get(*d)) return v;
  }
  return std::nullopt;
}
}  // namespace

std::optional<PdfObject> resources_find_pattern(const PdfResources& r, const PdfName& n) {
  return find_in_chain(r, &PdfResources::pattern,
                       [&](const PdfDict& d) { return pdf_dict_get_object(d, n.text()); });
}
std::optional<PdfObject> resources_find_shading(const PdfResources& r, const PdfName& n) {
  return find_in_chain(r, &PdfResources::shading,
                       [&](const PdfDict& d) { return pdf_dict_get_object(d, n.text()); });
}
std::optional<PdfObject> resources_find_color_space(const PdfResources& r, const PdfName& n) {
  return find_in_chain(r, &PdfResources::color_space,
                       [&](const PdfDict& d) { return pdf_dict_get_object(d, n.text()); });
}
std::optional<PdfStream> resources_find_xobject(const PdfResources& r, const PdfName& n) {
  return find_in_chain(r, &PdfResources::xobject,
                       [&](const PdfDict& d) { return pdf_dict_get_stream(d, n.text()); });
}
bool resources_find_ext_gstate(const PdfResources& r, const PdfName& n) {
  return find_in_chain(r, &PdfResources::ext_gstate,
                       [&](const PdfDict& d) { return pdf_dict_get_dict(d, n.text()); })
      .has_value();
}
bool resources_find_font(const PdfResources& r, const PdfName& n) {
  return find_in_chain(r, &PdfResources::font,
                       [&](const PdfDict& d) { return pdf_dict_get_dict(d, n.text()); })
      .has_value();
}

// ---- pages ----

namespace {
bool usable(const PdfRect& b) {
  float w = static_cast<float>(b.x1 - b.x0), h = static_cast<float>(b.y1 - b.y0);
  const float kMin = 1.0f / 4096.0f;
  return std::isfinite(w) && std::isfinite(h) && w > kMin && h > kMin;
}
double nmax(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }
double nmin(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
PdfRect intersect(const PdfRect& a, const PdfRect& b) {
  PdfRect r{nmax(a.x0, b.x0), nmax(a.y0, b.y0), nmin(a.x1, b.x1), nmin(a.y1, b.y1)};
  if (r.x1 < r.x0) r.x1 = r.x0;
  if (r.y1 < r.y0) r.y1 = r.y0;
  return r;
}

ResourcesRef resources_for_node(const PdfDict& node, const ResourcesRef& inherited) {
  bool has = node.contains("Resources");
  DictRef res;
  if (has) {
    if (auto d = pdf_dict_get_dict(node, "Resources")) res = *d;
  }
  auto lvl = std::make_shared<PdfResources>();
  lvl->ext_gstate = sub_dict(res, "ExtGState");
  lvl->font = sub_dict(res, "Font");
  lvl->color_space = sub_dict(res, "ColorSpace");
  lvl->xobject = sub_dict(res, "XObject");
  lvl->pattern = sub_dict(res, "Pattern");
  lvl->shading = sub_dict(res, "Shading");
  if (has) {
    lvl->properties = sub_dict(res, "Properties");
  } else {
    lvl->properties = inherited ? inherited->properties : nullptr;
  }
  // Page-tree levels are the outermost level of the content drawn on the page.
  lvl->outermost_properties = lvl->properties;
  lvl->parent = inherited;
  lvl->owner = node.ctx;
  return lvl;
}

std::optional<int32_t> get_rotate(const PdfDict& d) { return pdf_dict_get_i32(d, "Rotate"); }

// Where the values a page list reads of a page lie in its dictionary, found in one pass over its
// keys: most pages have few of them, and each lookup of one would scan all the keys.
struct PageKeys {
  std::optional<uint32_t> type, media_box, crop_box, rotate, user_unit, contents;
  explicit PageKeys(const PdfDict& d) {
    const KeyIndex& idx = d.key_index();
    for (size_t i = 0; i < idx.size(); ++i) {
      const std::string_view k = idx.key(i, d.bytes);
      // By length first: most keys of a page are none of these.
      std::optional<uint32_t>* at = nullptr;
      switch (k.size()) {
        case 4:
          if (k == "Type") at = &type;
          break;
        case 6:
          if (k == "Rotate") at = &rotate;
          break;
        case 7:
          if (k == "CropBox") at = &crop_box;
          break;
        case 8:
          if (k == "MediaBox") {
            at = &media_box;
          } else if (k == "UserUnit") {
            at = &user_unit;
          } else if (k == "Contents") {
            at = &contents;
          }
          break;
        default:
          break;
      }
      if (at) *at = idx.value_offset(i);
    }
  }
};

// The value at `off` in d (a reference first, resolved), as dict_get reads a key's value.
template <class R>
std::optional<typename R::T> page_value(const PdfDict& d, std::optional<uint32_t> off) {
  if (!off) return std::nullopt;
  PdfReader r(d.bytes, d.len, *off);
  if (auto ref = pdf_parse_ref(r)) return resolve_chain<R>(*ref, d.ctx);
  return R::read(r, d.ctx);
}

std::optional<PdfPage> page_new(const DictRef& dict, const PageKeys& keys,
                                const PdfPageInherited& inh, const ResourcesRef& enclosing,
                                bool strict);

// The objects a page-tree walk has met: a bit per number for generation 0 up to about the index's
// size (one allocation for the walk), a set for the rest.
class SeenObjects {
 public:
  explicit SeenObjects(size_t dense) : bits_(dense) {}
  bool insert(PdfObjRef r) {
    bool fresh;
    if (r.gen == 0 && r.num < bits_.size()) {
      fresh = !bits_[r.num];
      bits_[r.num] = true;
    } else {
      fresh = rest_.insert({r.num, r.gen}).second;
    }
    if (fresh && log_) log_->push_back(r);
    return fresh;
  }
  // Objects inserted from now on are also appended to `log`.
  void log_to(std::vector<PdfObjRef>* log) { log_ = log; }

 private:
  std::vector<bool> bits_;
  std::set<std::pair<uint32_t, uint32_t>> rest_;
  std::vector<PdfObjRef>* log_ = nullptr;
};

// Pages of a large file lie all over it; every so many pages the walk gives back the file pages it
// has read, so only a window of the file stays resident.
constexpr size_t kPagesPerWindow = 512;
// The walk in parts gives them back less often: with its threads running, each time costs every
// processor they run on a flush of its address translations, and members of object streams are
// read from decoded copies (the file's part is the compressed streams).
constexpr size_t kPagesPerJoinedWindow = 4096;
// A walk that only counts keeps no records, so more of the file may stay resident: each time
// unmaps every file page read since the last, which costs more than the walk of many pages.
constexpr size_t kPagesPerCountedWindow = 2048;
void drop_file_window(const PdfObjectContext& ctx) {
  if (PdfXref* x = ctx.doc(); x && x->file) x->file->drop_resident();
}

// A /Kids member as a dictionary; none (ending the list) when it is neither a dictionary nor a
// reference that resolves to one.
DictRef kid_dict(const PdfMaybeRef<PdfObject>& m, const PdfObjectContext& ctx) {
  if (m.index() == 0) {
    auto d = resolve_chain<ReadDict>(std::get<0>(m), ctx);
    return d ? std::move(*d) : DictRef();
  }
  const PdfObject& o = std::get<1>(m);
  return o.index() == kDict ? std::get<DictRef>(o) : DictRef();
}

// The values a page's record is made from, read (references resolved) in the order the record
// reads them: a walk that only counts the pages resolves what they resolve (resolve_page_values),
// so that it meets the same repairs as the listing.
struct PageValues {
  std::optional<PdfRect> media_box, crop_box;
  std::optional<int32_t> rotate;
  std::optional<double> user_unit;
  PageValues(const PdfDict& d, const PageKeys& keys)
      : media_box(page_value<ReadRect>(d, keys.media_box)),
        crop_box(page_value<ReadRect>(d, keys.crop_box)),
        rotate(page_value<ReadI32>(d, keys.rotate)),
        user_unit(page_value<ReadF64>(d, keys.user_unit)) {}
};

// What reading a page's values resolves (as PageValues reads them), resolved in the same order
// without the values, for a walk that only counts the pages. A value read resolves only
// references: its own or, for a box, its elements'; a box written as an array of plain numbers
// has none and is not read.
void resolve_page_values(const PdfDict& d, const PageKeys& keys) {
  auto plain_numbers = [&](uint32_t off) {
    if (off >= d.len || d.bytes[off] != '[') return false;
    for (size_t i = off + 1; i < d.len; ++i) {
      const uint8_t c = d.bytes[i];
      if (c == ']') return true;
      if (!is_digit(c) && c != ' ' && c != '\n' && c != '\r' && c != '.' && c != '-' && c != '+')
        return false;
    }
    return false;
  };
  for (const std::optional<uint32_t>& box : {keys.media_box, keys.crop_box})
    if (box && !plain_numbers(*box)) page_value<ReadRect>(d, box);
  auto resolve_ref = [&]<class R>(std::optional<uint32_t> off) {
    if (!off) return;
    PdfReader r(d.bytes, d.len, *off);
    if (auto ref = pdf_parse_ref(r)) resolve_chain<R>(*ref, d.ctx);
  };
  resolve_ref.template operator()<ReadI32>(keys.rotate);
  resolve_ref.template operator()<ReadF64>(keys.user_unit);
}

// A /Pages node's own values: what it passes down to its kids (into `inh`) and its resources level.
ResourcesRef node_values(const PdfDict& node, PdfPageInherited& inh,
                         const ResourcesRef& parent_res) {
  if (node.contains("MediaBox")) {
    if (auto b = pdf_dict_get_rect(node, "MediaBox")) inh.media_box = b;
  }
  if (node.contains("CropBox")) {
    if (auto b = pdf_dict_get_rect(node, "CropBox")) inh.crop_box = b;
  }
  if (auto r = get_rotate(node)) inh.rotate = r;
  return resources_for_node(node, parent_res);
}

class WalkCrew;
bool parts_pay_for(const PdfDict& root);
bool walk_in_parts(const PdfArray& kids, std::vector<PdfPage>& out, const PdfPageInherited& inh,
                   const ResourcesRef& res, SeenObjects& seen, const PdfObjRef* root,
                   size_t& listed, size_t room, WalkCrew* crew);

// `out`: the list the records go to, or none for a walk that only counts them (in `listed`);
// `room`: bytes of the list's records to supply before listing (see pdf_collect_pages); `crew`:
// helpers started ahead for a walk in parts.
bool page_tree_walk(const DictRef& node, std::vector<PdfPage>* out, PdfPageInherited inh,
                    const ResourcesRef& parent_res, SeenObjects& seen, size_t& listed,
                    uint32_t depth, size_t room = 0, WalkCrew* crew = nullptr) {
  if (depth > 256) return false;
  const PdfParseContext* pc = node->ctx.get();
  if (pc && pc->current) {
    if (!seen.insert(*pc->current)) return false;
  }
  ResourcesRef res = node_values(*node, inh, parent_res);
  auto kids = pdf_dict_get_array(*node, "Kids");
  if (!kids) return false;
  if (out && depth == 0 && parts_pay_for(*node) &&
      walk_in_parts(*kids, *out, inh, res, seen, pc && pc->current ? &*pc->current : nullptr,
                    listed, room, crew))
    return true;
  if (out) prefault_for_write(out->data() + out->size(), room);
  PdfArrayIter it(*kids);
  while (true) {
    auto m = it.next();
    if (!m) break;
    DictRef kid = kid_dict(*m, kids->ctx);
    if (!kid) break;
    const PageKeys keys(*kid);
    auto type = page_value<ReadName>(*kid, keys.type);
    if (type && type->text() == "Pages") {
      page_tree_walk(kid, out, inh, res, seen, listed, depth + 1);
    } else {
      // Every kid that is not a node makes a record (the walk's records are never refused).
      if (out) {
        out->push_back(*page_new(kid, keys, inh, res, false));
      } else {
        resolve_page_values(*kid, keys);
      }
      if (++listed % (out ? kPagesPerWindow : kPagesPerCountedWindow) == 0)
        drop_file_window(kid->ctx);
    }
  }
  return true;
}

// A new thread's heap grows a page at a time as it allocates, each growth a system call that holds
// up the page faults of every other thread of the process; a few large blocks taken and given
// back at its start grow it once (the room stays reserved after they are given back).
void reserve_thread_heap() {
  void* blocks[24];
  for (void*& b : blocks) {
    b = std::malloc(120 << 10);
    asm volatile("" : : "r"(b) : "memory");
  }
  for (void* b : blocks) std::free(b);
}

// Whether the flag is set now or within about a tenth of a part's walk.
bool done_soon(const std::atomic<bool>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
  while (!done.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

std::atomic<unsigned> walk_threads_set{0};

// The threads a walk in parts runs on, the calling one included: up to 4 for most trees, and up
// to 6 for a large one (6 walked the 12,075-page book about 15% faster than 4).
unsigned walk_threads(bool large = false) {
  static const unsigned machine = std::thread::hardware_concurrency();
  const unsigned set = walk_threads_set.load(std::memory_order_relaxed);
  return set ? set : std::min(machine, large ? 6u : 4u);
}

// The helpers of walks in parts are shared by the process: documents opened at once (a viewer's
// parsers, which start beside its first page's render) share them instead of each taking its own
// set of the machine's cores.
constexpr unsigned kWalkHelpersShared = 5;
std::atomic<unsigned> walk_helpers_free{kWalkHelpersShared};

unsigned take_walk_helpers(unsigned want) {
  unsigned free = walk_helpers_free.load(std::memory_order_relaxed);
  unsigned n;
  do {
    n = std::min(want, free);
  } while (n &&
           !walk_helpers_free.compare_exchange_weak(free, free - n, std::memory_order_relaxed));
  return n;
}
void give_walk_helpers(unsigned n) {
  if (n) walk_helpers_free.fetch_add(n, std::memory_order_relaxed);
}

// The helper threads of one walk in parts. For a large tree they start before the root's kids are
// read, so that their start (a thread and its heap) overlaps that reading; each then waits for
// the walk's work, or for the word that there is none.
class WalkCrew {
 public:
  // Up to `want` helpers, as many as the process has free. `records`, `room`: the page list's
  // records, which one of the helpers supplies.
  WalkCrew(unsigned want, const void* records, size_t room) : records_(records), room_(room) {
    const unsigned helpers = take_walk_helpers(want);
    give_walk_helpers(helpers - start(helpers));
    started_.store(true, std::memory_order_release);
    started_.notify_all();
  }
  WalkCrew(const WalkCrew&) = delete;
  WalkCrew& operator=(const WalkCrew&) = delete;
  ~WalkCrew() { finish(); }
  // A walk in parts needs two helpers or more (see walk_in_parts).
  bool enough() const { return threads_.size() >= 2; }
  // Every helper runs `work` once; it must outlive finish().
  void run(const std::function<void()>& work) {
    work_ = &work;
    state_.store(kWork, std::memory_order_release);
    state_.notify_all();
  }
  // Tells helpers not yet given work that there is none.
  void release() {
    int w = kWaiting;
    if (state_.compare_exchange_strong(w, kQuit, std::memory_order_acq_rel)) state_.notify_all();
  }
  // Waits for the helpers to end (those never given work end at once).
  void finish() {
    release();
    for (auto& t : threads_) t.join();
    give_walk_helpers(static_cast<unsigned>(threads_.size()));
    threads_.clear();
  }

 private:
  // The helpers started, of `helpers`.
  unsigned start(unsigned helpers) {
    for (unsigned t = 0; t < helpers; ++t) {
      try {
        threads_.emplace_back([this] {
          reserve_thread_heap();
          if (!supplied_.exchange(true, std::memory_order_relaxed)) {
            // Supplying pages holds the address space's lock: begun once every helper has its
            // thread, and in pieces, so that the others' thread and heap set-up (which change the
            // address space) do not wait behind it all.
            started_.wait(false, std::memory_order_acquire);
            const auto* at = static_cast<const char*>(records_);
            for (size_t done = 0; done < room_; done += kSupplyPiece)
              prefault_for_write(at + done, std::min(kSupplyPiece, room_ - done));
          }
          state_.wait(kWaiting, std::memory_order_acquire);
          if (state_.load(std::memory_order_acquire) == kWork) (*work_)();
        });
      } catch (...) {
        break;
      }
    }
    return static_cast<unsigned>(threads_.size());
  }
  static constexpr int kWaiting = 0, kWork = 1, kQuit = 2;
  const void* records_;
  size_t room_;
  static constexpr size_t kSupplyPiece = 256 << 10;
  std::atomic<bool> supplied_{false}, started_{false};
  std::atomic<int> state_{kWaiting};
  const std::function<void()>* work_ = nullptr;
  std::vector<std::thread> threads_;
};

// A root whose first this many kids are pages is taken as flat.
constexpr size_t kFlatProbe = 64;
// Trees of this many pages or more have their helpers started ahead of the walk.
constexpr uint32_t kPagesForCrewAhead = 1000;

// Only those are walked in parts, unless the number of threads was set: the helpers' stacks and
// heaps (about a hundred page faults for three) cost a short run more than they gain on a small
// tree.
bool parts_pay_for(const PdfDict& root) {
  return walk_threads_set.load(std::memory_order_relaxed) ||
         pdf_dict_get_u32(root, "Count").value_or(0) >= kPagesForCrewAhead;
}

// One kid of a node that a walk in parts walks as a part: a subtree or a page, with what the nodes
// above it pass down.
struct PartKid {
  DictRef kid;
  bool node = false;
  bool by_ref = false;
  PdfPageInherited inh;
  ResourcesRef res;
  uint32_t depth = 1;
  bool whole = false;  // a node split_parts has looked at and leaves whole
  // The nodes split above the kid, below the root (see split_parts).
  std::shared_ptr<const std::vector<PdfObjRef>> above;
};

// The kids of `kids` as parts, in order, up to the first that is no dictionary. `flat` (for the
// root's) stops at the first kFlatProbe kids when they are all pages in object streams: false.
bool kids_as_parts(const PdfArray& kids, const PartKid& from, std::vector<PartKid>& out,
                   bool flat) {
  PdfArrayIter it(kids);
  size_t listed = 0, pages = 0;
  while (auto m = it.next()) {
    DictRef kid = kid_dict(*m, kids.ctx);
    if (!kid) break;
    auto type = pdf_dict_get_name(*kid, "Type");
    PartKid k = from;
    k.node = type && type->text() == "Pages";
    k.by_ref = m->index() == 0;
    ++listed;
    pages += !k.node;
    // A root whose first kids are all pages in object streams is flat: reading all of its kids
    // here would only read them twice.
    if (flat && pages == listed && pages >= kFlatProbe && kid->ctx.in_objstm()) return false;
    k.kid = std::move(kid);
    out.push_back(std::move(k));
  }
  return true;
}

// Walks in parts split a root of few large subtrees (pdfTeX's has two or three) below it, a level
// at a time, until there are this many subtrees per thread to share out...
constexpr size_t kPartsPerThread = 4;
// ... reading the kids of at most this many nodes, on at most this many levels.
constexpr size_t kSplitNodes = 1024;
constexpr uint32_t kSplitDepth = 8;

// Splits the subtrees of `parts` into their kids, as the ordinary walk would enter them, until
// there are `want` of them; the nodes split go to `split`. False when a node to split is one that
// walk would refuse or has met (a cycle or a node under two parents): the caller then walks in
// order.
bool split_parts(std::vector<PartKid>& parts, size_t want, const PdfObjRef* root,
                 std::vector<PdfObjRef>& split) {
  size_t read = 0;
  auto met = [&](const PdfObjRef& r, const PartKid& p) {
    auto same = [&](const PdfObjRef& o) { return o.num == r.num && o.gen == r.gen; };
    return (root && same(*root)) || std::any_of(split.begin(), split.end(), same) ||
           (p.above && std::any_of(p.above->begin(), p.above->end(), same));
  };
  while (true) {
    size_t subtrees = 0, to_split = 0;
    for (const PartKid& p : parts) {
      subtrees += p.node;
      to_split += p.node && p.by_ref && !p.whole && p.depth < kSplitDepth;
    }
    if (to_split == 0 || subtrees >= want || read >= kSplitNodes) return true;
    std::vector<PartKid> next;
    const size_t read_before = read;
    for (PartKid& p : parts) {
      const PdfParseContext* pc = p.kid->ctx.get();
      // Only nodes given by reference are split: a direct one's identity is its parent's.
      if (!p.node || !p.by_ref || p.whole || p.depth >= kSplitDepth || read >= kSplitNodes || !pc ||
          !pc->current) {
        next.push_back(std::move(p));
        continue;
      }
      const PdfObjRef id = *pc->current;
      if (met(id, p)) return false;
      PartKid from;
      from.inh = p.inh;
      from.res = node_values(*p.kid, from.inh, p.res);
      from.depth = p.depth + 1;
      auto kids = pdf_dict_get_array(*p.kid, "Kids");
      // A node without kids is refused by its part's walk, as by the ordinary walk. One whose kids
      // are mostly pages (by its /Count) is not split: reading its kids here is its part's walk.
      const size_t listed = kids ? PdfArrayIter(*kids).count_remaining() : 0;
      if (!kids || pdf_dict_get_u32(*p.kid, "Count").value_or(0) < 2 * listed) {
        p.whole = true;
        next.push_back(std::move(p));
        continue;
      }
      auto above = std::make_shared<std::vector<PdfObjRef>>();
      if (p.above) *above = *p.above;
      above->push_back(id);
      from.above = std::move(above);
      split.push_back(id);
      ++read;
      kids_as_parts(*kids, from, next, false);
    }
    parts = std::move(next);
    if (read == read_before) return true;
  }
}

// The subtrees under the root walked side by side, each into a list of its own, and the lists
// joined in order (for trees whose nodes lie in object streams). The result is the ordinary
// walk's only when no subtree meets a node another one met and no resolution needed the index
// repaired or a guard refusal: otherwise the parts' lists are dropped (false) and the caller
// walks in order.
bool walk_in_parts(const PdfArray& root_kids, std::vector<PdfPage>& out,
                   const PdfPageInherited& inh, const ResourcesRef& res, SeenObjects& seen,
                   const PdfObjRef* root, size_t& listed, size_t room, WalkCrew* crew) {
  // With one thread beside the caller the walk measured slower than in order (the joining and
  // the shared locks cost about what the second thread gains).
  const unsigned threads = walk_threads();
  if (threads < 3) return false;
  // Everything the walk resolves, it resolves through the root's kids, marked as the walk's.
  PdfSpeculation spec(root_kids.ctx.doc());
  if (!spec) {
    if (crew) crew->release();
    return false;
  }
  const PdfArray kids{spec.mark(root_kids.ctx), root_kids.bytes, root_kids.len};
  struct Part : PartKid {
    std::vector<PdfPage> pages;
    std::vector<PdfObjRef> nodes;    // the page-tree nodes the part's walk entered
    std::atomic<bool> taken{false};  // a walk of the part has ended and keeps its lists
    std::atomic<bool> done{false};   // ... and they are in place
  };
  std::vector<PartKid> found;
  std::vector<PdfObjRef> split;
  {
    PartKid top;
    top.inh = inh;
    top.res = res;
    if (!kids_as_parts(kids, top, found, true)) {
      if (crew) crew->release();
      return false;
    }
    size_t nodes = 0;
    bool members = false;
    for (const PartKid& k : found) {
      nodes += k.node;
      members = members || (k.node && k.kid->ctx.in_objstm());
    }
    // Objects at file offsets are cheap to walk in order, and that walk gives back the file's
    // pages as it goes; members of object streams are decoded and parsed, which pays for the
    // threads.
    const size_t want = kPartsPerThread * (crew ? walk_threads(true) : threads);
    if (spec.has_failed() || nodes < 2 || !members || !split_parts(found, want, root, split) ||
        spec.has_failed()) {
      if (crew) crew->release();
      return false;
    }
  }
  const size_t n = found.size();
  std::optional<WalkCrew> own_crew;
  if (!crew || !crew->enough()) {
    if (crew) crew->release();
    const auto helpers = static_cast<unsigned>(std::min<size_t>(threads - 1, n - 1));
    crew = &own_crew.emplace(helpers, out.data() + out.size(), room);
    if (!crew->enough()) return false;
  }
  std::unique_ptr<Part[]> parts(new Part[n]);
  for (size_t i = 0; i < n; ++i) static_cast<PartKid&>(parts[i]) = std::move(found[i]);
  found.clear();
  // A part may be walked twice (see below): each walk fills lists of its own, and the first to
  // end keeps them.
  const std::shared_ptr<PdfXref>* doc = root_kids.ctx.doc_handle();
  auto run_part = [&](Part& p) {
    std::vector<PdfPage> pages;
    std::vector<PdfObjRef> met;
    // Every page record holds the enclosing level: counted on the part's own alias of it, the
    // threads do not all count on one shared counter.
    const ResourcesRef part_res =
        p.res ? ResourcesRef(std::make_shared<ResourcesRef>(p.res), p.res.get()) : p.res;
    {
      std::optional<PdfDocumentAlias> alias;
      if (doc && *doc) alias.emplace(*doc);
      try {
        if (spec.has_failed()) {
        } else if (p.node) {
          // A node's /Count sizes its list; a false count is bounded.
          if (auto c = pdf_dict_get_u32(*p.kid, "Count"))
            pages.reserve(std::min<uint32_t>(*c, 4096));
          // The nodes above the part are in the ordinary walk's set when it enters the part.
          SeenObjects own(0);
          if (root) own.insert(*root);
          if (p.above)
            for (const PdfObjRef& r : *p.above) own.insert(r);
          own.log_to(&met);
          // The part's own count: the joining thread gives back the file's pages as lists join.
          size_t own_listed = 0;
          page_tree_walk(p.kid, &pages, p.inh, part_res, own, own_listed, p.depth);
        } else if (auto page = pdf_page_new(p.kid, p.inh, part_res, false)) {
          pages.push_back(std::move(*page));
        }
      } catch (...) {
        spec.fail();
      }
    }
    if (p.taken.exchange(true, std::memory_order_acq_rel)) return;
    p.pages = std::move(pages);
    p.nodes = std::move(met);
    p.done.store(true, std::memory_order_release);
    p.done.notify_all();
  };
  std::atomic<size_t> next{0};
  const std::function<void()> work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < n;) run_part(parts[k]);
  };
  crew->run(work);
  // The helpers end before the walk's state goes, also when joining the lists throws.
  struct Ending {
    WalkCrew* crew;
    ~Ending() { crew->finish(); }
  } ending{crew};
  // The parts' lists join the result as they come, so that few are held at once; the calling
  // thread walks parts of its own while it waits.
  for (size_t i = 0; i < n; ++i) {
    Part& p = parts[i];
    bool again = false;
    while (!p.done.load(std::memory_order_acquire)) {
      size_t k = next.fetch_add(1);
      if (k < n) {
        run_part(parts[k]);
      } else if (!again && !done_soon(p.done)) {
        // Every part is taken and this one's thread is held up (on a busy machine it may wait
        // for a processor for milliseconds): walking the part here as well is quicker.
        again = true;
        run_part(p);
      } else {
        p.done.wait(false, std::memory_order_acquire);
      }
    }
    if (!spec.has_failed()) {
      const size_t before = listed;
      listed += p.pages.size();
      out.insert(out.end(), std::make_move_iterator(p.pages.begin()),
                 std::make_move_iterator(p.pages.end()));
      if ((before + p.pages.size()) / kPagesPerJoinedWindow != before / kPagesPerJoinedWindow)
        drop_file_window(p.kid->ctx);
    }
    std::vector<PdfPage>().swap(p.pages);
  }
  crew->finish();
  if (!spec.has_failed()) {
    SeenObjects all = seen;
    bool apart = true;
    for (const PdfObjRef& r : split) apart = apart && all.insert(r);
    for (size_t i = 0; i < n && apart; ++i)
      for (const PdfObjRef& r : parts[i].nodes)
        if (!all.insert(r)) {
          apart = false;
          break;
        }
    if (apart) {
      seen = std::move(all);
      return true;
    }
  }
  out.clear();
  return false;
}

// Whether a dictionary met by the index scan looks like a page.
bool looks_like_page(const PdfDict& d) {
  auto type = pdf_dict_get_name(d, "Type");
  if (type) return type->text() == "Page";
  auto c = pdf_dict_get_object(d, "Contents");
  return c && (c->index() == kStream || c->index() == kArray);
}
}  // namespace

void pdf_set_page_walk_threads(unsigned threads) {
  walk_threads_set.store(threads, std::memory_order_relaxed);
}

namespace {
// Readers of different pages rarely meet; a few striped locks keep the record small.
std::mutex& resources_lock(const void* r) {
  static std::mutex locks[16];
  return locks[(reinterpret_cast<uintptr_t>(r) >> 6) & 15];
}
}  // namespace

PdfPageResources& PdfPageResources::operator=(const PdfPageResources& o) {
  if (this == &o) return *this;
  DictRef node;
  ResourcesRef value;
  bool ready = o.ready_.load(std::memory_order_acquire);
  if (ready) {
    node = o.node_;
    value = o.value_;
  } else {
    // The field holds the enclosing level until o's level is worked out under this lock; a copy
    // that is not ready works its own level out.
    std::lock_guard<std::mutex> lk(resources_lock(&o));
    ready = o.ready_.load(std::memory_order_acquire);
    node = o.node_;
    value = o.value_;
  }
  node_ = std::move(node);
  value_ = std::move(value);
  ready_.store(ready, std::memory_order_release);
  return *this;
}

PdfPageResources PdfPageResources::deferred(DictRef node, ResourcesRef enclosing) {
  PdfPageResources r;
  r.node_ = std::move(node);
  if (r.node_) r.value_ = std::move(enclosing);
  r.ready_.store(r.node_ == nullptr, std::memory_order_relaxed);
  return r;
}

void PdfPageResources::resolve() const {
  std::lock_guard<std::mutex> lk(resources_lock(this));
  if (ready_.load(std::memory_order_acquire)) return;
  ResourcesRef level = resources_for_node(*node_, value_);
  value_ = std::move(level);
  ready_.store(true, std::memory_order_release);
}

static_assert(sizeof(PdfPage) == 120);

const PdfObjectContext& PdfPage::ctx() const {
  static const PdfObjectContext none;
  return dict ? dict->ctx : none;
}

std::optional<PdfPage> pdf_page_new(const DictRef& dict, const PdfPageInherited& inh,
                                    const ResourcesRef& enclosing, bool strict) {
  return page_new(dict, PageKeys(*dict), inh, enclosing, strict);
}

namespace {
std::optional<PdfPage> page_new(const DictRef& dict, const PageKeys& keys,
                                const PdfPageInherited& inh, const ResourcesRef& enclosing,
                                bool strict) {
  const PdfDict& d = *dict;
  if (strict && !keys.contents) return std::nullopt;
  PdfPage p;
  const PageValues own(d, keys);
  PdfRect media{0, 0, 612, 792};
  if (own.media_box && usable(*own.media_box)) {
    media = *own.media_box;
  } else if (inh.media_box && usable(*inh.media_box)) {
    media = *inh.media_box;
  }
  PdfRect crop = media;
  if (own.crop_box && usable(intersect(*own.crop_box, media))) {
    crop = *own.crop_box;
  } else if (inh.crop_box && usable(intersect(*inh.crop_box, media))) {
    crop = *inh.crop_box;
  }
  p.media_box = {media.x0, media.y0, media.x1, media.y1};
  p.crop_box = {crop.x0, crop.y0, crop.x1, crop.y1};
  int32_t rot = 0;
  if (own.rotate) {
    rot = *own.rotate;
  } else if (inh.rotate) {
    rot = *inh.rotate;
  }
  int64_t m = rot % 360;
  if (m < 0) m += 360;
  p.rotation = m == 90 ? 1 : m == 180 ? 2 : m == 270 ? 3 : 0;
  if (own.user_unit && *own.user_unit >= 1.0) {
    p.user_unit = static_cast<float>(std::min(*own.user_unit, 75000.0));
  }
  if (!inh.geometry_only) {
    p.resources = PdfPageResources::deferred(dict, enclosing);
    p.dict = dict;
  }
  return p;
}
}  // namespace

namespace {
// The page list into `out`, or only its length when `out` is none; none when the document has no
// pages to list.
std::optional<size_t> list_pages(const PdfXrefHandle& x, std::vector<PdfPage>* out,
                                 PdfPageRecords records = PdfPageRecords::Full) {
  PdfPageInherited top;
  top.geometry_only = records == PdfPageRecords::Geometry;
  if (!x) return std::nullopt;
  auto ctx = pdf_parse_context_new(x);
  auto root = resolve_chain<ReadDict>(x->page_root, ctx);
  if (root) {
    SeenObjects seen(x->object_count() + 1024);
    // The root's /Count sizes the list up front; a false count is bounded by the file's size.
    // The records of as many pages as there can be (each is an object of the index) are
    // supplied in one call instead of a fault every 4 KiB as the list fills.
    size_t room = 0;
    std::optional<WalkCrew> crew;
    if (auto n = pdf_dict_get_u32(**root, "Count"); n && out) {
      out->reserve(std::min<size_t>(*n, x->bytes().size() / 32));
      room = std::min<size_t>({*n, x->object_count(), out->capacity()}) * sizeof(PdfPage);
      // Helpers for a walk in parts start now when one is likely: a large tree whose root lies in
      // an object stream (its nodes then mostly do too).
      if (const unsigned threads = walk_threads(true);
          *n >= kPagesForCrewAhead && threads >= 3 && (*root)->ctx.in_objstm())
        crew.emplace(threads - 1, out->data(), room);
    }
    auto base = pdf_resources_new(nullptr, nullptr, ctx);
    size_t listed = 0;
    if (page_tree_walk(*root, out, top, base, seen, listed, 0, room, crew ? &*crew : nullptr))
      return listed;
  }
  if (out) out->clear();
  struct Item {
    PdfObjRef id;
    uint64_t pos, member;
  };
  std::vector<Item> items;
  {
    std::shared_lock<PdfIndexLock> lk(x->index_lock);
    for (const auto& [id, e] : x->index) {
      if (e.kind == PdfXrefEntry::InFile) {
        items.push_back({id, e.offset, 0});
      } else {
        auto s = x->index.find(PdfObjRef{e.stm, 0});
        uint64_t pos = (s != x->index.end() && s->second.kind == PdfXrefEntry::InFile)
                           ? s->second.offset
                           : UINT64_MAX;
        items.push_back({id, pos, e.index});
      }
    }
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.pos != b.pos ? a.pos < b.pos : a.member < b.member;
  });
  const Item* prev = nullptr;
  size_t listed = 0;
  for (const Item& it : items) {
    if (prev && prev->pos == it.pos && prev->member == it.member && prev->id.num == it.id.num)
      continue;
    prev = &it;
    auto o = resolve_chain<ReadObject>(it.id, ctx);
    if (!o || o->index() != kDict) continue;
    const DictRef& d = std::get<DictRef>(*o);
    if (!looks_like_page(*d)) continue;
    // A page found by the scan has contents (see page_new).
    const PageKeys keys(*d);
    if (!keys.contents) continue;
    ++listed;
    if (!out) {
      resolve_page_values(*d, keys);
      continue;
    }
    auto base = pdf_resources_new(nullptr, nullptr, ctx);
    out->push_back(*page_new(d, keys, top, base, true));
  }
  if (listed == 0) return std::nullopt;
  return listed;
}
}  // namespace

std::optional<std::vector<PdfPage>> pdf_collect_pages(const PdfXrefHandle& x,
                                                      PdfPageRecords records) {
  std::vector<PdfPage> pages;
  if (!list_pages(x, &pages, records)) return std::nullopt;
  return pages;
}

std::optional<size_t> pdf_count_pages(const PdfXrefHandle& x) { return list_pages(x, nullptr); }

// ---- content ----

namespace {
std::string stop_text(const PdfPageContent& c) {
  if (c.stopped_filter.empty()) return {};
  std::string why;
  switch (c.stop) {
    case PdfPageContent::Stop::Limit:
      why = "the decoded data reached the limit of " + std::to_string(c.stop_limit) + " bytes";
      break;
    case PdfPageContent::Stop::Failed:
      why = "the data could not be decoded";
      break;
    default:
      why = "the data is damaged or ends early";
  }
  return std::string(c.stopped_filter) + ": " + why;
}

uint64_t page_key(const PdfObjRef& r) { return uint64_t{r.num} << 32 | r.gen; }

void note_stop(const PdfPageContent& c) {
  if (!c.doc || !c.page || c.stopped_filter.empty()) return;
  std::lock_guard<std::mutex> l(c.doc->content_stop_lock);
  c.doc->content_stops.emplace(page_key(*c.page), stop_text(c));
}

// The first filter of the page's content that stopped early, and why; noted for the document.
void content_stopped(PdfPageContent& c, PdfFilter f, PdfPageContent::Stop why, uint64_t limit = 0) {
  if (!c.stopped_filter.empty()) return;
  c.stopped_filter = filter_name(f);
  c.stop = why;
  c.stop_limit = limit;
  note_stop(c);
}
}  // namespace

PdfPageContent pdf_content_queue_build(const std::vector<PdfStream>& streams, bool separators) {
  PdfPageContent c;
  std::set<std::pair<uint32_t, uint32_t>> ids;
  uint64_t raw_total = 0;
  bool decoding = true;
  auto add_sat = [](uint64_t& a, uint64_t b) { a = (a > UINT64_MAX - b) ? UINT64_MAX : a + b; };
  for (const PdfStream& s : streams) {
    const PdfParseContext* pc = s.dict->ctx.get();
    PdfObjRef id = pc && pc->current ? *pc->current : PdfObjRef{0, 0};
    bool fresh = ids.insert({id.num, id.gen}).second;
    if (!decoding) {
      if (fresh) add_sat(raw_total, pdf_stream_raw_data(s).view.size());
      continue;
    }
    PdfFilterList fl = filter_read_list(*s.dict);
    enum { Raw, Inflate, Full } kind = Full;
    if (fl.filters.empty()) {
      kind = Raw;
    } else if (fl.filters.size() == 1 && fl.filters[0] == PdfFilter::Flate &&
               filter_read_predictor_params(fl.params[0].get()).predictor == 1) {
      kind = Inflate;
    }
    std::unique_ptr<codec::ChainReader> chain;
    std::vector<PdfFilter> stages;
    if (c.decoded_total >= kStepLimit && kind == Full) {
      if (fresh) add_sat(raw_total, pdf_stream_raw_data(s).view.size());
      decoding = false;
      continue;
    }
    RawData raw = pdf_stream_raw_data(s);
    if (fresh) add_sat(raw_total, raw.view.size());
    PdfContentChunk ch;
    if (kind == Raw) {
      ch.kind = PdfContentChunk::Raw;
      ch.raw = raw.view;
      ch.owned = raw.owned;
    } else if (kind == Inflate) {
      ch.kind = PdfContentChunk::Inflate;
      ch.raw = raw.view;
      ch.owned = raw.owned;
      ch.inflate = InflateState::for_input(raw.view);
    } else if (uint64_t lim = c.decoded_total >= kStepLimit ? 0 : kStepLimit - c.decoded_total;
               (chain = filter_chain_reader(*s.dict, raw.view, lim, stages))) {
      // Stream filters only: read as the content is, never whole.
      ch.kind = PdfContentChunk::Chain;
      ch.chain = std::move(chain);
      ch.stages = std::move(stages);
      ch.limit = std::min(kStepLimit, lim);
      ch.raw = raw.view;
      ch.owned = raw.owned;
    } else {
      StreamDecodeResult d = filter_decode_chain(*s.dict, raw.view, ImageDecodeHint{}, lim);
      if (!d.ok()) {
        // Nothing of the stream is shown: the page is incomplete.
        c.cut = true;
        if (!fl.filters.empty())
          content_stopped(c, fl.filters.back(), PdfPageContent::Stop::Failed);
        continue;
      }
      if (d.cut || d.damaged) {
        c.cut = true;
        if (!fl.filters.empty())
          content_stopped(c, fl.filters.back(),
                          d.damaged ? PdfPageContent::Stop::Damaged : PdfPageContent::Stop::Limit,
                          lim);
      }
      ch.kind = PdfContentChunk::Decoded;
      ch.owned = std::make_shared<Bytes>(d.take());
      ch.raw = ByteView(*ch.owned);
      add_sat(c.decoded_total, ch.raw.size());
    }
    c.queue.push_back(std::move(ch));
    if (separators) {
      PdfContentChunk sep;
      sep.kind = PdfContentChunk::Separator;
      c.queue.push_back(std::move(sep));
      add_sat(c.decoded_total, 1);
    }
  }
  uint64_t b64 = raw_total > UINT64_MAX / 64 ? UINT64_MAX : raw_total * 64;
  c.budget = std::max<uint64_t>(kStepLimit, b64);
  return c;
}

namespace {
PdfPageContent page_content(const PdfPage& page) {
  const PdfDict& d = *page.dict;
  if (auto s = pdf_dict_get_stream(d, "Contents")) return pdf_content_queue_build({*s}, false);
  if (auto a = pdf_dict_get_array(d, "Contents")) {
    std::vector<PdfStream> list;
    PdfArrayIter it(*a);
    while (auto s = it.next_stream()) list.push_back(std::move(*s));
    return pdf_content_queue_build(list, true);
  }
  return PdfPageContent{};
}
}  // namespace

PdfPageContent pdf_page_content_bytes(const PdfPage& page) {
  PdfPageContent c = page_content(page);
  if (const PdfParseContext* pc = page.dict ? page.dict->ctx.get() : nullptr) {
    c.doc = pc->doc;
    c.page = pc->current;
    note_stop(c);  // a stream that failed as the queue was built
  }
  return c;
}

size_t stream_reader_read(PdfPageContent& c, Bytes& out, size_t n) {
  const size_t start = out.size();
  const size_t goal = start + n;
  while (!c.queue.empty() && out.size() < goal) {
    PdfContentChunk& ch = c.queue.front();
    bool used = false;
    switch (ch.kind) {
      case PdfContentChunk::Raw:
      case PdfContentChunk::Decoded:
        used = ch.pos >= ch.raw.size();
        break;
      case PdfContentChunk::Separator:
        used = ch.produced;
        break;
      case PdfContentChunk::Inflate:
        used = ch.inflate.used_up(ch.raw);
        // A whole stream ends right after the end of its final block.
        if (used && (ch.inflate.damaged || !(ch.inflate.final_block &&
                                             ch.inflate.block == InflateState::Block::Header))) {
          c.cut = true;
          content_stopped(c, PdfFilter::Flate, PdfPageContent::Stop::Damaged);
        }
        break;
      case PdfContentChunk::Chain:
        used = !ch.chain;
        break;
    }
    if (used) {
      c.queue.pop_front();
      continue;
    }
    if (c.produced >= c.budget) {
      // The content's budget ran out inside a stream: its (last) filter made too much.
      c.exhausted = true;
      if (ch.kind == PdfContentChunk::Inflate)
        content_stopped(c, PdfFilter::Flate, PdfPageContent::Stop::Limit, c.budget);
      if (ch.kind == PdfContentChunk::Chain)
        content_stopped(c, ch.stages.back(), PdfPageContent::Stop::Limit, c.budget);
      c.queue.clear();
      break;
    }
    size_t lim =
        static_cast<size_t>(std::min<uint64_t>(goal, out.size() + (c.budget - c.produced)));
    size_t before = out.size();
    switch (ch.kind) {
      case PdfContentChunk::Raw:
      case PdfContentChunk::Decoded: {
        size_t k = std::min(lim - out.size(), ch.raw.size() - ch.pos);
        out.insert(out.end(), ch.raw.begin() + ch.pos, ch.raw.begin() + ch.pos + k);
        ch.pos += k;
        break;
      }
      case PdfContentChunk::Separator:
        out.push_back(' ');
        ch.produced = true;
        break;
      case PdfContentChunk::Inflate:
        inflate_stream_step(ch.inflate, ch.raw, out, lim);
        if (out.size() == before && !ch.inflate.finished) ch.inflate.finished = true;
        break;
      case PdfContentChunk::Chain: {
        const size_t want = lim - out.size();
        out.resize(lim);
        size_t got = 0;
        while (got < want) {
          const size_t k = ch.chain->read(out.data() + before + got, want - got);
          if (k == 0) break;
          got += k;
        }
        out.resize(before + got);
        if (got < want) {
          if (ch.chain->stop() != codec::ChainStop::None) {
            c.cut = true;
            const bool limit = ch.chain->stop() == codec::ChainStop::Limit;
            content_stopped(c, ch.stages[ch.chain->stopped_stage()],
                            limit ? PdfPageContent::Stop::Limit : PdfPageContent::Stop::Damaged,
                            ch.limit);
          }
          ch.chain.reset();
        }
        break;
      }
    }
    c.produced += out.size() - before;
  }
  return out.size() - start;
}

std::string pdf_page_content_stop_text(const PdfPage& page) {
  const PdfParseContext* pc = page.dict ? page.dict->ctx.get() : nullptr;
  if (pc && pc->doc && pc->current) {
    std::lock_guard<std::mutex> l(pc->doc->content_stop_lock);
    auto it = pc->doc->content_stops.find(page_key(*pc->current));
    if (it != pc->doc->content_stops.end()) return it->second;
  }
  PdfPageContent c = page_content(page);
  Bytes buf;
  buf.reserve(65536);
  do buf.clear();
  while (stream_reader_read(c, buf, 65536) != 0);
  return stop_text(c);
}

std::pair<float, float> pdf_page_device_size(const PdfPage& p) {
  double x0 = nmax(p.crop_box[0], p.media_box[0]), y0 = nmax(p.crop_box[1], p.media_box[1]);
  double x1 = nmin(p.crop_box[2], p.media_box[2]), y1 = nmin(p.crop_box[3], p.media_box[3]);
  if (x1 < x0) x1 = x0;
  if (y1 < y0) y1 = y0;
  float u = p.user_unit;
  float w = static_cast<float>(x1 - x0), h = static_cast<float>(y1 - y0);
  const float kMin = 1.0f / 4096.0f;
  if (std::fabs(w) <= kMin || std::fabs(h) <= kMin) return {612.0f * u, 792.0f * u};
  float c = 1.0f / u;
  if (u * c < 1.0f) c = std::nextafter(c, 2.0f * c + 1.0f);
  return {std::max(w, c) * u, std::max(h, c) * u};
}

std::array<double, 6> pdf_page_initial_transform(const PdfPage& p) {
  double x0 = nmax(p.crop_box[0], p.media_box[0]), y0 = nmax(p.crop_box[1], p.media_box[1]);
  auto [W, H] = pdf_page_device_size(p);
  double u = p.user_unit;
  switch (p.rotation) {
    case 1:
      return {0, u, u, 0, -u * y0, -u * x0};
    case 2:
      return {-u, 0, 0, u, W + u * x0, -u * y0};
    case 3:
      return {0, -u, -u, 0, H + u * y0, W + u * x0};
    default:
      return {u, 0, 0, -u, -u * x0, H + u * y0};
  }
}

}  // namespace folaria::syntax
