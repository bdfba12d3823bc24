#pragma once
// A plain-text scene of rasteriser operations, one per line ('#' starts a comment):
//   size W H
//   paint R G B [A]            (straight sRGB, 0..1)     paint #rrggbb[aa]
//   gradient linear X0 Y0 X1 Y1 [opts] stops P:COLOR ...
//   gradient radial CX0 CY0 R0 CX1 CY1 R1 [opts] stops ...
//   gradient sweep CX CY ANGLE0 ANGLE1 [opts] stops ...
//       opts: spread=pad|repeat|reflect space=srgb|linear|oklab|oklch alpha=premul|straight
//   image FILE.ppm|id=N [quality=nearest|bilinear|bicubic] [extend=pad|repeat|reflect]
//         [extend_x=..] [extend_y=..] [tint=COLOR] [tint_mode=alpha_mask|modulate]
//       id=N paints the image registered as N, looked up when the scene renders
//   image_id N FILE.ppm        (registers FILE.ppm as image N)
//   transform A B C D E F      paint_transform A B C D E F
//   fill_rule nonzero|evenodd  blend MIX COMPOSE        threshold N|none
//   fill PATH                  rect X0 Y0 X1 Y1
//   blurred_rect X0 Y0 X1 Y1 RADIUS SD [COLOR]   (a rounded rectangle blurred by a Gaussian
//       of deviation SD, in user space; the current paint and paint_transform are kept)
//   stroke [width=W] [join=miter|round|bevel] [cap=butt|round|square] [miter=M]
//          [dash=A,B,...] [dash_offset=O] : PATH
//   clip PATH                  pop_clip
//   layer [blend=MIX:COMPOSE] [opacity=O] [clip=PATH-UNTIL-END]     pop_layer
//   filter FILTER [expand=X0,Y0,X1,Y1] [layer options]   (a layer with that filter; pop_layer)
//   effect FILTER [expand=X0,Y0,X1,Y1] | effect none     (each later fill in a layer of its own)
//     FILTER: flood COLOR | blur SD [edge=E] | shadow DX DY SD COLOR [edge=E] | offset DX DY
//             | colormatrix | composite | blend | morphology | convolvematrix | turbulence
//             | displacementmap | componenttransfer | image | tile | diffuselighting
//             | specularlighting          (these twelve are not applied: drawn unfiltered)
//     E: duplicate|wrap|mirror|none; DX, DY and SD in user units under the transform
// PATH is SVG path data (M L H V C S Q T Z, absolute and relative).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/raster/cpu/context.h"

namespace folaria::raster::scene {

struct SceneOp {
  enum Kind : uint8_t {
    SetPaint,
    SetTransform,
    SetPaintTransform,
    SetFillRule,
    SetBlend,
    SetThreshold,
    SetStroke,
    Fill,
    Stroke,
    Rect,
    PushClip,
    PopClip,
    PushLayer,
    PopLayer,
    SetFilterEffect,
    BlurredRect
  } kind = Fill;
  ContextPaint paint;
  Affine affine;
  FillRule rule = FillRule::NonZero;
  BlendMode blend;
  std::optional<uint8_t> threshold;
  StrokeStyle stroke;
  Path path;
  double rect[4] = {0, 0, 0, 0};
  float opacity = 1.0f;
  bool has_clip = false;
  std::optional<Filter> filter;
  BlurredRoundedRectPaint blurred;
};

struct Scene {
  uint16_t width = 0, height = 0;
  std::vector<SceneOp> ops;
  // Images painted by id, by their id.
  std::vector<std::pair<uint32_t, SharedPixmap>> images;
};

// Looks image ids up in the scene's table; the scene must outlive the resolver.
ImageResolver image_resolver(const Scene& s);

struct ParseResult {
  std::optional<Scene> scene;
  std::string error;  // "line N: message" when scene is empty
};

// base_dir resolves relative image file names.
ParseResult parse_scene(std::string_view text, const std::string& base_dir);
ParseResult load_scene(const std::string& file);

// SVG path data; an error text on malformed input.
std::optional<std::string> parse_svg_path(std::string_view d, Path& out);

// Reads a binary (P6) or plain (P3) PPM as an opaque pixmap.
std::optional<std::string> read_ppm(const std::string& file, Pixmap& out);

void replay(const Scene& s, RenderContext& ctx);

// Renders at the level (lowered to what the processor runs); an error text on failure.
// What the scene's filters cannot do here, once per kind of limit.
std::vector<std::string> scene_filter_warnings(const Scene& s);

std::optional<std::string> render_scene(const Scene& s, SimdLevel level, Pixmap& out);

}  // namespace folaria::raster::scene
