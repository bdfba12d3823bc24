#include <gtest/gtest.h>

#include "pdf/interpret/content_ops.h"
#include "pdf/interpret/context.h"
#include "pdf/interpret/context_cache.h"
#include "pdf/interpret/settings.h"

namespace folaria::interpret {
namespace {

// A page whose fonts do not resolve (their object stream lost) asks for the fallback at every font
// change: it is made once for a cache and its resolver, not again each time.
TEST(FallbackFont, MadeOncePerCache) {
  InterpretContext ctx;
  ctx.settings = std::make_shared<const InterpreterSettings>();
  ctx.cache = interp_cache_new();
  auto a = content_fallback_font(ctx);
  ASSERT_TRUE(a);
  EXPECT_EQ(content_fallback_font(ctx).get(), a.get());
  // Another resolver gets a fallback of its own.
  auto other = std::make_shared<InterpreterSettings>();
  other->font_resolver = std::make_shared<const FontResolverFn>(default_font_resolver);
  ctx.settings = other;
  EXPECT_NE(content_fallback_font(ctx).get(), a.get());
}

}  // namespace
}  // namespace folaria::interpret
