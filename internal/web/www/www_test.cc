#include "internal/web/www/www.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the build wrote is what the executable holds, byte for byte, file for file.
TEST(Embedded, EveryBuiltFileIsEmbeddedUnchanged) {
  const fs::path root(OMBRINO_WWW_DIR);
  std::set<std::string> built;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().lexically_relative(root).generic_string();
    built.insert(name);
    auto data = www::Find(name);
    ASSERT_TRUE(data) << name;
    EXPECT_TRUE(*data == ReadFile(e.path())) << name;
  }
  auto names = www::Names();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), built);
  EXPECT_FALSE(www::Find("missing.html"));
  EXPECT_FALSE(www::Find("/index.html"));
  EXPECT_FALSE(www::Find(""));
}

// The entry page loads its scripts and styles by relative, content-hashed names (it is served
// under /cloud/ behind any public prefix), all embedded, none from another host.
TEST(Embedded, EntryPageLoadsOnlyEmbeddedRelativeAssets) {
  auto page = www::Find("index.html");
  ASSERT_TRUE(page);
  std::string html(*page);
  EXPECT_NE(html.find("lang=\"zh-CN\""), std::string::npos);
  std::regex ref(R"re((?:src|href)="([^"]*)")re");
  int assets = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
    std::string url = (*it)[1];
    if (url.starts_with("data:")) continue;
    EXPECT_TRUE(url.starts_with("./")) << url;
    EXPECT_EQ(url.find("//"), std::string::npos) << url;
    EXPECT_TRUE(std::regex_search(url, std::regex(R"(-[A-Za-z0-9_-]{8}\.(js|css)$)"))) << url;
    EXPECT_TRUE(www::Find(url.substr(2))) << url;
    ++assets;
  }
  EXPECT_GE(assets, 2) << html;  // one script, one style sheet
}

}  // namespace
