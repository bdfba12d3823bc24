#pragma once
// The client's set-up of api_fixture.h with a real database: the guest scope open in the fresh
// data root, as command bodies above the client find it.
#include <gtest/gtest.h>

#include "app/db/db_control.h"
#include "app/db/local_db.h"
#include "testing/app/api_fixture.h"
#include "testing/app/db_fixture.h"

namespace orvanta::testutil {

class ApiTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    control::clear_db_poison();
    auto s = db_open("_guest");
    ASSERT_TRUE(s) << s.error();
  }
};

}  // namespace orvanta::testutil
