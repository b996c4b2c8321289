// Table tool (gen_gbk_table.sh runs it): writes the GBK double-byte table (lead 0x81..0xFE,
// trail 0x40..0xFE) as C++ from this machine's iconv, GB2312's own mapping where GB2312 has the
// code, and the GBK characters of those codes as encoder aliases where the two differ; then the
// runs of GB18030's four-byte codes for the Basic Multilingual Plane (81308130..8431A439).
// Usage: gbk_table_gen OUT.inc
#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

static uint32_t DecodeBytes(iconv_t cd, const char* in0, size_t n) {
  char in[4];
  std::memcpy(in, in0, n);
  char outb[8];
  char* ip = in;
  char* op = outb;
  size_t il = n, ol = sizeof outb;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  uint32_t cp = 0;
  if (iconv(cd, &ip, &il, &op, &ol) != (size_t)-1 && il == 0 && ol == 4) std::memcpy(&cp, outb, 4);
  return cp > 0xFFFF ? 0 : cp;
}

static uint32_t Decode(iconv_t cd, int lead, int trail) {
  char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
  return DecodeBytes(cd, in, 2);
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  iconv_t gbk = iconv_open("UTF-32LE", "GBK");
  iconv_t gb2312 = iconv_open("UTF-32LE", "GB2312");
  if (gbk == (iconv_t)-1 || gb2312 == (iconv_t)-1) {
    std::perror("iconv_open");
    return 1;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) return 1;
  std::fprintf(out, "// Made by gen_gbk_table.sh from iconv GB2312 and GBK; do not edit.\n");
  std::fprintf(out, "static const uint16_t kGbkTable[126 * 191] = {\n");
  std::string aliases;
  int n = 0;
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      uint32_t cp = trail == 0x7F ? 0 : Decode(gbk, lead, trail);
      if (lead >= 0xA1 && lead <= 0xF7 && trail >= 0xA1) {
        if (uint32_t g = Decode(gb2312, lead, trail); g && g != cp) {
          if (cp) aliases += std::to_string(cp) + "," + std::to_string((lead << 8) | trail) + ",\n";
          cp = g;
        }
      }
      std::fprintf(out, "%u,%s", cp, (++n % 16) ? "" : "\n");
    }
  }
  std::fprintf(out, "};\n// GBK's character for a code where GB2312 names another: code point, code.\n");
  std::fprintf(out, "static const uint16_t kGbkAliases[] = {\n%s0, 0};\n", aliases.c_str());
  iconv_t gb18030 = iconv_open("UTF-32LE", "GB18030");
  if (gb18030 == (iconv_t)-1) {
    std::perror("iconv_open");
    return 1;
  }
  // Four-byte codes by their linear index (b1-0x81)*12600 + (b2-0x30)*1260 + (b3-0x81)*10 +
  // (b4-0x30): runs of consecutive indexes with consecutive code points.
  std::fprintf(out, "// GB18030 four-byte runs in the BMP: first linear index, first code point, length.\n");
  std::fprintf(out, "static const uint32_t kGb18030Runs[][3] = {\n");
  uint32_t runStart = 0, runCp = 0, runLen = 0;
  for (uint32_t idx = 0; idx < 39420; ++idx) {
    char b[4] = {static_cast<char>(0x81 + idx / 12600), static_cast<char>(0x30 + idx / 1260 % 10),
                 static_cast<char>(0x81 + idx / 10 % 126), static_cast<char>(0x30 + idx % 10)};
    uint32_t cp = DecodeBytes(gb18030, b, 4);
    if (runLen && cp && cp == runCp + runLen && idx == runStart + runLen) {
      ++runLen;
      continue;
    }
    if (runLen) std::fprintf(out, "{%u,%u,%u},\n", runStart, runCp, runLen);
    runLen = 0;
    if (cp) {
      runStart = idx;
      runCp = cp;
      runLen = 1;
    }
  }
  if (runLen) std::fprintf(out, "{%u,%u,%u},\n", runStart, runCp, runLen);
  std::fprintf(out, "};\n");
  iconv_close(gb18030);
  iconv_close(gbk);
  iconv_close(gb2312);
  return std::fclose(out) == 0 ? 0 : 1;
}
