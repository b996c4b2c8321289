#include "lib/pkg/xcrypto/aes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace xcrypto {
namespace {

std::vector<std::uint8_t> Hex(const std::string& h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// NIST SP 800-38A, F.3.14 CFB128-AES128.Decrypt.
TEST(AesDecryptCFB, NistCfb128Vectors) {
  auto key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  auto in = Hex("000102030405060708090a0b0c0d0e0f"                                   // IV
                "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"   // blocks 1-2
                "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6");  // blocks 3-4
  auto want = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                  "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  auto got = AesDecryptCFB(in, key);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->end()), want);
  // Deciphered in place, from the 17th byte on.
  EXPECT_EQ(std::vector<std::uint8_t>(in.begin() + 16, in.end()), want);
  EXPECT_EQ(got->data(), in.data() + 16);
}

TEST(AesDecryptCFB, Errors) {
  std::vector<std::uint8_t> short_in(15), iv_only(16), key16(16), key20(20);
  EXPECT_EQ(AesDecryptCFB(short_in, key16).error(), "ciphertext too short");
  auto empty = AesDecryptCFB(iv_only, key16);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(AesDecryptCFB(iv_only, key20));
}

// Text enciphered by the openssl tool with the IV written in front.
TEST(AesDecryptCFB, OpensslEncRoundTrip) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("aes-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string plain = "服务密钥 sk-0123456789abcdef, an odd length text.";
  const std::string key_hex = "000102030405060708090a0b0c0d0e0f", iv_hex = "f0e0d0c0b0a090807060504030201000";
  std::ofstream(dir / "plain") << plain;
  std::string cmd = "openssl enc -aes-128-cfb -K " + key_hex + " -iv " + iv_hex + " -in " + (dir / "plain").string() +
                    " -out " + (dir / "cipher").string() + " 2>&1";
  int rc = std::system(cmd.c_str());
  if (rc != 0) {
    fs::remove_all(dir);
    GTEST_SKIP() << "openssl tool not usable";
  }
  std::ifstream f(dir / "cipher", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string c = ss.str();
  fs::remove_all(dir);
  auto in = Hex(iv_hex);
  in.insert(in.end(), c.begin(), c.end());
  auto got = AesDecryptCFB(in, Hex(key_hex));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), plain);
}

}  // namespace
}  // namespace xcrypto
