#pragma once
// Test helpers over the shared bed: API calls that fail the test on a status
// other than 200.

#include <gtest/gtest.h>

#include "media/bed.h"

namespace mediatest {

// The reply's JSON.
inline Json api(Bed& bed, http::verb method, const std::string& target, std::string body = {},
                std::string content_type = "application/json") {
  auto res = bed.call(method, target, std::move(body), std::move(content_type));
  EXPECT_EQ(res.result_int(), 200) << target << ": " << res.body();
  return Json::parse(res.body(), nullptr, false);
}

}  // namespace mediatest
