#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/gbsdk/pkg/gosip/utils/gbk.h"

namespace utils {
namespace {

// Every GB2312 code (rows A1-A9 and B0-F7, cells A1-FE) through the system's own iconv and
// through our table: the same character both ways, and back to the same bytes.
TEST(Gbk, RoundTripAgainstIconvOnEveryGb2312Character) {
  auto dir = std::filesystem::temp_directory_path() / ("gbk_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> codes;
  {
    std::ofstream in(dir / "in", std::ios::binary);
    for (int row = 0xA1; row <= 0xF7; ++row) {
      if (row > 0xA9 && row < 0xB0) continue;
      for (int cell = 0xA1; cell <= 0xFE; ++cell) {
        codes.push_back({static_cast<char>(row), static_cast<char>(cell)});
        in << codes.back() << '\n';
      }
    }
  }
  auto cmd = "iconv -c -f GB2312 -t UTF-8 " + (dir / "in").string() + " > " + (dir / "out").string() + " 2>/dev/null";
  (void)std::system(cmd.c_str());  // -c: codes GB2312 lacks become empty lines (and a non-zero status)
  std::ifstream out(dir / "out", std::ios::binary);
  std::string line;
  size_t i = 0, chars = 0;
  while (std::getline(out, line)) {
    ASSERT_LT(i, codes.size());
    const auto& code = codes[i++];
    if (line.empty()) continue;
    ++chars;
    auto mine = GbkToUtf8(code);
    ASSERT_TRUE(mine) << std::hex << int(static_cast<unsigned char>(code[0])) << int(static_cast<unsigned char>(code[1]));
    EXPECT_EQ(*mine, line);
    auto back = Utf8ToGbk(line);
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(*back, code) << line;
  }
  EXPECT_EQ(i, codes.size());
  EXPECT_EQ(chars, 7445u);  // the characters of GB2312
  std::filesystem::remove_all(dir);
}

TEST(Gbk, TextsAndRefusals) {
  EXPECT_EQ(*Utf8ToGbk("摄像机 Camera"), "\xc9\xe3\xcf\xf1\xbb\xfa Camera");
  EXPECT_EQ(*GbkToUtf8("\xc9\xe3\xcf\xf1\xbb\xfa Camera"), "摄像机 Camera");
  // GB2312 reads A1A4 and A1AA as U+30FB and U+2015; GBK's U+00B7 and U+2014 still encode there
  EXPECT_EQ(*Utf8ToGbk("\u00b7\u2014"), "\xa1\xa4\xa1\xaa");
  EXPECT_EQ(*Utf8ToGbk("\u30fb\u2015"), "\xa1\xa4\xa1\xaa");
  EXPECT_FALSE(Utf8ToGbk("\xf0\x9f\x98\x80"));  // an emoji has no GBK code
  EXPECT_FALSE(Utf8ToGbk("\xc3"));              // cut UTF-8
  EXPECT_FALSE(GbkToUtf8("\xc9"));              // cut double byte
  EXPECT_FALSE(GbkToUtf8("\x80"));
  EXPECT_TRUE(IsUTF8("摄像机"));
  EXPECT_FALSE(IsUTF8("\xc9\xe3"));
  EXPECT_FALSE(IsUTF8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(UTF8ToGB2312("\xed\xa0\x80").has_value());  // a surrogate has no code anywhere
}

// GB18030's four-byte codes: every one of the Basic Multilingual Plane (81308130..8431A439)
// and samples of the supplementary planes through the system's iconv and through ours, both
// ways. GBK itself still refuses what it lacks.
TEST(Gbk, FourByteGb18030AgainstIconv) {
  auto dir = std::filesystem::temp_directory_path() / ("gb18030_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> codes;
  auto four = [](uint32_t linear) {
    return std::string{static_cast<char>(0x81 + linear / 12600), static_cast<char>(0x30 + linear / 1260 % 10),
                       static_cast<char>(0x81 + linear / 10 % 126), static_cast<char>(0x30 + linear % 10)};
  };
  for (uint32_t i = 0; i < 39420; ++i) codes.push_back(four(i));
  for (uint32_t cp : {0x10000u, 0x1F600u, 0x20000u, 0x2A6D6u, 0x10FFFFu}) codes.push_back(four(189000 + cp - 0x10000));
  {
    std::ofstream in(dir / "in", std::ios::binary);
    for (auto& c : codes) in << c << '\n';
  }
  auto cmd = "iconv -c -f GB18030 -t UTF-8 " + (dir / "in").string() + " > " + (dir / "out").string() + " 2>/dev/null";
  (void)std::system(cmd.c_str());
  std::ifstream out(dir / "out", std::ios::binary);
  std::string line;
  size_t i = 0, chars = 0, twoByte = 0;
  while (std::getline(out, line)) {
    ASSERT_LT(i, codes.size());
    const auto& code = codes[i++];
    auto mine = GbkToUtf8(code);
    if (line.empty()) {
      EXPECT_FALSE(mine) << i;  // a code iconv does not read is refused here too
      continue;
    }
    ++chars;
    ASSERT_TRUE(mine) << i;
    EXPECT_EQ(*mine, line) << i;
    auto back = UTF8ToGB2312(line);
    ASSERT_TRUE(back) << i;
    if (*back == code) continue;
    // U+30FB and U+2015 keep GB2312's two-byte codes, which read back as the same character
    ++twoByte;
    EXPECT_EQ(back->size(), 2u) << i;
    EXPECT_EQ(GbkToUtf8(*back).value_or(""), line) << i;
  }
  EXPECT_EQ(i, codes.size());
  EXPECT_GT(chars, 39000u);
  EXPECT_LE(twoByte, 2u);
  std::filesystem::remove_all(dir);

  // U+1F600 in a body: four bytes; GBK has no code for it; a cut or out-of-range code is refused
  EXPECT_EQ(*UTF8ToGB2312("\xf0\x9f\x98\x80 \xe6\x91\x84"), "\x94\x39\xfc\x36 \xc9\xe3");
  EXPECT_EQ(*GbkToUtf8("\x94\x39\xfc\x36"), "\xf0\x9f\x98\x80");
  EXPECT_FALSE(Utf8ToGbk("\xf0\x9f\x98\x80"));
  EXPECT_FALSE(GbkToUtf8("\x81\x30\x81"));      // cut
  EXPECT_FALSE(GbkToUtf8("\x81\x30\x20\x30"));  // third byte not a lead
  EXPECT_FALSE(GbkToUtf8("\x84\x31\xa5\x30"));  // past the BMP table, before the supplementary planes
  EXPECT_FALSE(GbkToUtf8("\xe3\x32\x9a\x36"));  // past U+10FFFF
}

// Substituting: one U+FFFD per sequence that is no character, its length as far as it has a
// code's shape; what follows is read as usual.
TEST(Gbk, SubstitutedDecoding) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"\xc9\xe3" "a", "摄a"},
      {"\x80" "a", "\ufffd" "a"},
      {"\xff\xc9\xe3", "\ufffd摄"},
      {"\xc9", "\ufffd"},                            // cut at the end
      {"\xc9\x7f" "a", "\ufffd\x7f" "a"},            // 0x7F is no trail byte: it is read itself
      {"\xc9 a", "\ufffd a"},
      {"\xd7\xfa" "a", "\ufffd" "a"},                // a code's shape, no character
      {"\x81\x30\x81", "\ufffd" "0\ufffd"},          // cut four-byte code
      {"\x84\x31\xa5\x30" "a", "\ufffd" "a"},        // four-byte shape, no character
      {"\x94\x39\xfc\x36", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GbkToUtf8Substituted(c.in), c.want) << c.in;
    EXPECT_EQ(GbkToUtf8(c.in).has_value(), c.want.find("\ufffd") == std::string::npos) << c.in;
  }
}

}  // namespace
}  // namespace utils
