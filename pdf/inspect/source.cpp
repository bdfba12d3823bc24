/*
 * Answers object lookups either from a document already in memory or by converting object-layer
 * values when they are first asked for. The catalogue and page-list walks are written once in the
 * base class, on top of the lookups each reader supplies. In the converting reader, build sets up
 * one slot for each object number, and object() fills a slot once and afterwards returns the same
 * pointer. Its resolve, object_dict and page_fonts all go through object(), so failures are
 * recorded in one place. Lookups are const but change the slots, the store of converted objects
 * and the failure record, which atomics and two mutexes guard. The pointers handed out belong to
 * the source and must not outlive it.
 */
#include "pdf/inspect/source.h"

#include <algorithm>

#include "pdf/cos/store.h"
#include "pdf/cos/text.h"
#include "pdf/cos/xref.h"
#include "pdf/loader/filters.h"
#include "pdf/loader/security.h"

namespace folaria::inspect {

using loader::LoaderErrorKind;
using loader::LoaderKind;

bool object_id_set_insert(ObjectIdSet& set, LoaderObjectId id) { return !set.insert(id).second; }

// The result may be the argument itself, so the caller must keep the value alive for as long as it
// uses the result.
const LoaderObject& resolve_or_keep(const InspectSource& source, const LoaderObject& value) {
  if (!value.as_ref()) return value;
  auto r = source.resolve(value);
  return r ? *r->object : value;
}

const LoaderDictionary* dict_view(const LoaderObject& o) {
  if (const LoaderDictionary* d = o.as_dict()) return d;
  if (const loader::LoaderStream* s = o.as_stream()) return &s->dictionary;
  return nullptr;
}

std::string inspect_text_string(std::string_view bytes) {
  std::string copy(bytes);
  return cos::cos_text_string_to_utf8(copy);
}

LoaderResult<const LoaderDictionary*> InspectSource::catalog() const {
  auto root = loader::loader_dict_get(trailer(), "Root");
  if (!root) return root.error();
  const LoaderObjectId* id = (*root)->as_ref();
  // The catalogue has to be given by reference; a dictionary written straight into the trailer is
  // reported as a wrong type.
  if (!id) return LoaderError::wrong_type("Reference", loader::loader_object_type_name(**root));
  return object_dict(id->number, id->generation);
}

// Walks the page tree with a stack of its own instead of recursion and returns the pages in
// reading order. A node that can't be read or has no type is skipped, so damage gives a shorter or
// empty list, not an error.
std::vector<LoaderObjectId> InspectSource::page_ids() const {
  std::vector<LoaderObjectId> out;
  auto cat = catalog();
  if (!cat) return out;
  const LoaderObject* pages = (*cat)->find("Pages");
  if (!pages || !pages->as_ref()) return out;
  std::vector<std::pair<LoaderObjectId, uint32_t>> stack{{*pages->as_ref(), 0}};
  // Nodes met: small numbers of generation 0 (nearly all of a long page tree) in a bitmap that
  // grows with the largest such number met, the others in a set.
  constexpr uint32_t kBitmapNumbers = 1u << 26;
  std::vector<bool> met;
  ObjectIdSet visited;
  const auto seen_before = [&](LoaderObjectId id) {
    if (id.generation != 0 || id.number >= kBitmapNumbers) return object_id_set_insert(visited, id);
    // Grows to at least double, so that rising object numbers don't cause a resize each time: with
    // 100 bits, number 100 gives 200 bits and number 5000 gives 5001.
    if (id.number >= met.size()) met.resize(std::max<size_t>(id.number + 1, 2 * met.size()));
    const bool was = met[id.number];
    met[id.number] = true;
    return was;
  };
  while (!stack.empty()) {
    auto [id, depth] = stack.back();
    stack.pop_back();
    // Tested before the node is marked as met, so a node dropped for its depth can still be
    // reached by a shorter path.
    if (depth > 256) continue;
    // Ends cycles in /Kids, and also means that a page listed twice is returned once, at its first
    // place.
    if (seen_before(id)) continue;
    auto node = object_dict(id.number, id.generation);
    if (!node) continue;
    auto type = loader::loader_dict_type_name(**node);
    if (!type) continue;
    if (*type == "Pages") {
      const LoaderObject* kids = (*node)->find("Kids");
      if (!kids) continue;
      auto r = resolve(*kids);
      if (!r) continue;
      const loader::LoaderArray* a = r->object->as_array();
      if (!a) continue;
      // Pushed last to first because the stack hands back the newest entry: for kids A B C, A
      // comes off first and its whole subtree is walked before B. Kids that are not references are
      // passed over, as a page is known here by its object id.
      for (auto it = a->rbegin(); it != a->rend(); ++it)
        if (const LoaderObjectId* k = it->as_ref()) stack.emplace_back(*k, depth + 1);
    } else if (*type == "Page") {
      if (out.size() >= 0xFFFFFFFFull) return out;
      out.push_back(id);
    }
  }
  return out;
}

LoaderResult<std::string> InspectSource::decode_stream(const loader::LoaderStream& s,
                                                       uint64_t limit) const {
  return loader::loader_stream_decompress(s, limit);
}

// ---- loader source

LoaderResult<const LoaderObject*> LoaderInspectSource::object(uint32_t number,
                                                              uint16_t generation) const {
  LoaderObjectId id{number, generation};
  auto it = doc_.objects.find(id);
  if (it == doc_.objects.end()) return LoaderError::with_id(LoaderErrorKind::ObjectNotFound, id);
  // The stored object can itself be a reference; it is followed, so the caller gets the object at
  // the end of the chain.
  auto d = loader::loader_dereference(doc_.objects, it->second);
  if (!d) return d.error();
  return d->object;
}

namespace {
// Accepts the 32 bits written either signed or unsigned: -4 and 4294967292 both give 0xFFFFFFFC. A
// number outside both ranges gives no permissions instead of a truncated value.
std::optional<uint32_t> permission_bits(int64_t p) {
  if (p < INT32_MIN || p > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(p);
}
}  // namespace

// Both /Encrypt and /P may be references, so each is resolved before its type is checked; a
// failure at either gives no value.
std::optional<uint32_t> InspectSource::permissions() const {
  const LoaderObject* e = trailer().find("Encrypt");
  if (!e) return std::nullopt;
  auto r = resolve(*e);
  if (!r || !r->object->as_dict()) return std::nullopt;
  const LoaderObject* p = r->object->as_dict()->find("P");
  if (!p) return std::nullopt;
  auto pr = resolve(*p);
  if (!pr || !pr->object->as_int()) return std::nullopt;
  return permission_bits(*pr->object->as_int());
}

// A decrypted document keeps its parameters, not its encryption dictionary.
std::optional<uint32_t> LoaderInspectSource::permissions() const {
  if (doc_.security) return permission_bits(doc_.security->parameters.permissions);
  auto d = loader::loader_encrypt_object(doc_);
  if (!d) return std::nullopt;
  const LoaderObject* p = (*d)->find("P");
  const int64_t* n = p ? p->as_int() : nullptr;
  return n ? permission_bits(*n) : std::nullopt;
}

bool LoaderInspectSource::has_encrypt() const {
  // Three signs are tried: an encryption dictionary that can be found, the parameters kept after
  // decryption, and the bare trailer key, which still counts when its value can't be read.
  if (loader::loader_encrypt_object(doc_)) return true;
  if (doc_.security) return true;
  return doc_.trailer.contains("Encrypt");
}

LoaderResult<LoaderDereferenced> LoaderInspectSource::resolve(const LoaderObject& o) const {
  return loader::loader_dereference(doc_.objects, o);
}

LoaderResult<const LoaderDictionary*> LoaderInspectSource::object_dict(uint32_t number,
                                                                       uint16_t generation) const {
  return loader::loader_get_dictionary(doc_.objects, LoaderObjectId{number, generation});
}

LoaderResult<LoaderFontMap> LoaderInspectSource::page_fonts(uint32_t number,
                                                            uint16_t generation) const {
  return loader::loader_page_font_map(doc_, LoaderObjectId{number, generation});
}

// ---- object-layer source

LoaderResult<LoaderObject> cos_to_loader_object(const cos::CosObject& value, uint32_t depth) {
  // The outermost value has depth 0, so depth 128 still converts and 129 fails. This bounds the
  // recursion between this function and cos_dict_to_loader.
  if (depth > 128) return LoaderError::of(LoaderErrorKind::NestingDepthLimit);
  switch (value.kind()) {
    case cos::CosKind::Null:
      return LoaderObject::null();
    case cos::CosKind::Boolean:
      return LoaderObject::boolean(*value.as_bool());
    case cos::CosKind::Integer:
      return LoaderObject::integer(*value.as_int());
    case cos::CosKind::Real:
      return LoaderObject::real(static_cast<float>(*value.as_real()));
    case cos::CosKind::Name:
      return LoaderObject::name(value.as_name()->bytes);
    case cos::CosKind::String:
      return LoaderObject::string(value.as_string()->bytes,
                                  value.as_string()->hex ? loader::LoaderStringForm::Hexadecimal
                                                         : loader::LoaderStringForm::Literal);
    case cos::CosKind::Array: {
      loader::LoaderArray out;
      out.reserve(value.as_array()->size());
      for (const cos::CosObject& e : *value.as_array()) {
        auto c = cos_to_loader_object(e, depth + 1);
        // One element that can't be converted fails the whole array, and so each container around
        // it; no partial value is returned.
        if (!c) return c.error();
        out.push_back(std::move(*c));
      }
      return LoaderObject::array(std::move(out));
    }
    case cos::CosKind::Dictionary: {
      // The depth is passed on unchanged because cos_dict_to_loader adds the level for its values
      // itself.
      auto d = cos_dict_to_loader(*value.as_dict(), depth);
      if (!d) return d.error();
      return LoaderObject::dictionary(std::move(*d));
    }
    case cos::CosKind::Stream: {
      const cos::CosStream& s = *value.as_stream();
      auto d = cos_dict_to_loader(s.dictionary, depth);
      if (!d) return d.error();
      std::string content;
      // A missing buffer or a range outside it gives a stream with empty content, not an error.
      // Otherwise the bytes are copied, so the result doesn't depend on the buffer.
      if (s.buffer && s.start <= s.end && s.end <= s.buffer->size())
        content.assign(reinterpret_cast<const char*>(s.buffer->data()) + s.start, s.end - s.start);
      return LoaderObject::stream(loader::loader_stream_new(std::move(*d), std::move(content)));
    }
    case cos::CosKind::Reference:
      return LoaderObject::reference(
          LoaderObjectId{value.as_ref()->number, value.as_ref()->generation});
  }
  return LoaderObject::null();
}

LoaderResult<LoaderDictionary> cos_dict_to_loader(const cos::CosDictionary& entries,
                                                  uint32_t depth) {
  LoaderDictionary out;
  out.mutable_entries().reserve(entries.entries.size());
  for (const cos::CosDictEntry& e : entries.entries) {
    // Left out of every converted dictionary, at any level, so nothing below it can exceed the
    // depth limit and fail the object that holds it.
    if (e.key == "PieceInfo") continue;
    auto v = cos_to_loader_object(e.value, depth + 1);
    if (!v) return v.error();
    out.insert(e.key, std::move(*v));
  }
  return out;
}

LoaderResult<std::unique_ptr<CosInspectSource>> CosInspectSource::build(cos::CosDocument doc) {
  auto trailer = cos_dict_to_loader(doc.trailer, 0);
  if (!trailer) return trailer.error();
  // The constructor is private, which std::make_unique can't reach.
  std::unique_ptr<CosInspectSource> src(new CosInspectSource());
  // The numbers with an in-use cross-reference entry, merged with those held in memory; a number
  // freed in memory is gone even when the cross-reference still lists it.
  std::vector<uint32_t> numbers = cos::cos_in_use_object_numbers(*doc.xref, doc.file());
  for (const auto& [number, entry] : doc.memory_objects)
    if (!entry.free) numbers.push_back(number);
  // Object() searches the slots by bisection, which needs them sorted, and a number may come from
  // both sources. Cross-reference numbers 1, 3, 5 with 3 and 7 in memory and 5 freed there give 1,
  // 3, 7.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::erase_if(numbers, [&](uint32_t n) {
    auto it = doc.memory_objects.find(n);
    return it != doc.memory_objects.end() && it->second.free;
  });
  src->slot_count_ = numbers.size();
  // A fixed array, since a slot holds an atomic and can't be moved; the slots stay in place for
  // the life of the source.
  src->slots_ = std::make_unique<Slot[]>(numbers.size());
  for (size_t i = 0; i < numbers.size(); ++i) src->slots_[i].number = numbers[i];
  // The table is built only when the largest number is less than about four times the count: 1000
  // objects up to number 3999 get one (999 < 1000), up to 4000 they don't. The count must also
  // stay below kNoSlot, so that no position equals the marker for an absent number.
  if (!numbers.empty() && numbers.back() / 4 < numbers.size() && numbers.size() < kNoSlot) {
    src->dense_.assign(size_t(numbers.back()) + 1, kNoSlot);
    for (size_t i = 0; i < numbers.size(); ++i) src->dense_[numbers[i]] = static_cast<uint32_t>(i);
  }
  src->trailer_ = std::move(*trailer);
  // Moved in last, because the cross-reference and the memory objects are read from it above.
  src->doc_ = std::move(doc);
  return src;
}

// The thread that moves the state from empty to filling does the work; one that arrives meanwhile
// marks the cell as awaited and sleeps. The fill must not ask for its own slot again, or it would
// wait for itself.
template <class F>
void CosInspectSource::fill_once(Slot& slot, F&& fill) {
  for (;;) {
    // Acquire pairs with the exchange that ends the fill, so a thread that sees the cell filled
    // also sees the generation and value written before it.
    uint8_t s = slot.state.load(std::memory_order_acquire);
    if (s == Slot::kFilled) return;
    if (s == Slot::kEmpty) {
      if (!slot.state.compare_exchange_strong(s, Slot::kFilling, std::memory_order_acquire))
        continue;
      // A fill that throws leaves the cell empty for the next caller, as std::call_once does.
      struct Release {
        Slot& slot;
        uint8_t to;
        ~Release() {
          // The exchange returns the state it replaces, so waiters are woken only if one has
          // announced itself.
          if (slot.state.exchange(to, std::memory_order_acq_rel) == Slot::kAwaited)
            slot.state.notify_all();
        }
      } release{slot, Slot::kEmpty};
      fill();
      release.to = Slot::kFilled;
      return;
    }
    // If the exchange fails, the state has changed since it was read, perhaps because the fill has
    // ended, so it is read afresh. A cell already awaited goes straight to the wait.
    if (s == Slot::kFilling &&
        !slot.state.compare_exchange_strong(s, Slot::kAwaited, std::memory_order_acquire))
      continue;
    // Returns at once if the state is no longer awaited, so a fill that ends just before this call
    // is not missed. The loop then looks again, as the cell may be empty after a throw.
    slot.state.wait(Slot::kAwaited, std::memory_order_acquire);
  }
}

LoaderResult<const LoaderObject*> CosInspectSource::object(uint32_t number,
                                                           uint16_t generation) const {
  LoaderObjectId id{number, generation};
  const Slot* begin = slots_.get();
  const Slot* end = begin + slot_count_;
  const Slot* s = end;
  if (!dense_.empty()) {
    if (number < dense_.size() && dense_[number] != kNoSlot) s = begin + dense_[number];
  } else {
    s = std::lower_bound(begin, end, number,
                         [](const Slot& a, uint32_t n) { return a.number < n; });
  }
  // The binary search stops at the first number not below the one wanted: looking for 7 among 4
  // and 9 finds 9, so equality has to be checked.
  if (s == end || s->number != number)
    return LoaderError::with_id(LoaderErrorKind::ObjectNotFound, id);
  // The slots were allocated non-const and only the search pointers add const, so it may be
  // removed; fill_once orders the writes.
  Slot& slot = const_cast<Slot&>(*s);
  // Each number is looked up in the index once: pages and their resources are asked for by
  // every step of the inspection.
  fill_once(slot, [&] {
    // The generation held in memory wins over the cross-reference's; an object inside an object
    // stream, and a number the cross-reference does not know, have generation 0.
    if (auto m = doc_.memory_objects.find(number); m != doc_.memory_objects.end()) {
      slot.generation = m->second.generation;
    } else if (auto e = cos::cos_xref_lookup(*doc_.xref, number, doc_.file());
               e && e->kind != cos::CosXrefEntryKind::Compressed) {
      slot.generation = e->generation;
    }
    auto loaded = cos::cos_load_object(doc_, number);
    if (!loaded) {
      note_failure(number, cos::cos_error_display(loaded.error()));
    } else if (*loaded) {
      auto c = cos_to_loader_object(**loaded, 0);
      if (c)
        slot.value = keep(std::move(*c));
      else
        note_failure(number, loader::loader_error_display(c.error()));
    }
  });
  // Can be compared only after the fill, which finds the generation. A mismatch is an ordinary
  // missing object and doesn't set conversion_failed_.
  if (generation != slot.generation)
    return LoaderError::with_id(LoaderErrorKind::ObjectNotFound, id);
  // A null value after the fill means that loading or conversion failed. The slot counts as filled
  // all the same, so the attempt is not repeated, but each request for it sets the flag again.
  if (!slot.value) {
    conversion_failed_.store(true, std::memory_order_release);
    return LoaderError::with_id(LoaderErrorKind::ObjectNotFound, id);
  }
  return slot.value;
}

// Appending to a deque leaves the existing elements where they are, so pointers already held by
// slots stay valid. The lock is needed because different slots can be filled at the same time.
const LoaderObject* CosInspectSource::keep(LoaderObject&& o) const {
  std::lock_guard<std::mutex> lock(converted_mutex_);
  return &converted_.emplace_back(std::move(o));
}

// Keeps only the first reason to arrive; later ones are dropped.
void CosInspectSource::note_failure(uint32_t number, const std::string& why) const {
  std::lock_guard<std::mutex> lock(failure_mutex_);
  if (first_failure_.empty()) first_failure_ = "object " + std::to_string(number) + ": " + why;
}

bool CosInspectSource::has_encrypt() const {
  return doc_.security != nullptr || trailer_.contains("Encrypt");
}

// Follows references until something else is found; id ends as the last reference followed and
// stays empty if the value was none. If object 5 holds a reference to 6 and 6 a dictionary,
// resolving a reference to 5 gives that dictionary with the id of 6. The 128th hop is an error,
// which also ends circular chains.
LoaderResult<LoaderDereferenced> CosInspectSource::resolve(const LoaderObject& o) const {
  LoaderDereferenced r{&o, std::nullopt};
  int hops = 0;
  while (const LoaderObjectId* id = r.object->as_ref()) {
    LoaderObjectId at = *id;
    auto next = object(at.number, at.generation);
    if (!next) return next.error();
    if (++hops >= 128) return LoaderError::of(LoaderErrorKind::DereferenceLimit);
    r.object = *next;
    r.id = at;
  }
  return r;
}

LoaderResult<const LoaderDictionary*> CosInspectSource::object_dict(uint32_t number,
                                                                    uint16_t generation) const {
  auto o = object(number, generation);
  if (!o) return o.error();
  auto r = resolve(**o);
  if (!r) return r.error();
  return loader::loader_as_dictionary(*r->object);
}

// Climbs from the page through /Parent collecting resources, then merges their fonts. A node that
// can't be read fails the call, while unreadable resources or fonts are just skipped.
LoaderResult<LoaderFontMap> CosInspectSource::page_fonts(uint32_t number,
                                                         uint16_t generation) const {
  // The page and its ancestors, nearest first: referenced /Resources, and /Resources written in
  // the node itself (inherited resources may be given either way).
  std::vector<const LoaderDictionary*> resources;
  ObjectIdSet visited;
  LoaderObjectId current{number, generation};
  for (;;) {
    if (object_id_set_insert(visited, current))
      return LoaderError::with_id(LoaderErrorKind::ReferenceCycle, current);
    // The page itself counts, so it may have up to 99 ancestors; the 101st node is an error.
    if (visited.size() > 100) return LoaderError::of(LoaderErrorKind::NestingDepthLimit);
    auto node = object_dict(current.number, current.generation);
    if (!node) return node.error();
    if (const LoaderObject* r = (*node)->find("Resources")) {
      if (const LoaderObjectId* rid = r->as_ref()) {
        if (auto d = object_dict(rid->number, rid->generation)) resources.push_back(*d);
      } else if (const LoaderDictionary* d = r->as_dict()) {
        resources.push_back(d);
      }
    }
    const LoaderObject* parent = (*node)->find("Parent");
    if (!parent || !parent->as_ref()) break;
    current = *parent->as_ref();
  }
  LoaderFontMap fonts;
  for (const LoaderDictionary* res : resources) {
    const LoaderObject* f = res->find("Font");
    if (!f) continue;
    auto fr = resolve(*f);
    if (!fr || !fr->object->as_dict()) continue;
    for (const loader::LoaderDictEntry& e : fr->object->as_dict()->entries()) {
      auto v = resolve(e.value);
      if (!v || !v->object->as_dict()) continue;
      // Emplace doesn't replace a key already present, and the nearest resources come first, so a
      // page's own F1 hides an F1 inherited from an ancestor.
      fonts.emplace(e.key, v->object->as_dict());
    }
  }
  return fonts;
}

}  // namespace folaria::inspect
