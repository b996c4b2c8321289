#include "internal/web/www/www.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// The embedded bytes are the file's bytes, Chinese text and all.
TEST(Embedded, EntryPageMatchesTheSourceFile) {
  auto page = www::Find("index.html");
  ASSERT_TRUE(page);
  std::ifstream in(std::string(OMBRINO_WWW_DIR) + "/index.html", std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(*page, want.str());
  EXPECT_NE(page->find("尚未构建"), std::string_view::npos);
  EXPECT_FALSE(www::Find("missing.html"));
  EXPECT_FALSE(www::Find("/index.html"));
  EXPECT_FALSE(www::Find(""));
}

}  // namespace
