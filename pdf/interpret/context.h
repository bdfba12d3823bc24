#pragma once
// The state of one run of the content interpreter: the graphics-state stack with its limits and
// clip markers, the transform and clip-bounds stacks, the page state it works on, forks for
// transparency groups, content runs and the recursion guard.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/interpret/context_cache.h"
#include "pdf/interpret/context_settings.h"
#include "pdf/interpret/gstate.h"
#include "pdf/interpret/optional_content.h"
#include "pdf/interpret/page_state.h"
#include "pdf/syntax/filter.h"
#include "pdf/syntax/xref.h"

namespace folaria::interpret {

constexpr uint64_t kStateMemoryLimit = 0x4000000;
constexpr size_t kMaxStates = 4096;
constexpr uint64_t kStateCharge = 656;
constexpr uint32_t kMaxNestedContents = 0xC34F;  // counter value above which nesting is refused
constexpr uint32_t kMaxFormDepth = 49;           // depth above which a form is not entered

// "KIND N" for a stream read as object N, "KIND" for a direct one: how such a line names it.
std::string interp_stream_label(std::string_view kind, const syntax::PdfStream& s);

// The device half of the stack operations: how a clip reaches the device and leaves it.
class ClipDevice {
 public:
  virtual ~ClipDevice() = default;
  virtual void push_clip(const PathElements& device_path, FillRule rule) = 0;
  virtual void pop_clip() = 0;
  // After every restore, with the new top state (the renderer re-applies its soft mask).
  virtual void restored(const GraphicsState&) {}
};

struct InterpretContext {
  std::vector<GraphicsState> states;
  // The path being built: its older part in path_spill once it grew long, the rest here.
  PathElements path;
  PathSpill path_spill;
  std::vector<Affine> root_transforms;
  std::vector<Rect> clip_bounds;
  OcState oc;
  std::vector<uint64_t> deferred_saves;
  InterpretCache cache;
  SettingsRef settings;
  syntax::PdfXrefHandle document;
  PageState* page = nullptr;  // the page's, shared by every content run of the page
  Vec2 subpath_start;
  Vec2 current_point;
  uint64_t state_memory = 0;
  uint64_t restore_floor = 0;
  uint32_t form_depth = 0;
  std::optional<FillRule> pending_clip;
  bool cmyk_as_gray = false;

  GraphicsState& top() { return states.back(); }
  const GraphicsState& top() const { return states.back(); }
  uint64_t depth() const { return deferred_saves.size() + states.size(); }
};

// Ends the path being built, its spilled part included.
void interp_path_clear(InterpretContext& ctx);
// Packs all but the last element of the path into its spill (the last one is what the path
// operators look at).
void interp_path_spill(InterpretContext& ctx);
// The whole path as elements again, for the uses that need it held whole (a clip).
void interp_path_unspill(InterpretContext& ctx);

struct FormXObject;

// What a form drawn as a transparency group takes along.
struct ContextSnapshot {
  GraphicsState state;
  SettingsRef settings;
  Affine root_transform;
  Rect clip_bounds{0, 0, 1, 1};
  InterpretCache cache;
  syntax::PdfXrefHandle document;
  PageState* page = nullptr;
  const FormXObject* object = nullptr;
  const syntax::PdfResources* resources = nullptr;
  uint32_t form_depth = 0;
};

// The context of a page: resets the page's budgets and flags.
InterpretContext interp_context_new(PageState& page, const Affine& transform, const Rect& clip,
                                    const InterpretCache& cache, syntax::PdfXrefHandle document,
                                    SettingsRef settings);
// A context for any content of the page; shares its budgets.
InterpretContext interp_context_build(PageState& page, const Affine& transform, const Rect& clip,
                                      const InterpretCache& cache, syntax::PdfXrefHandle document,
                                      SettingsRef settings, GraphicsState initial,
                                      uint32_t form_depth);
InterpretContext interp_context_from_snapshot(const ContextSnapshot& s);
ContextSnapshot interp_fork_context(const FormXObject* object,
                                    const syntax::PdfResources* resources,
                                    const InterpretContext& parent);

void interp_save_state(InterpretContext& ctx);
// Q: ignored at or below the restore floor.
void interp_restore_operator(InterpretContext& ctx, ClipDevice& dev);
void interp_restore_state(InterpretContext& ctx, ClipDevice& dev);
void interp_push_clip(InterpretContext& ctx, const PathElements& device_path, FillRule rule,
                      ClipDevice& dev);
void interp_concat_ctm(std::vector<GraphicsState>& states, const Affine& m);
void interp_push_transform(InterpretContext& ctx);

// A content run (form, pattern cell, soft mask, Type 3 glyph): unbalanced saves of the stream are
// closed at its end and its Q cannot reach the state it started with.
struct ContentRun {
  uint64_t depth = 0;
  uint64_t old_floor = 0;
};
ContentRun interp_run_begin(InterpretContext& ctx, bool set_floor = true);
void interp_run_end(InterpretContext& ctx, const ContentRun& run, ClipDevice& dev);

// Nested-content counter: false (and the page marked incomplete) once 50,000 runs were started.
bool interp_nested_content_begin(PageState& page);
// Form depth: false (and the page marked incomplete) above 49; leave only after a true enter.
bool interp_form_depth_enter(InterpretContext& ctx);
void interp_form_depth_leave(InterpretContext& ctx);

// Recursion guard over the forms being drawn on the page. A direct object always passes.
using XObjectEntry = std::optional<syntax::PdfObjRef>;
bool interp_xobject_enter(PageState& page, const XObjectEntry& e);
void interp_xobject_leave(PageState& page, const XObjectEntry& e);
size_t interp_drawing_list_size(PageState& page);
// Leaves only when the enter succeeded, so a refused self-reference keeps the outer entry.
class XObjectGuard {
 public:
  XObjectGuard(PageState& page, XObjectEntry e)
      : page_(page), e_(e), entered_(interp_xobject_enter(page, e)) {}
  ~XObjectGuard() {
    if (entered_) interp_xobject_leave(page_, e_);
  }
  XObjectGuard(const XObjectGuard&) = delete;
  XObjectGuard& operator=(const XObjectGuard&) = delete;
  bool entered() const { return entered_; }

 private:
  PageState& page_;
  XObjectEntry e_;
  bool entered_;
};

// Device bounds of a form drawn from a snapshot, clipped, never inverted, never NaN where the
// clip is a number.
Rect bbox_in_device_space(const ContextSnapshot& s);
Rect device_bbox_clipped(const std::array<float, 4>& bbox, const Affine& ctm, const Rect& clip);

}  // namespace folaria::interpret
