#pragma once
// One way to read a document for the structure steps, over either reader: the whole-document
// loader (everything already in memory) or the object layer (objects converted on first use).
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "pdf/cos/document.h"
#include "pdf/loader/object.h"
#include "pdf/loader/queries.h"

namespace folaria::inspect {

using loader::LoaderDereferenced;
using loader::LoaderDictionary;
using loader::LoaderError;
using loader::LoaderFontMap;
using loader::LoaderObject;
using loader::LoaderObjectId;
using loader::LoaderResult;

struct ObjectIdHash {
  size_t operator()(const LoaderObjectId& id) const {
    uint64_t k = (static_cast<uint64_t>(id.number) << 16) | id.generation;
    k *= 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(k ^ (k >> 31));
  }
};
using ObjectIdSet = std::unordered_set<LoaderObjectId, ObjectIdHash>;
// Inserts id; true when it was already there.
bool object_id_set_insert(ObjectIdSet& set, LoaderObjectId id);

class InspectSource {
 public:
  virtual ~InspectSource() = default;
  virtual const LoaderDictionary& trailer() const = 0;
  virtual LoaderResult<const LoaderObject*> object(uint32_t number, uint16_t generation) const = 0;
  virtual bool has_encrypt() const = 0;
  virtual LoaderResult<LoaderDereferenced> resolve(const LoaderObject& o) const = 0;
  virtual LoaderResult<const LoaderDictionary*> object_dict(uint32_t number,
                                                            uint16_t generation) const = 0;
  LoaderResult<const LoaderDictionary*> catalog() const;
  std::vector<LoaderObjectId> page_ids() const;
  virtual LoaderResult<LoaderFontMap> page_fonts(uint32_t number, uint16_t generation) const = 0;
  // The /P permission bits of the document's encryption dictionary, when it has one.
  virtual std::optional<uint32_t> permissions() const;
  // Decodes a stream's content (filters applied) under an inclusive output limit.
  virtual LoaderResult<std::string> decode_stream(const loader::LoaderStream& s,
                                                  uint64_t limit) const;
};

class LoaderInspectSource final : public InspectSource {
 public:
  explicit LoaderInspectSource(loader::LoaderDocument doc) : doc_(std::move(doc)) {}
  const LoaderDictionary& trailer() const override { return doc_.trailer; }
  LoaderResult<const LoaderObject*> object(uint32_t number, uint16_t generation) const override;
  bool has_encrypt() const override;
  LoaderResult<LoaderDereferenced> resolve(const LoaderObject& o) const override;
  LoaderResult<const LoaderDictionary*> object_dict(uint32_t number,
                                                    uint16_t generation) const override;
  LoaderResult<LoaderFontMap> page_fonts(uint32_t number, uint16_t generation) const override;
  std::optional<uint32_t> permissions() const override;
  const loader::LoaderDocument& document() const { return doc_; }

 private:
  loader::LoaderDocument doc_;
};

class CosInspectSource final : public InspectSource {
 public:
  // Converts the trailer; its failure is the result.
  static LoaderResult<std::unique_ptr<CosInspectSource>> build(cos::CosDocument doc);

  const LoaderDictionary& trailer() const override { return trailer_; }
  LoaderResult<const LoaderObject*> object(uint32_t number, uint16_t generation) const override;
  bool has_encrypt() const override;
  LoaderResult<LoaderDereferenced> resolve(const LoaderObject& o) const override;
  LoaderResult<const LoaderDictionary*> object_dict(uint32_t number,
                                                    uint16_t generation) const override;
  LoaderResult<LoaderFontMap> page_fonts(uint32_t number, uint16_t generation) const override;
  // Set once some object could not be loaded or converted; the result is then discarded.
  bool conversion_failed() const { return conversion_failed_.load(std::memory_order_acquire); }
  // The first object that could not be loaded or converted, and why; empty when there is none.
  std::string first_failure() const {
    std::lock_guard<std::mutex> lock(failure_mutex_);
    return first_failure_;
  }

 private:
  struct Slot {
    uint32_t number = 0;
    uint16_t generation = 0;  // the one the object answers to; set with `value`
    // Empty, being filled, being filled with a thread waiting for it, filled. Unlike a
    // std::once_flag, filling a cell nobody waits for makes no system call (a million-page
    // document fills a million cells).
    enum : uint8_t { kEmpty, kFilling, kAwaited, kFilled };
    std::atomic<uint8_t> state{kEmpty};
    const LoaderObject* value = nullptr;  // in `converted_`; null: could not be loaded or converted
  };
  // Runs fill once for the slot, whichever threads ask; the others wait for it.
  template <class F>
  static void fill_once(Slot& slot, F&& fill);
  CosInspectSource() = default;
  cos::CosDocument doc_;
  LoaderDictionary trailer_;
  std::unique_ptr<Slot[]> slots_;
  // The converted objects, side by side in the order they were first asked for rather than a
  // heap block each (a million pages: 20 MB less); never moved once in.
  mutable std::deque<LoaderObject> converted_;
  mutable std::mutex converted_mutex_;
  size_t slot_count_ = 0;
  // Slot position by object number, when the numbers are dense enough for a table (most files):
  // a lookup is then one step rather than a binary search over every object.
  std::vector<uint32_t> dense_;
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  mutable std::atomic<bool> conversion_failed_{false};
  mutable std::mutex failure_mutex_;
  mutable std::string first_failure_;
  void note_failure(uint32_t number, const std::string& why) const;
  const LoaderObject* keep(LoaderObject&& o) const;
};

// Object-layer values in the loader's model; depth guards nesting (more than 128 levels fail).
LoaderResult<LoaderObject> cos_to_loader_object(const cos::CosObject& value, uint32_t depth);
LoaderResult<LoaderDictionary> cos_dict_to_loader(const cos::CosDictionary& entries,
                                                  uint32_t depth);

// The source's resolution of a value, or the value itself when it does not resolve.
const LoaderObject& resolve_or_keep(const InspectSource& source, const LoaderObject& value);
// A value's dictionary: a dictionary's own or a stream's; null otherwise.
const LoaderDictionary* dict_view(const LoaderObject& o);
// The text of a PDF text string.
std::string inspect_text_string(std::string_view bytes);

}  // namespace folaria::inspect
