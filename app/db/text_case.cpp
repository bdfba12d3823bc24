/*
 * Lower-cases UTF-8 by way of UTF-16, the form ICU's case mapping works on. A failure at any stage
 * returns the input unchanged.
 */
#include "app/db/text_case.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

namespace orvanta {

std::string lower_case_unicode(const std::string& s) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t n16 = 0;
  // This first call only measures: with no buffer, ICU reports an overflow for non-empty text yet
  // still sets n16, so that one error is expected.
  u_strFromUTF8(nullptr, 0, &n16, s.data(), static_cast<int32_t>(s.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return s;
  std::u16string src(static_cast<size_t>(n16), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(src.data()), n16, nullptr, s.data(),
                static_cast<int32_t>(s.size()), &err);
  if (U_FAILURE(err)) return s;
  // Lower-casing can lengthen text, as U+0130 becomes two units, hence the spare room.
  std::u16string low(src.size() * 3 + 1, u'\0');
  err = U_ZERO_ERROR;
  int32_t nl = u_strToLower(reinterpret_cast<UChar*>(low.data()), static_cast<int32_t>(low.size()),
                            reinterpret_cast<const UChar*>(src.data()),
                            static_cast<int32_t>(src.size()), "", &err);
  if (U_FAILURE(err)) return s;
  // One UTF-16 unit needs at most three UTF-8 bytes, so 4 units get 13 bytes including the extra
  // one; the resize below trims to the real length.
  std::string out(static_cast<size_t>(nl) * 3 + 1, '\0');
  int32_t n8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &n8,
              reinterpret_cast<const UChar*>(low.data()), nl, &err);
  if (U_FAILURE(err)) return s;
  out.resize(static_cast<size_t>(n8));
  return out;
}

}  // namespace orvanta
