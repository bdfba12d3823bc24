/*
 * Tests the interpreter context on small PDFs built in memory, both by calling the stack, form and
 * fork functions directly and by running page content through a small operator loop. Page owns the
 * document, the budgets and the context; its run wraps the content in a content run, and the loop
 * goes back into itself for each form drawn. A counting device takes the clips, so the tests can
 * compare numbers of clips, fills and forms with what is left on the stacks, the drawing list and
 * the budget. The last tests check graphics-state encodings, copies and matrix order without a
 * page.
 */
#include "pdf/interpret/context.h"

#include <gtest/gtest.h>

#include <cmath>

#include "pdf/interpret/context_form.h"
#include "pdf/syntax/content.h"
#include "pdf/syntax/document.h"
#include "testing/pdf/test_pdf_writer.h"

namespace folaria::interpret {
namespace {

using namespace syntax;
using syntax::testing::PdfWriter;

// The clip callbacks count pushes and pops; fills and forms are counted by MiniLoop, since
// ClipDevice has no callback for them.
struct CountingDevice : ClipDevice {
  int pushes = 0, pops = 0, fills = 0, forms = 0;
  int depth = 0, max_depth = 0;
  void push_clip(const PathElements&, FillRule) override {
    ++pushes;
    max_depth = std::max(max_depth, ++depth);
  }
  void pop_clip() override {
    ++pops;
    --depth;
  }
};

PdfDocument open(const std::string& bytes) {
  auto r = open_document(FileBytes::from_vector(Bytes(bytes.begin(), bytes.end())), ByteView());
  EXPECT_TRUE(r.doc.has_value());
  return std::move(*r.doc);
}

// A consumer's operator loop in miniature: the stack operators, rectangles and clips, fills,
// marked content and form XObjects, run by the rules the devices follow.
struct MiniLoop {
  InterpretContext& ctx;
  CountingDevice& dev;
  // Null unless a test wants the form depth recorded at each form drawn.
  std::vector<int>* form_levels = nullptr;

  void run(ByteView content, const ResourcesRef& res) {
    ContentLexer lx(content);
    while (auto op = lx.next()) {
      std::string_view k = op->op->text();
      const auto& ops = *op->operands;
      // Callers check the operand count first; a non-number operand makes std::get throw, so test
      // contents must pass numbers here.
      auto num = [&](size_t i) { return std::get<PdfNumber>(ops[i]).as_f64(); };
      if (k == "q") {
        interp_save_state(ctx);
      } else if (k == "Q") {
        interp_restore_operator(ctx, dev);
      } else if (k == "cm" && ops.size() == 6) {
        interp_concat_ctm(ctx.states, Affine{num(0), num(1), num(2), num(3), num(4), num(5)});
      } else if (k == "re" && ops.size() == 4) {
        Rect r{num(0), num(1), num(0) + num(2), num(1) + num(3)};
        for (auto& e : rect_to_path_elements(r)) ctx.path.push_back(e);
      } else if (k == "W") {
        // W only notes the rule. The clip takes effect at the operator that ends the path, which
        // is why n and f look at pending_clip.
        ctx.pending_clip = FillRule::NonZero;
      } else if (k == "n" || k == "f") {
        if (ctx.pending_clip) {
          // The path is kept in user space, so it goes through the matrix in force now, before the
          // device sees it.
          interp_push_clip(ctx, path_transform(ctx.path, ctx.top().ctm), *ctx.pending_clip, dev);
          ctx.pending_clip.reset();
        }
        // Content hidden by optional content still clips and still ends its path; only the fill is
        // not counted.
        if (k == "f" && ctx.oc.visible()) ++dev.fills;
        ctx.path.clear();
      } else if (k == "BMC") {
        // A plain mark takes a level as well, so that each EMC closes the mark it belongs to.
        oc_begin_marked_content_plain(ctx.oc);
      } else if (k == "BDC" && ops.size() == 2) {
        oc_begin_marked_content(ctx.oc, res.get(), ops[1]);
      } else if (k == "EMC") {
        oc_end_marked_content(ctx.oc);
      } else if (k == "Do" && ops.size() == 1 && ctx.oc.visible()) {
        draw_form(std::get<PdfName>(ops[0]), res);
      }
    }
  }

  void draw_form(const PdfName& name, const ResourcesRef& res) {
    if (!res || !res->xobject) return;
    auto entry = dict_get_or_ref<ReadStream>(*res->xobject, name.text());
    if (!entry) return;
    XObjectEntry id;
    // A direct stream leaves id empty, and the guard lets an empty entry pass, because there is no
    // object number to recognise it by.
    if (is_ref(*entry)) id = std::get<PdfObjRef>(*entry);
    // A fresh parse context, as annotation appearances and groups get: the drawing list, not
    // the parser's cycle check, is what stops a form inside itself.
    auto stream = is_ref(*entry)
                      ? resolve_chain<ReadStream>(*id, pdf_parse_context_new(ctx.document))
                      : std::optional<PdfStream>(std::get<PdfStream>(*entry));
    if (!stream) return;
    // Lives until the function returns, so the form stays on the drawing list while its content
    // runs and leaves it on the early returns too.
    XObjectGuard guard(*ctx.page, id);
    if (!guard.entered()) return;
    // The form's own dictionary can hide it, so visibility is asked again after this call even
    // though Do has checked it already.
    bool pushed = oc_visible_for_dict(ctx.oc, *stream->dict);
    if (ctx.oc.visible()) {
      // Only a form inside another form counts as nested content; one drawn straight from the page
      // has form_depth 0 and skips the counter.
      if (ctx.form_depth > 0 && !interp_nested_content_begin(*ctx.page)) return;
      if (interp_form_depth_enter(ctx)) {
        if (auto form = xobject_form_from_stream(*ctx.page, *stream)) {
          ++dev.forms;
          // Recorded after the enter, so a form drawn from the page is level 1.
          if (form_levels) form_levels->push_back(static_cast<int>(ctx.form_depth));
          // The run begins before the form's matrix is applied, so ending the run takes the matrix
          // away with everything else the form changed.
          ContentRun run = interp_run_begin(ctx);
          interp_concat_ctm(ctx.states, form->matrix);
          // A form without /Resources looks its names up in those of the content that draws it.
          auto inner = form->resources ? pdf_resources_child(*form->resources, res) : res;
          run_inner(form->content, inner);
          interp_run_end(ctx, run, dev);
        }
        interp_form_depth_leave(ctx);
      }
    }
    if (pushed) ctx.oc.pop();
  }
  void run_inner(ByteView content, const ResourcesRef& res) { run(content, res); }
};

// One test page with all that its context needs. The context holds a pointer to state, so a Page
// must stay where it is, and copying is deleted.
struct Page {
  PdfDocument doc;
  PageState state;  // the page's budgets and reasons, which its context points at
  InterpretCache cache = interp_cache_new();
  SettingsRef settings = std::make_shared<InterpreterSettings>();
  InterpretContext ctx;
  CountingDevice dev;

  explicit Page(const std::string& bytes, SettingsRef s = nullptr) : doc(open(bytes)) {
    if (s) settings = s;
    // Built in the body rather than as an initializer, so that it takes the settings chosen just
    // above.
    ctx = interp_context_new(state, Affine{}, Rect{0, 0, 612, 792}, cache, doc.xref, settings);
  }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  void run(std::vector<int>* levels = nullptr) {
    const PdfPage& p = doc.pages.at(0);
    PdfPageContent content = pdf_page_content_bytes(p);
    Bytes bytes;
    Bytes chunk;
    while (stream_reader_read(content, chunk, 1 << 16) > 0) {
      bytes.insert(bytes.end(), chunk.begin(), chunk.end());
      chunk.clear();
    }
    MiniLoop loop{ctx, dev, levels};
    // No restore floor is set for page content, so a surplus Q may undo the run's own save, unlike
    // in a form.
    ContentRun run = interp_run_begin(ctx, false);
    loop.run(ByteView(bytes), p.resources);
    interp_run_end(ctx, run, dev);
  }
};

// Builds a one-page file in which objects 1 to 4 are the catalog, page tree, page and content;
// extra adds its objects from number 5 on.
std::string page_with(const std::string& content, const std::string& resources = "",
                      const std::function<void(PdfWriter&)>& extra = nullptr,
                      const std::string& catalog_extra = "") {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R" + catalog_extra + " >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>");
  w.object(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << " + resources + " >> >>");
  w.stream(4, "", content);
  if (extra) extra(w);
  w.xref_table(" /Root 1 0 R");
  return w.bytes();
}

// At 656 bytes a state, 4,096 states take about 2.7 MB, far below the 64 MiB limit, so here the
// count limit is the one reached.
TEST(StateStack, SavesBeyondTheLimitsAreDeferredAndUnwindExactly) {
  std::string content;
  for (int i = 0; i < 5000; ++i) content += "q ";
  Page page(page_with(content));
  page.run();
  // The page's own save plus 4,095 of the stream's; every later save deferred.
  InterpretContext& ctx = page.ctx;
  EXPECT_EQ(ctx.states.size(), 1u);  // the run's end closed them all
  EXPECT_TRUE(page.state.incomplete);

  std::string balanced;
  for (int i = 0; i < 5000; ++i) balanced += "q ";
  balanced += "0 0 10 10 re W n ";
  // One Q more than there are q, so the run's own save is undone as well and the end of the run
  // must cope with finding it gone.
  for (int i = 0; i < 5001; ++i) balanced += "Q ";
  Page p2(page_with(balanced));
  size_t peak = 0;
  {
    // Count the peak directly on a fresh context with the same operators.
    InterpretContext& c = p2.ctx;
    ContentRun run = interp_run_begin(c, false);
    for (int i = 0; i < 5000; ++i) {
      interp_save_state(c);
      peak = std::max(peak, c.states.size());
    }
    EXPECT_EQ(peak, kMaxStates);
    // The first state, the run's save and 5,000 more make 5,002; 4,096 are held as states and 906
    // are deferred.
    EXPECT_EQ(c.deferred_saves.size(), 5000u + 2 - kMaxStates);
    // Set while saves are deferred: the clip must still be popped exactly once on the way down.
    interp_push_clip(c, rect_to_path_elements({0, 0, 10, 10}), FillRule::NonZero, p2.dev);
    // The first 906 restores use up the deferred saves and the other 4,094 pop real states, which
    // leaves 2 of 4,096.
    for (int i = 0; i < 5000; ++i) interp_restore_operator(c, p2.dev);
    EXPECT_EQ(c.states.size(), 2u);
    EXPECT_TRUE(c.deferred_saves.empty());
    // Only saved states are charged, so two states on the stack cost one charge.
    EXPECT_EQ(c.state_memory, kStateCharge);
    interp_restore_operator(c, p2.dev);  // the page undoes its own save at most
    interp_restore_operator(c, p2.dev);
    EXPECT_EQ(c.states.size(), 1u);
    EXPECT_EQ(c.state_memory, 0u);
    interp_run_end(c, run, p2.dev);
  }
  EXPECT_EQ(p2.dev.pushes, 1);
  EXPECT_EQ(p2.dev.pops, 1);

  // Through the loop: the same stream leaves one state and every clip popped.
  Page p3(page_with(balanced));
  p3.run();
  EXPECT_EQ(p3.ctx.states.size(), 1u);
  EXPECT_EQ(p3.dev.pushes, p3.dev.pops);
  EXPECT_EQ(p3.ctx.clip_bounds.size(), 1u);
}

TEST(StateStack, StateMemoryLimitDefersSaves) {
  Page page(page_with(""));
  InterpretContext& c = page.ctx;
  // Long dash arrays make each saved state expensive: 64 MiB run out before 4,096 states.
  for (int i = 0; i < 20000; ++i) c.top().paint.dash.push_back(1.0f);
  // Comes to 656 + 80,000 = 80,656 bytes a save, so 832 saves fit into 67,108,864 bytes. The stack
  // then holds 833 states, the first one being free.
  uint64_t charge = kStateCharge + 4 * 20000;
  size_t fits = kStateMemoryLimit / charge;
  for (size_t i = 0; i < fits + 10; ++i) interp_save_state(c);
  EXPECT_EQ(c.states.size(), fits + 1);
  EXPECT_EQ(c.deferred_saves.size(), 10u);
  EXPECT_LE(c.state_memory, kStateMemoryLimit);
  for (size_t i = 0; i < fits + 10; ++i) interp_restore_state(c, page.dev);
  EXPECT_EQ(c.states.size(), 1u);
  EXPECT_EQ(c.state_memory, 0u);
}

TEST(StateStack, ClipsRedundantOrPushedAndPoppedWithTheirLevel) {
  // Each case gives the clips that must reach the device. A clip that cuts nothing off the current
  // bounds is left out: 0.002 is below 1/256, or about 0.0039. The scaled case does push, because
  // 612 by 792 at half size covers only 306 by 396 of the page.
  struct Case {
    const char* name;
    std::string content;
    int pushes;
  } cases[] = {
      {"rectangle containing the page bounds", "q -1 -1 700 900 re W n Q", 0},
      {"within 1/256 of the bounds", "q 0.002 0 612 792 re W n Q", 0},
      {"smaller rectangle", "q 10 10 100 100 re W n Q", 1},
      {"unbalanced q closed by the run", "q q 10 10 100 100 re W n 20 20 5 5 re W n", 2},
      {"clip after a transform", "q 0.5 0 0 0.5 0 0 cm 0 0 612 792 re W n Q", 1},
  };
  for (const auto& c : cases) {
    Page page(page_with(c.content));
    page.run();
    EXPECT_EQ(page.dev.pushes, c.pushes) << c.name;
    EXPECT_EQ(page.dev.pops, c.pushes) << c.name;
    EXPECT_EQ(page.ctx.clip_bounds.size(), 1u) << c.name;
    EXPECT_EQ(page.ctx.states.size(), 1u) << c.name;
  }
  // The clip-bounds stack holds the intersection while the clip is in force.
  Page page(page_with(""));
  interp_save_state(page.ctx);
  interp_push_clip(page.ctx, rect_to_path_elements({-50, 10, 100, 2000}), FillRule::NonZero,
                   page.dev);
  // The clip is cut to the page on three sides: left from -50 to 0 and top from 2000 to 792, while
  // 10 and 100 already lie inside.
  EXPECT_EQ(page.ctx.clip_bounds.back(), (Rect{0, 10, 100, 792}));
  EXPECT_EQ(page.ctx.top().clip_markers, std::vector<uint8_t>{1});
  interp_restore_state(page.ctx, page.dev);
  EXPECT_EQ(page.ctx.clip_bounds.size(), 1u);
}

// Form i is object 4 + i. Each form fills once and then draws the next, and the last one only
// fills, so forms and fills come out equal.
std::string nested_forms(int levels) {
  return page_with("/F1 Do", "/XObject << /F1 5 0 R >>", [levels](PdfWriter& w) {
    for (int i = 1; i <= levels; ++i) {
      std::string res = i < levels ? "/Resources << /XObject << /F" + std::to_string(i + 1) + " " +
                                         std::to_string(5 + i) + " 0 R >> >>"
                                   : "";
      std::string body =
          i < levels ? "0 0 1 1 re f /F" + std::to_string(i + 1) + " Do" : "0 0 1 1 re f";
      w.stream(4 + i, " /Type /XObject /Subtype /Form /BBox [0 0 10 10]" + res, body);
    }
  });
}

TEST(Forms, NestingStopsAtFiftyLevels) {
  std::vector<int> levels;
  Page page(nested_forms(60));
  page.run(&levels);
  // Forms are entered at depths 0 to 49, which makes 50; the next one finds depth 50 and is
  // refused.
  EXPECT_EQ(page.dev.forms, 50);
  EXPECT_EQ(page.dev.fills, 50);
  EXPECT_EQ(levels.back(), 50);
  EXPECT_TRUE(page.state.incomplete);
  EXPECT_EQ(page.ctx.form_depth, 0u);
  // Whatever the forms were charged is back once the outermost one is gone.
  EXPECT_EQ(page.state.content_budget, kContentBudget);

  // Exactly at the limit nothing is refused, so the page is not marked incomplete.
  Page shallow(nested_forms(50));
  shallow.run();
  EXPECT_EQ(shallow.dev.forms, 50);
  EXPECT_FALSE(shallow.state.incomplete);
}

// The second case shows why a refused guard must not leave: had the first inner Do taken the outer
// entry off the list, the second would have drawn the form again.
TEST(Forms, SelfReferencesDrawOnce) {
  struct Case {
    const char* name;
    std::string form;
    int forms, fills;
  } cases[] = {
      {"one self-reference", "0 0 1 1 re f /Me Do", 1, 1},
      {"two self-references", "/Me Do 0 0 1 1 re f /Me Do", 1, 1},
  };
  for (const auto& c : cases) {
    Page page(page_with("/Me Do", "/XObject << /Me 5 0 R >>", [&](PdfWriter& w) {
      w.stream(5, " /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /Me 5 0 R >> >>",
               c.form);
    }));
    page.run();
    EXPECT_EQ(page.dev.forms, c.forms) << c.name;
    EXPECT_EQ(page.dev.fills, c.fills) << c.name;
    EXPECT_TRUE(page.state.incomplete) << c.name;
    EXPECT_EQ(interp_drawing_list_size(page.state), 0u) << c.name;
  }
  // Side by side is not nesting.
  Page twice(page_with("/A Do /A Do", "/XObject << /A 5 0 R >>", [](PdfWriter& w) {
    w.stream(5, " /Subtype /Form /BBox [0 0 1 1]", "0 0 1 1 re f");
  }));
  twice.run();
  EXPECT_EQ(twice.dev.forms, 2);
  EXPECT_FALSE(twice.state.incomplete);
}

TEST(Forms, GuardPrimitives) {
  Page page(page_with(""));
  PdfObjRef a{5, 0}, b{6, 0};
  EXPECT_TRUE(interp_xobject_enter(page.state, a));
  EXPECT_FALSE(interp_xobject_enter(page.state, a));
  EXPECT_TRUE(interp_xobject_enter(page.state, std::nullopt));  // a direct object always passes
  EXPECT_TRUE(interp_xobject_enter(page.state, b));
  interp_xobject_leave(page.state, a);  // not the last entry: no change
  // Just a and b are listed; the direct object passed without adding an entry.
  EXPECT_EQ(interp_drawing_list_size(page.state), 2u);
  interp_xobject_leave(page.state, b);
  interp_xobject_leave(page.state, a);
  EXPECT_EQ(interp_drawing_list_size(page.state), 0u);
}

TEST(Forms, ContentBudgetIsTakenAndGivenBack) {
  Page page(page_with(""));
  // Makes 4,000 spaces and 12 characters of operators, so the charge expected for the decoded form
  // is 4,012 bytes, not its compressed size.
  std::string body(4000, ' ');
  body += "0 0 1 1 re f";
  std::string z = syntax::testing::zlib_compress(body);
  auto dict = " /Subtype /Form /BBox [0 0 1 1] /Filter /FlateDecode";
  std::string doc = page_with("", "", [&](PdfWriter& w) {
    w.stream(5, dict, z);
    w.stream(6, " /Subtype /Form /Filter /FlateDecode", z);  // no /BBox
    w.stream(7, " /Subtype /Form /BBox [0 0 1 1]", body);    // stored bytes, no charge
  });
  Page p(doc);
  auto stream = [&](uint32_t n) {
    return *resolve_chain<ReadStream>(PdfObjRef{n, 0}, pdf_parse_context_new(p.doc.xref));
  };
  {
    auto f = xobject_form_from_stream(p.state, stream(5));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->budget_charge, body.size());
    EXPECT_EQ(p.state.content_budget, kContentBudget - body.size());
    // The charge must move along with the content: destroying the emptied source gives nothing
    // back, and the moved view must still show the same bytes.
    FormXObject moved = std::move(*f);
    f.reset();
    EXPECT_EQ(p.state.content_budget, kContentBudget - body.size());
    EXPECT_EQ(std::string(as_text(moved.content)), body);
  }
  EXPECT_EQ(p.state.content_budget, kContentBudget);
  // Decoded and charged before the missing /BBox is noticed, so the unchanged budget shows that
  // the charge was returned.
  EXPECT_FALSE(xobject_form_from_stream(p.state, stream(6)));
  EXPECT_EQ(p.state.content_budget, kContentBudget);
  {
    auto f = xobject_form_from_stream(p.state, stream(7));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->budget_charge, 0u);
  }
  // An exhausted budget skips the form and marks the page.
  p.state.content_budget = 0;
  EXPECT_FALSE(xobject_form_from_stream(p.state, stream(5)));
  EXPECT_TRUE(p.state.incomplete);
  // Giving back more than was taken stops at the full budget.
  content_budget_give_back(p.state, UINT64_MAX);
  EXPECT_EQ(p.state.content_budget, kContentBudget);
}

TEST(Forms, NestedContentCounterStopsAtFiftyThousand) {
  Page page(page_with(""));
  int started = 0;
  // The limit 0xC34F is 49,999 and is itself still allowed, so counter values 0 to 49,999 let
  // 50,000 runs start.
  for (int i = 0; i < 60000; ++i) started += interp_nested_content_begin(page.state);
  EXPECT_EQ(started, 50000);
  EXPECT_TRUE(page.state.incomplete);
}

TEST(Fork, SnapshotAndDeviceBounds) {
  Page page(page_with(""));
  InterpretContext& c = page.ctx;
  interp_concat_ctm(c.states, Affine{2, 0, 0, 2, 10, 10});
  c.top().clip_markers = {1, 0};
  c.clip_bounds.push_back(Rect{0, 0, 100, 100});
  FormXObject form;
  form.bbox = {0, 0, 30, 70};
  ContextSnapshot s = interp_fork_context(&form, nullptr, c);
  // The copied state begins without markers, so restores in the group cannot pop clips that belong
  // to the parent.
  EXPECT_TRUE(s.state.clip_markers.empty());
  EXPECT_EQ(s.state.ctm, (Affine{2, 0, 0, 2, 10, 10}));
  // Scaling by 2 and moving by 10 turns the box into 10, 10, 70, 150, and the clip then cuts 150
  // to 100.
  EXPECT_EQ(bbox_in_device_space(s), (Rect{10, 10, 70, 100}));
  // The snapshot points at the form, so changing its box here is seen without forking again.
  form.bbox = {200, 200, 300, 300};  // entirely outside: degenerate, not inverted
  Rect out = bbox_in_device_space(s);
  EXPECT_EQ(out.x1, out.x0);
  EXPECT_EQ(out.y1, out.y0);
  form.bbox = {NAN, 0, 30, 70};
  Rect n = bbox_in_device_space(s);
  EXPECT_FALSE(std::isnan(n.x0));
  EXPECT_FALSE(std::isnan(n.x1));
  InterpretContext g = interp_context_from_snapshot(s);
  EXPECT_EQ(g.states.size(), 1u);
  EXPECT_EQ(g.clip_bounds.back(), (Rect{0, 0, 100, 100}));
}

// Caps and joins are stored in another order than PDF numbers them, and a number out of range is
// taken as PDF's 0: join -3 gives 1, just as join 0 does.
TEST(GraphicsState, OperandEncodingsAndClones) {
  EXPECT_EQ(gstate_render_mode_from_pdf(9), 0);
  EXPECT_EQ(gstate_render_mode_from_pdf(7), 7);
  EXPECT_EQ(gstate_line_cap_from_pdf(1), 2);
  EXPECT_EQ(gstate_line_cap_from_pdf(2), 1);
  EXPECT_EQ(gstate_line_cap_from_pdf(5), 0);
  EXPECT_EQ(gstate_line_join_from_pdf(0), 1);
  EXPECT_EQ(gstate_line_join_from_pdf(1), 2);
  EXPECT_EQ(gstate_line_join_from_pdf(2), 0);
  EXPECT_EQ(gstate_line_join_from_pdf(-3), 1);
  EXPECT_EQ(gstate_line_width_from_pdf(-2), 0.0f);
  EXPECT_EQ(gstate_line_width_from_pdf(NAN), 0.0f);

  PaintState p = gstate_initial();
  EXPECT_NE(p.stroke_space, p.fill_space);
  EXPECT_EQ(p.line_join, 1);
  EXPECT_EQ(p.miter_limit, 10.0f);

  auto t = std::make_unique<TilingPattern>();
  t->stroke_color.alpha = 0.3f;
  t->fill_color.alpha = 0.3f;
  t->x_step = 7;
  // Only the alphas are reset to 1; the rest of the pattern, such as its step of 7, has to
  // survive.
  PdfPattern full = pattern_with_full_alpha(PdfPattern(std::move(t)));
  const auto& box = std::get<0>(full);
  EXPECT_EQ(box->stroke_color.alpha, 1.0f);
  EXPECT_EQ(box->fill_color.alpha, 1.0f);
  EXPECT_EQ(box->x_step, 7);
  PdfPattern sh = pattern_with_full_alpha(PdfPattern(ShadingPattern{nullptr, Affine{}, 0.25f}));
  EXPECT_EQ(std::get<1>(sh).opacity, 1.0f);

  GraphicsState s;
  s.paint = gstate_initial();
  s.paint.fill_pattern = pdf_pattern_clone(full);
  s.paint.dash = {1, 2, 3, 4, 5};
  GraphicsState c = gstate_clone(s);
  ASSERT_TRUE(c.paint.fill_pattern);
  // The clone owns its own tiling pattern, so changing one state's pattern leaves the other alone,
  // while colour spaces stay shared.
  EXPECT_NE(std::get<0>(*c.paint.fill_pattern).get(), box.get());  // a new box
  EXPECT_EQ(c.paint.dash, s.paint.dash);
  EXPECT_EQ(c.paint.fill_space, s.paint.fill_space);  // shared
}

TEST(GraphicsState, ConcatAppliesTheOperandFirst) {
  std::vector<GraphicsState> st(1);
  st[0].ctm = Affine{1, 0, 0, 1, 100, 0};
  interp_concat_ctm(st, Affine{2, 0, 0, 2, 0, 0});
  Vec2 p = affine_apply(st[0].ctm, {1, 1});
  // The point is scaled to (2, 2) and then moved to (102, 2); the opposite order would give (202,
  // 2).
  EXPECT_EQ(p, (Vec2{102, 2}));
}

}  // namespace
}  // namespace folaria::interpret
