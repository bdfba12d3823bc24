/*
 * Rethrows a captured failure so that ordinary catch clauses can sort it by type, falling back to
 * one fixed text when it carries none.
 */
#include "pdf/text/failure.h"

#include <string_view>

namespace folaria::text {

std::string failure_message(const std::exception_ptr& failure) {
  static constexpr std::string_view kUnknown = "unknown panic";
  // std::rethrow_exception requires a non-null pointer, so null leaves here.
  if (!failure) return std::string(kUnknown);
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    const char* what = e.what();
    return what ? std::string(what) : std::string(kUnknown);
  } catch (const std::string& s) {
    return s;
  } catch (std::string_view s) {
    return std::string(s);
  } catch (const char* s) {
    return s ? std::string(s) : std::string(kUnknown);
  } catch (...) {
  }
  return std::string(kUnknown);
}

}  // namespace folaria::text
