#include <gtest/gtest.h>

#include "vidadedav/pkg/httpapi/api/api.h"

TEST(HttpApi, Builds) { SUCCEED(); }
