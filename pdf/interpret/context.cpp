/*
 * Creates, forks and runs interpreter contexts, and keeps the graphics-state stack, the clip stack
 * and the page's limits in step. interp_context_new resets the page's counters and then builds a
 * context; a fork goes through a snapshot and interp_context_build, so it goes on spending what
 * the page has left. interp_run_begin and interp_run_end bracket a stretch of content, so that
 * unbalanced saves and restores stay inside it. Each clip leaves a marker in the top state, and
 * restoring uses the markers to undo exactly the device clips pushed since the save. Work that
 * hits a limit is skipped and its reason noted on the page.
 */
#include "pdf/interpret/context.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "pdf/interpret/colour_convert.h"
#include "pdf/interpret/context_form.h"
#include "pdf/interpret/font_budget.h"
#include "pdf/interpret/image_cache.h"

namespace folaria::interpret {

using namespace syntax;

namespace {

// Sticks at UINT64_MAX instead of wrapping, so a huge total cannot pass a limit check as a small
// one.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Exclusive access to the page's drawing list for one scope. A second borrow while one is alive
// aborts the process, so code holding one must not call interp_xobject_enter, interp_xobject_leave
// or interp_drawing_list_size.
class DrawingBorrow {
 public:
  explicit DrawingBorrow(PageState& page) : list_(page.drawing) {
    if (!list_.alive || list_.borrowed) {
      std::fputs("[interpret] drawing list used during teardown or borrowed twice\n", stderr);
      std::abort();
    }
    list_.borrowed = true;
  }
  ~DrawingBorrow() { list_.borrowed = false; }
  DrawingBorrow(const DrawingBorrow&) = delete;
  DrawingBorrow& operator=(const DrawingBorrow&) = delete;
  std::vector<PdfObjRef>& refs() { return list_.refs; }

 private:
  DrawingList& list_;
};

// The cost of a saved state is a fixed part plus 4 for each dash entry and 1 for each clip marker:
// 3 dashes and 2 markers add 14.
uint64_t state_charge(const GraphicsState& s) {
  uint64_t dash = s.paint.dash.size();
  uint64_t dash4 = dash > UINT64_MAX / 4 ? UINT64_MAX : dash * 4;
  return sat_add(sat_add(kStateCharge, dash4), s.clip_markers.size());
}

// Every min and max gives the other operand when one is NaN.
double fmin_nan(double a, double b) { return std::fmin(a, b); }
double fmax_nan(double a, double b) { return std::fmax(a, b); }

Rect intersect(const Rect& box, const Rect& clip) {
  Rect r;
  r.x0 = fmax_nan(box.x0, clip.x0);
  r.y0 = fmax_nan(box.y0, clip.y0);
  // Clamping to x0 turns disjoint boxes into an empty rectangle rather than an inverted one: 0..10
  // against 20..30 gives 20..20.
  r.x1 = fmax_nan(fmin_nan(box.x1, clip.x1), r.x0);
  r.y1 = fmax_nan(fmin_nan(box.y1, clip.y1), r.y0);
  return r;
}

// Control points of curves count too, so the box may be larger than the curve but still encloses
// it.
Rect path_bounds(const PathElements& p) {
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const PathEl& e : p)
    for (int i = 0; i < static_cast<int>(path_el_points(e).size()); ++i) {
      x0 = fmin_nan(x0, e.p[i].x);
      y0 = fmin_nan(y0, e.p[i].y);
      x1 = fmax_nan(x1, e.p[i].x);
      y1 = fmax_nan(y1, e.p[i].y);
    }
  // No usable coordinate was seen on some axis: the path was empty or the values were all NaN.
  if (x0 > x1 || y0 > y1) return Rect{};
  return Rect{x0, y0, x1, y1};
}

// The rectangle of a path that is one axis-aligned rectangle with sides of non-zero length.
std::optional<Rect> path_rectangle(const PathElements& p) {
  if (p.size() != 5) return std::nullopt;
  if (p[0].verb != PathVerb::MoveTo && p[0].verb != PathVerb::LineTo) return std::nullopt;
  for (int i = 1; i < 4; ++i)
    if (p[i].verb != PathVerb::LineTo) return std::nullopt;
  Vec2 q[4] = {p[0].p[0], p[1].p[0], p[2].p[0], p[3].p[0]};
  // The fifth element may be a close or a line back to exactly the first point.
  if (p[4].verb == PathVerb::LineTo) {
    if (!(p[4].p[0] == q[0])) return std::nullopt;
  } else if (p[4].verb != PathVerb::Close) {
    return std::nullopt;
  }
  for (int i = 0; i < 4; ++i) {
    const Vec2& a = q[i];
    const Vec2& b = q[(i + 1) % 4];
    // A side with equal y must differ in x, and any other side must have equal x, which rules out
    // slanted and zero-length sides.
    if (a.y == b.y) {
      if (!(a.x != b.x)) return std::nullopt;
    } else if (!(a.x == b.x)) {
      return std::nullopt;
    }
  }
  // Rejects paths that double back. (0,0), (4,0), (4,3), (4,0) has only straight, non-empty sides,
  // yet it encloses nothing, and its bounds would pass for a 4 by 3 rectangle.
  if (q[2] == q[0] || q[3] == q[0] || q[3] == q[1]) return std::nullopt;
  return path_bounds(p);
}

// A marker of 1 stands for a clip pushed on the device and on clip_bounds; 0 stands for one found
// redundant, which has nothing to undo. Works on the top state, so it must run before that state
// is popped.
void pop_markers_to(InterpretContext& ctx, size_t keep, ClipDevice& dev) {
  std::vector<uint8_t>& m = ctx.top().clip_markers;
  while (m.size() > keep) {
    uint8_t v = m.back();
    m.pop_back();
    if (v == 1) {
      dev.pop_clip();
      if (!ctx.clip_bounds.empty()) ctx.clip_bounds.pop_back();
    }
  }
}

}  // namespace

// The flag is raised even when the reason itself is dropped as a repeat or because the list is
// full.
void interp_set_incomplete(PageState& page, std::string_view why) {
  page.incomplete = true;
  interp_note_left_out(page, why);
}

// Notes a reason without marking the page incomplete.
void interp_note_left_out(PageState& page, std::string_view why) {
  std::vector<std::string>& said = page.incomplete_why;
  constexpr size_t kReasons = 8;  // a page cut in many places is told the first few
  if (said.size() >= kReasons || std::find(said.begin(), said.end(), why) != said.end()) return;
  said.emplace_back(why);
}

// Adds the object number when the stream's parse context knows it, as in "form 12"; otherwise the
// kind stands alone.
std::string interp_stream_label(std::string_view kind, const syntax::PdfStream& s) {
  const syntax::PdfParseContext* pc = s.dict ? s.dict->ctx.get() : nullptr;
  std::string out(kind);
  if (pc && pc->current) out += " " + std::to_string(pc->current->num);
  return out;
}

std::string interp_incomplete_text(const PageState& page) {
  std::string out;
  for (const std::string& w : page.incomplete_why) out += (out.empty() ? "" : "; ") + w;
  return out;
}

// Grants what is left when n asks for more: with 10 left, a request for 25 returns 10 and leaves
// 0. Callers must go by the returned amount.
uint64_t content_budget_take(PageState& page, uint64_t n) {
  uint64_t taken = std::min(n, page.content_budget);
  page.content_budget -= taken;
  return taken;
}

void content_budget_give_back(PageState& page, uint64_t n) {
  // The cap keeps a page from ending up with more than it started with.
  page.content_budget = std::min(sat_add(page.content_budget, n), kContentBudget);
}

// Most members are shared pointers, so contexts that copy this cache work on the same fonts,
// images and colour spaces.
InterpretCache interp_cache_new() {
  InterpretCache c;
  c.color_spaces = std::make_shared<ColorSpaceCache>();
  c.cell_a = std::make_shared<std::atomic<uint64_t>>(0);
  c.cell_b = std::make_shared<std::atomic<uint64_t>>(0);
  c.fonts = std::make_shared<FontCache>();
  c.cell_pair = std::make_shared<std::array<uint64_t, 2>>(std::array<uint64_t, 2>{0, 0});
  c.images = std::make_shared<DecodedImageCache>();
  c.flag = 0;
  c.oc_groups = std::make_shared<OcGroupsCell>();
  c.type3_procedure_bytes = std::make_shared<std::atomic<uint64_t>>(0);
  return c;
}

// Starts a page afresh. Calling it for nested content would refill the budgets and empty the
// drawing list that detects recursion; such content goes through a snapshot instead.
InterpretContext interp_context_new(PageState& page, const Affine& transform, const Rect& clip,
                                    const InterpretCache& cache, PdfXrefHandle document,
                                    SettingsRef settings) {
  GraphicsState initial;
  initial.ctm = transform;
  initial.paint = gstate_initial();
  page.nested_contents = 0;
  page.content_budget = kContentBudget;
  page.incomplete = false;
  page.incomplete_why.clear();
  {
    DrawingBorrow b(page);
    b.refs().clear();
  }
  page.decode.budget = settings ? settings->decode_budget : 0x40000000;
  // The shared font cache has a decode allowance of its own, refilled to the same amount as the
  // page's.
  if (cache.fonts) cache.fonts->decode_budget.left = page.decode.budget;
  page.decode.status = 0;
  page.colour_fallback = false;
  page.shading_budget = kShadingBudget;
  return interp_context_build(page, transform, clip, cache, std::move(document),
                              std::move(settings), std::move(initial), 0);
}

InterpretContext interp_context_build(PageState& page, const Affine& transform, const Rect& clip,
                                      const InterpretCache& cache, PdfXrefHandle document,
                                      SettingsRef settings, GraphicsState initial,
                                      uint32_t form_depth) {
  InterpretContext ctx;
  ctx.page = &page;
  ctx.states.push_back(std::move(initial));
  ctx.root_transforms.push_back(transform);
  ctx.clip_bounds.push_back(clip);
  // Reads document and settings, so it must come before both are moved into the context below.
  ctx.oc = oc_state_build(cache, document, settings.get());
  ctx.cache = cache;
  ctx.settings = std::move(settings);
  ctx.document = std::move(document);
  ctx.form_depth = form_depth;
  return ctx;
}

// The snapshot takes object, resources and the page as pointers, so these must outlive it.
ContextSnapshot interp_fork_context(const FormXObject* object, const PdfResources* resources,
                                    const InterpretContext& parent) {
  if (parent.states.empty()) {
    std::fputs("[interpret] fork of a context without states\n", stderr);
    std::abort();
  }
  ContextSnapshot s;
  s.state = gstate_clone(parent.top());
  // The fork starts with a clip stack of its own, holding just the current bounds. Inherited
  // markers would make it pop clips that belong to the parent.
  s.state.clip_markers.clear();
  s.root_transform = parent.root_transforms.empty() ? Affine{} : parent.root_transforms.back();
  s.clip_bounds = parent.clip_bounds.empty() ? Rect{0, 0, 1, 1} : parent.clip_bounds.back();
  s.settings = parent.settings;
  s.cache = parent.cache;
  s.document = parent.document;
  s.page = parent.page;
  s.object = object;
  s.resources = resources;
  s.form_depth = parent.form_depth;
  return s;
}

// The state is cloned again, so the snapshot stays intact and can seed further contexts.
InterpretContext interp_context_from_snapshot(const ContextSnapshot& s) {
  return interp_context_build(*s.page, s.root_transform, s.clip_bounds, s.cache, s.document,
                              s.settings, gstate_clone(s.state), s.form_depth);
}

void interp_path_clear(InterpretContext& ctx) {
  ctx.path.clear();
  if (!ctx.path_spill.empty()) ctx.path_spill.release();
}

// Moves all but the last element out of ctx.path. The last one stays because content_segment_start
// and content_close_subpath look at path.back(), and an empty path would mean that none had been
// started.
void interp_path_spill(InterpretContext& ctx) {
  if (ctx.path.size() < 2) return;
  ctx.path_spill.append(std::span<const PathEl>(ctx.path.data(), ctx.path.size() - 1));
  ctx.path.erase(ctx.path.begin(), ctx.path.end() - 1);
}

void interp_path_unspill(InterpretContext& ctx) {
  if (ctx.path_spill.empty()) return;
  PathElements whole;
  whole.reserve(ctx.path_spill.size() + ctx.path.size());
  PathReader rd(ctx.path_spill, ctx.path);
  for (PathEl e; rd.next(e);) whole.push_back(e);
  // The reader draws on the spill, so it is released only after the whole path has been copied.
  ctx.path_spill.release();
  ctx.path = std::move(whole);
}

void interp_save_state(InterpretContext& ctx) {
  if (ctx.states.empty()) return;
  uint64_t charge = state_charge(ctx.top());
  uint64_t total = sat_add(ctx.state_memory, charge);
  // Once one save has been deferred, later ones are deferred too, even if there is room again;
  // otherwise restores would meet the two kinds out of order.
  if (ctx.deferred_saves.empty() && ctx.states.size() < kMaxStates && total <= kStateMemoryLimit) {
    ctx.states.push_back(gstate_clone(ctx.top()));
    ctx.state_memory = total;
    return;
  }
  // Drawing goes on with the unsaved state, so what follows may not look as intended.
  ctx.deferred_saves.push_back(ctx.top().clip_markers.size());
  interp_set_incomplete(*ctx.page,
                        "more than 4,096 graphics states (or 64 MiB of them) saved at once: later "
                        "saves were not kept");
}

void interp_restore_operator(InterpretContext& ctx, ClipDevice& dev) {
  // A restore without a matching save inside the current run is ignored, so content cannot pop
  // states of whatever invoked it.
  if (ctx.depth() <= ctx.restore_floor) return;
  interp_restore_state(ctx, dev);
}

void interp_restore_state(InterpretContext& ctx, ClipDevice& dev) {
  if (ctx.states.empty()) return;
  // Deferred saves are the newest, so they are undone first. They recorded only a clip marker
  // count: the clips go back, while other state changes remain.
  if (!ctx.deferred_saves.empty()) {
    uint64_t v = ctx.deferred_saves.back();
    ctx.deferred_saves.pop_back();
    pop_markers_to(ctx, v, dev);
  } else if (ctx.states.size() >= 2) {
    // The saved copy began with the markers of the state below, so those beyond that count were
    // added since: 3 against 2 means one clip to undo.
    size_t below = ctx.states[ctx.states.size() - 2].clip_markers.size();
    pop_markers_to(ctx, below, dev);
    ctx.states.pop_back();
    // The save was charged by the state that is now on top again, so the same amount is returned
    // provided that state was left alone while covered.
    ctx.state_memory = sat_sub(ctx.state_memory, state_charge(ctx.top()));
  }
  dev.restored(ctx.top());
}

void interp_push_clip(InterpretContext& ctx, const PathElements& device_path, FillRule rule,
                      ClipDevice& dev) {
  Rect bounds = ctx.clip_bounds.empty() ? Rect{0, 0, 1, 1} : ctx.clip_bounds.back();
  // A rectangle that covers the current bounds cuts nothing off, so the device is spared the clip.
  // With bounds ending at 100, an edge at 99.998 still counts as covering, since 1/256 is about
  // 0.0039.
  if (auto r = path_rectangle(device_path)) {
    constexpr double tol = 1.0 / 256;
    bool inside = bounds.x0 >= r->x0 - tol && bounds.y0 >= r->y0 - tol &&
                  bounds.x1 <= r->x1 + tol && bounds.y1 <= r->y1 + tol;
    if (inside) {
      // Even a skipped clip leaves a marker, so the counts kept by saves stay right.
      ctx.top().clip_markers.push_back(0);
      return;
    }
  }
  dev.push_clip(device_path, rule);
  // The device clip, these bounds and the marker are pushed together, and pop_markers_to takes
  // them off together. The bounds are a box around the clip, not its exact shape.
  ctx.clip_bounds.push_back(intersect(path_bounds(device_path), bounds));
  ctx.top().clip_markers.push_back(1);
}

void interp_concat_ctm(std::vector<GraphicsState>& states, const Affine& m) {
  if (states.empty()) {
    std::fputs("[interpret] concat on an empty state stack\n", stderr);
    std::abort();
  }
  // The new matrix acts on points first and the old one after it, so the order of the arguments
  // matters.
  states.back().ctm = affine_then(m, states.back().ctm);
}

void interp_push_transform(InterpretContext& ctx) {
  if (ctx.states.empty()) {
    std::fputs("[interpret] transform push on an empty state stack\n", stderr);
    std::abort();
  }
  // From here on, forks take this matrix as their root transform.
  ctx.root_transforms.push_back(ctx.top().ctm);
}

ContentRun interp_run_begin(InterpretContext& ctx, bool set_floor) {
  // Depth is recorded before the save and the floor is set after it. Starting at depth 3, the save
  // gives 4 and the floor becomes 4, so the content cannot restore away the run's own save, yet
  // interp_run_end goes back to 3.
  ContentRun run{ctx.depth(), ctx.restore_floor};
  interp_save_state(ctx);
  if (set_floor) ctx.restore_floor = ctx.depth();
  return run;
}

void interp_run_end(InterpretContext& ctx, const ContentRun& run, ClipDevice& dev) {
  while (ctx.depth() > run.depth) {
    uint64_t before = ctx.depth();
    // Calls the restore that ignores the floor; the operator version would stop at it and leave
    // the run's own save in place.
    interp_restore_state(ctx, dev);
    if (ctx.depth() == before) break;  // the last state stays
  }
  ctx.restore_floor = run.old_floor;
}

// Counts the nested contents begun on the page, not how deep they are, so ending one gives nothing
// back.
bool interp_nested_content_begin(PageState& page) {
  if (page.nested_contents > kMaxNestedContents) {
    interp_set_incomplete(page,
                          "the budget of 50,000 forms, patterns and glyph procedures drawn on a "
                          "page was used up: the rest were left out");
    return false;
  }
  ++page.nested_contents;
  return true;
}

// Leave only after a true result, because a refused entry did not raise the count. Forks inherit
// the depth, so nesting is measured across contexts.
bool interp_form_depth_enter(InterpretContext& ctx) {
  if (ctx.form_depth > kMaxFormDepth) {
    interp_set_incomplete(*ctx.page,
                          "forms nested more than 49 deep: the deeper ones were left out");
    return false;
  }
  ++ctx.form_depth;
  return true;
}

void interp_form_depth_leave(InterpretContext& ctx) {
  if (ctx.form_depth > 0) --ctx.form_depth;
}

// The whole list is searched, not just its end, so a cycle through others (A draws B, B draws A)
// is caught as well. An entry without a reference cannot be recognised and is let through.
bool interp_xobject_enter(PageState& page, const XObjectEntry& e) {
  if (!e) return true;
  DrawingBorrow b(page);
  for (const PdfObjRef& r : b.refs())
    if (r == *e) {
      interp_set_incomplete(page, "object " + std::to_string(r.num) +
                                      " draws itself: its inner drawing was left out");
      return false;
    }
  b.refs().push_back(*e);
  return true;
}

// Call only after interp_xobject_enter returned true. If an object directly draws itself, a leave
// after the refusal would remove the outer drawing's entry.
void interp_xobject_leave(PageState& page, const XObjectEntry& e) {
  if (!e) return;
  DrawingBorrow b(page);
  if (!b.refs().empty() && b.refs().back() == *e) b.refs().pop_back();
}

size_t interp_drawing_list_size(PageState& page) {
  DrawingBorrow b(page);
  return b.refs().size();
}

// All corners are transformed before the bounds are taken, so rotation is handled: a 10 by 20 box
// turned by 90 degrees becomes 20 by 10.
Rect device_bbox_clipped(const std::array<float, 4>& bbox, const Affine& ctm, const Rect& clip) {
  Rect box{bbox[0], bbox[1], bbox[2], bbox[3]};
  PathElements p = path_transform(rect_to_path_elements(box), ctm);
  return intersect(path_bounds(p), clip);
}

Rect bbox_in_device_space(const ContextSnapshot& s) {
  // Without an object the box shrinks to a point, and the result has no area.
  std::array<float, 4> box = s.object ? s.object->bbox : std::array<float, 4>{0, 0, 0, 0};
  return device_bbox_clipped(box, s.state.ctm, s.clip_bounds);
}

}  // namespace folaria::interpret
