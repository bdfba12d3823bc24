// Interpreter settings: defaults and the three default callbacks.
#include "pdf/interpret/settings.h"

#include <mutex>

namespace folaria::interpret {

namespace builtin_fonts {
// Parallel arrays indexed by the numeric value of StandardFont, so their order must follow that
// enum.
extern const uint8_t* const kData[kStandardFontCount];
extern const size_t kSize[kStandardFontCount];
}  // namespace builtin_fonts

namespace {

// One immutable empty list per element type, created on first use. Default settings share it, so
// building them allocates no lists, and the pointers can be followed without a null check until a
// consumer replaces them.
template <class T>
std::shared_ptr<const std::vector<T>> empty_list() {
  static const auto list = std::make_shared<const std::vector<T>>();
  return list;
}

const FontResolver& default_font_resolver_fn() {
  static const auto fn = std::make_shared<const FontResolverFn>(default_font_resolver);
  return fn;
}
const WarningSink& default_warning_sink_fn() {
  static const auto fn = std::make_shared<const WarningSinkFn>(default_warning_sink);
  return fn;
}

}  // namespace

InterpreterSettings::InterpreterSettings()
    : font_resolver(default_font_resolver_fn()),
      cmap_resolver(cmap_resolver_embedded()),
      warning_sink(default_warning_sink_fn()),
      layer_overrides(empty_list<VisibilityOverride>()),
      annotation_visibility_overrides(empty_list<VisibilityOverride>()),
      annotation_appearance_overrides(empty_list<AppearanceOverride>()) {}

// Two things can be absent: the shared pointer, and the function inside it. Both count as "no
// font", so neither is called.
std::optional<ResolvedFont> InterpreterSettings::resolve_font(const FontQuery& q) const {
  if (!font_resolver || !*font_resolver) return std::nullopt;
  return (*font_resolver)(q);
}

std::optional<std::span<const uint8_t>> InterpreterSettings::resolve_cmap(
    const syntax::PredefinedCmap& c) const {
  if (!cmap_resolver || !*cmap_resolver) return std::nullopt;
  return (*cmap_resolver)(c);
}

void InterpreterSettings::warn(InterpreterWarning w) const {
  if (warning_sink && *warning_sink) (*warning_sink)(w);
}

// A value cast from outside the enum gives an empty span instead of an index past the tables.
std::span<const uint8_t> builtin_font_bytes(StandardFont font) {
  const size_t i = static_cast<size_t>(font);
  if (i >= kStandardFontCount) return {};
  return std::span<const uint8_t>(builtin_fonts::kData[i], builtin_fonts::kSize[i]);
}

std::optional<ResolvedFont> default_font_resolver(const FontQuery& query) {
  StandardFont font;
  if (const StandardFont* s = std::get_if<StandardFont>(&query)) {
    // An unknown value becomes Helvetica, which also keeps the index into the static arrays below
    // in range.
    font = static_cast<size_t>(*s) < kStandardFontCount ? *s : StandardFont::Helvetica;
  } else {
    const FallbackFontQuery& q = std::get<FallbackFontQuery>(query);
    // Fixed pitch wins over serif. The sum relies on StandardFont listing sans, fixed and serif
    // families in that order, each as regular, bold, italic, bold italic: serif bold italic is 4 *
    // 2 + 2 + 1 = 11. As 11 is the maximum, a fallback query cannot reach the last two of the 14
    // fonts.
    const unsigned family = q.is_fixed_pitch ? 1 : q.is_serif ? 2 : 0;
    font = static_cast<StandardFont>(4 * family + 2 * q.is_italic + q.is_bold);
  }
  // Font programs are shared vectors: each built-in program is copied into one once per process
  // and every request shares it.
  static std::once_flag once[kStandardFontCount];
  static FontProgramBytes programs[kStandardFontCount];
  const size_t i = static_cast<size_t>(font);
  // With one flag per font, first requests for different fonts do not wait for each other. A
  // concurrent request for the same font waits until the copy is stored, and the entry is not
  // written again, so the read below needs no lock.
  std::call_once(once[i], [i] {
    const auto b = builtin_font_bytes(static_cast<StandardFont>(i));
    programs[i] = std::make_shared<const std::vector<uint8_t>>(b.begin(), b.end());
  });
  return ResolvedFont{programs[i], 0};
}

std::optional<std::span<const uint8_t>> default_cmap_resolver(const syntax::PredefinedCmap& c) {
  return syntax::cmap_embedded_data(c.index);
}

void default_warning_sink(InterpreterWarning) {}

}  // namespace folaria::interpret
