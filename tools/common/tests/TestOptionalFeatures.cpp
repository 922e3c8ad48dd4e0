// The TestOptionalFeatures suite of the check program.
#include <gtest/gtest.h>

namespace {
}  // namespace
