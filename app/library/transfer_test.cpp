#include "app/library/transfer.h"

#include <gtest/gtest.h>

#include "app/api/api_control.h"
#include "app/api/http_client.h"
#include "testing/fake_service/fake_service.h"

namespace orvanta::library {
namespace {

using testing::Reply;

// A server that keeps a download alive with a byte now and then never holds it: the transfer
// ends once the rate stays below the floor for the idle limit, and a steady file still arrives.
TEST(PlainTransfer, ADrippingBodyEndsAndASteadyOneArrives) {
  const HttpLimits saved = http_limits();
  orvanta::control::set_http_limits(HttpLimits{
      std::chrono::milliseconds(2000), std::chrono::milliseconds(1000), std::chrono::seconds(90)});
  testing::FakeService svc;
  svc.on("GET", "/drip", Reply::drip(200, std::string(60, 'd'), 200));
  svc.on("GET", "/file", Reply::filler(200, 4 << 20));

  auto get = [&](const char* path) {
    GetOptions o;
    o.url = svc.base_url() + path;
    return http_get_all(o);
  };
  auto dripped = get("/drip");
  auto whole = get("/file");
  orvanta::control::set_http_limits(saved);

  ASSERT_FALSE(dripped);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->body.size(), size_t{4} << 20);
}

}  // namespace
}  // namespace orvanta::library
