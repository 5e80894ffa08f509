#include <gtest/gtest.h>

#include "velquist.h"
#include "tests/record_builder.h"

namespace velquist {
namespace {

TEST(Velquist, Smoke) {
    int32_t out[200];
    int32_t count = -7;
    EXPECT_EQ(-1, Velquist(nullptr, nullptr, 1, 0, out, &count));
    EXPECT_EQ(-7, count);
}

}  // namespace
}  // namespace velquist
