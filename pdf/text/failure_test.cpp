/*
 * Throws one value of each kind through a capture helper and compares the text that
 * failure_message returns for it.
 */
#include "pdf/text/failure.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace folaria::text {
namespace {

// Returns null when f finishes without throwing, and failure_message would report that as "unknown
// panic".
std::exception_ptr caught(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(FailureMessage, TextOfEachKindOfFailure) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* want;
  };
  const Case cases[] = {
      {"runtime error", [] { throw std::runtime_error("boom"); }, "boom"},
      {"logic error", [] { throw std::out_of_range("index 7"); }, "index 7"},
      {"static text", [] { throw "static boom"; }, "static boom"},
      {"owned text", [] { throw std::string("owned boom"); }, "owned boom"},
      {"empty owned text", [] { throw std::string(); }, ""},
      {"integer carries no text", [] { throw 42; }, "unknown panic"},
      {"null C string", [] { throw static_cast<const char*>(nullptr); }, "unknown panic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_message(caught(c.fail)), c.want);
  }
  // Null is checked apart from the table, since every case there throws and so reaches
  // failure_message as a non-null pointer.
  EXPECT_EQ(failure_message(nullptr), "unknown panic");
}

}  // namespace
}  // namespace folaria::text
