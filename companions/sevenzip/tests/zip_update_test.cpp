#include <gtest/gtest.h>

#include "archive.h"
#include "test_support.h"

namespace {

using namespace sz_test;  // NOLINT(google-build-using-namespace)

}  // namespace
