/*
 * Checks the exact texts built from a service answer, since the UI receives them as they are. One
 * table drives both formatters: each row gives a status and a body, and the loop compares the
 * plain text and the structured text with the row's expectations. The rows cover missing, empty
 * and wrongly typed members, codes that do not qualify as a prefix, and the edges of the 2xx
 * range. A second test covers reading the code alone, where an empty code and no code are
 * different answers.
 */
#include "app/api/api_error.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

// One answer and what both functions must make of it. Keeping the two expectations side by side
// shows where they part: for the code "bad-value" the plain text has no prefix, because "-" does
// not qualify, while the structured text still carries the code.
struct Case {
  // Held as an int and narrowed to the 16-bit status type at each call, so a row must stay within
  // 0 to 65535.
  int status;
  // Also used as the expected value for successes, which must return it untouched.
  const char* body;
  const char* plain;       // check_api_response's error text; nullptr: success
  // Filled in for success rows too, because api_error_text formats any status it is given: the 299
  // row still yields its code and message.
  const char* structured;  // api_error_text
};

// Every form of the failure texts, byte for byte.
const Case kCases[] = {
    {400, R"j({"error":{"code":"invalid_input","message":"Name is required"}})j",
     "[invalid_input] Name is required (400)",
     R"j(api_error:{"code":"invalid_input","details":null,"message":"Name is required","status":400})j"},
    {404, R"j({"error":{"code":"not_found"}})j", "[not_found] request failed (404)",
     R"j(api_error:{"code":"not_found","details":null,"message":"[not_found] request failed (404)","status":404})j"},
    {422, R"j({"error":{"code":"bad-value","message":"  Too long  "}})j", "Too long (422)",
     R"j(api_error:{"code":"bad-value","details":null,"message":"Too long","status":422})j"},
    {500, "<html><body>oops</body></html>", "request failed (500)",
     R"j(api_error:{"code":"","details":null,"message":"request failed (500)","status":500})j"},
    {502, "", "request failed (502)",
     R"j(api_error:{"code":"","details":null,"message":"request failed (502)","status":502})j"},
    {403, R"j({"error":"forbidden"})j", "request failed (403)",
     R"j(api_error:{"code":"","details":null,"message":"request failed (403)","status":403})j"},
    // Codes: letters, digits and "_" in any case qualify; anything else gives no prefix.
    {409, R"j({"error":{"code":"Rate_Limit2","message":"slow down"}})j",
     "[Rate_Limit2] slow down (409)",
     R"j(api_error:{"code":"Rate_Limit2","details":null,"message":"slow down","status":409})j"},
    {400, R"j({"error":{"code":"a.b","message":"m"}})j", "m (400)",
     R"j(api_error:{"code":"a.b","details":null,"message":"m","status":400})j"},
    {400, R"j({"error":{"code":"a b","message":"m"}})j", "m (400)",
     R"j(api_error:{"code":"a b","details":null,"message":"m","status":400})j"},
    {400, R"j({"error":{"code":"caf\u00e9","message":"m"}})j", "m (400)",
     "api_error:{\"code\":\"caf\xC3\xA9\",\"details\":null,\"message\":\"m\",\"status\":400}"},
    {400, R"j({"error":{"code":"","message":"m"}})j", "m (400)",
     R"j(api_error:{"code":"","details":null,"message":"m","status":400})j"},
    {400, R"j({"error":{"code":7,"message":"m"}})j", "m (400)",
     R"j(api_error:{"code":"","details":null,"message":"m","status":400})j"},
    // A white-space message counts as absent; a message that is not text too.
    {418, R"j({"error":{"code":"teapot","message":"   "}})j", "[teapot] request failed (418)",
     R"j(api_error:{"code":"teapot","details":null,"message":"[teapot] request failed (418)","status":418})j"},
    {418, R"j({"error":{"message":42}})j", "request failed (418)",
     R"j(api_error:{"code":"","details":null,"message":"request failed (418)","status":418})j"},
    // The code is trimmed for the prefix and kept as sent in the structured form.
    {429, R"j({"error":{"code":" slow ","message":"later","details":{"retry":3}}})j",
     "[slow] later (429)",
     R"j(api_error:{"code":" slow ","details":{"retry":3},"message":"later","status":429})j"},
    // Duplicate documents carry their details.
    {409, R"j({"error":{"code":"duplicate_document","message":"dup","details":{"id":"d1"}}})j",
     R"j(duplicate_document:{"id":"d1"})j",
     R"j(api_error:{"code":"duplicate_document","details":{"id":"d1"},"message":"dup","status":409})j"},
    {409, R"j({"error":{"code":"duplicate_document","details":null}})j", "duplicate_document:null",
     R"j(api_error:{"code":"duplicate_document","details":null,"message":"duplicate_document:null","status":409})j"},
    {409, R"j({"error":{"code":"duplicate_document"}})j", "duplicate_document:{}",
     R"j(api_error:{"code":"duplicate_document","details":null,"message":"duplicate_document:{}","status":409})j"},
    {409, R"j({"error":{"code":" duplicate_document ","message":"dup"}})j",
     "[duplicate_document] dup (409)",
     R"j(api_error:{"code":" duplicate_document ","details":null,"message":"dup","status":409})j"},
    // Status edges: 3xx is a failure, 299 a success whatever the body.
    {304, "", "request failed (304)",
     R"j(api_error:{"code":"","details":null,"message":"request failed (304)","status":304})j"},
    {300, "", "request failed (300)",
     R"j(api_error:{"code":"","details":null,"message":"request failed (300)","status":300})j"},
    {299, R"j({"error":{"code":"x","message":"y"}})j", nullptr,
     R"j(api_error:{"code":"x","details":null,"message":"y","status":299})j"},
    {200, "", nullptr, R"j(api_error:{"code":"","details":null,"message":"","status":200})j"},
    // Surrounding white space around the JSON is allowed.
    {401, "\n  {\"error\":{\"code\":\"unauthorized\",\"message\":\"Sign in again\"}}  \n",
     "[unauthorized] Sign in again (401)",
     R"j(api_error:{"code":"unauthorized","details":null,"message":"Sign in again","status":401})j"},
};

TEST(ApiError, EveryFormByteForByte) {
  for (const auto& c : kCases) {
    // The rows have no names, so status and body identify the one that failed.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    auto r = check_api_response(static_cast<std::uint16_t>(c.status), c.body);
    if (c.plain) {
      // Has to be an assertion that stops, because the next line reads an error that exists only
      // on failure. It ends the whole test, so the rows after a wrong success or failure are not
      // tried.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.plain);
    } else {
      // Stops for the same reason: the body can be read only from a success.
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.body);  // the body comes back unchanged
    }
    // Runs for every row, whichever branch was taken above. For the 404 row without a message, the
    // expected "message" is the full plain text "[not_found] request failed (404)", which shows
    // the fallback at work.
    EXPECT_EQ(api_error_text(static_cast<std::uint16_t>(c.status), c.body), c.structured);
  }
}

TEST(ApiError, ParsesTheCode) {
  // Only the surrounding white space goes; the underscore inside stays.
  EXPECT_EQ(parse_api_error_code(R"j({"error":{"code":" x_y "}})j"), "x_y");
  // A code that trims to nothing is still a code that was sent, so the result is an empty string.
  EXPECT_EQ(parse_api_error_code(R"j({"error":{"code":"   "}})j"), "");
  // A number is not converted to text; it counts as no code.
  EXPECT_EQ(parse_api_error_code(R"j({"error":{"code":1}})j"), std::nullopt);
  // An "error" that is itself a string has no members to look in.
  EXPECT_EQ(parse_api_error_code(R"j({"error":"x"})j"), std::nullopt);
  // A body that cannot be parsed gives no code and throws nothing.
  EXPECT_EQ(parse_api_error_code("not json"), std::nullopt);
  // Member names are matched by exact case, so "Error" is not found.
  EXPECT_EQ(parse_api_error_code(R"j({"Error":{"code":"x"}})j"), std::nullopt);
}

}  // namespace
}  // namespace orvanta
