#include <gtest/gtest.h>

#include <stdexcept>

#include "app/core/paths.h"
#include "app/core/poison_lock.h"
#include "app/core/runtime.h"

namespace orvanta {
namespace {

TEST(PoisonLock, AnExceptionWhileHeldPoisonsWithTheLocksText) {
  PoisonMutex<int> m("db lock poisoned", 1);
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
    **g = 2;
  }
  EXPECT_FALSE(m.poisoned());
  try {
    auto g = m.lock();
    **g = 3;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto g = m.lock();
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), "db lock poisoned");

  PoisonRwLock<int> rw("refresh lock poisoned");
  try {
    auto w = rw.write();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(rw.read().error(), "refresh lock poisoned");
}

TEST(Runtime, BlockingTaskCarriesValueOrException) {
  auto v = TaskRuntime::global().spawn_blocking([] { return 41 + 1; });
  EXPECT_EQ(v.get(), 42);
  auto e = TaskRuntime::global().spawn_blocking([]() -> int { throw std::runtime_error("x"); });
  EXPECT_THROW(e.get(), std::runtime_error);
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a b \n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break space, ideographic space
      {"", ""},
      {" \t\r\n", ""},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

TEST(Paths, DataDirFollowsXdgThenAbsoluteHome) {
  setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(app_data_dir()->string(), "/x/data/com.orvanta.desktop");
  setenv("XDG_DATA_HOME", "relative", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(app_data_dir()->string(), "/home/u/.local/share/com.orvanta.desktop");
  setenv("HOME", "relative-home", 1);
  auto d = app_data_dir();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->is_absolute());
}

}  // namespace
}  // namespace orvanta
