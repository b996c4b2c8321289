// Receiver reports made by RrProducer, read back by tshark: the reporter and source SSRCs, the
// cumulative loss, the fraction lost and the extended highest sequence number as Wireshark's
// RTCP dissector sees them. The reports go into a capture file written here (loopback UDP).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vidadedav/pkg/rtprtcp/rtcp.h"

namespace {

namespace fs = std::filesystem;
// Both the destination port of every frame and tshark's decode rule take this value, so the two
// cannot drift apart.
constexpr uint16_t kRtcpPort = 40001;

// Big-endian, for the Ethernet, IP and UDP fields; the pcap headers use put32le instead.
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void put32le(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// A classic pcap file with one Ethernet/IPv4/UDP frame per payload, 127.0.0.1 -> 127.0.0.1.
std::vector<uint8_t> pcap(const std::vector<std::vector<uint8_t>>& payloads) {
  std::vector<uint8_t> f;
  // Readers detect the file's byte order from this magic, so the other pcap header fields must be
  // little-endian as well.
  put32le(f, 0xA1B2C3D4);
  f.insert(f.end(), {2, 0, 4, 0});  // version 2.4
  put32le(f, 0);
  put32le(f, 0);
  put32le(f, 65535);
  put32le(f, 1);  // Ethernet
  uint32_t sec = 1700000000;
  for (const auto& p : payloads) {
    std::vector<uint8_t> fr(12, 0);  // destination and source MAC
    put16(fr, 0x0800);
    // IPv4 header, UDP header and payload, without the 14 Ethernet bytes: a 32-byte payload gives
    // 60.
    const uint16_t ipLen = static_cast<uint16_t>(20 + 8 + p.size());
    fr.insert(fr.end(), {0x45, 0});
    put16(fr, ipLen);
    fr.insert(fr.end(), {0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1});
    // Covers bytes 14 to 33, the IP header behind the Ethernet one, while its checksum field (24
    // and 25) is still zero. Carries are folded back in before inverting: with a 32-byte payload
    // the sum 0x1C34F folds to 0xC350 and is stored as 0x3CAF.
    uint32_t sum = 0;  // IPv4 header checksum
    for (size_t i = 14; i < 34; i += 2) sum += uint32_t(fr[i]) << 8 | fr[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    fr[24] = uint8_t(~sum >> 8);
    fr[25] = uint8_t(~sum);
    put16(fr, 40000);
    put16(fr, kRtcpPort);
    put16(fr, static_cast<uint16_t>(8 + p.size()));
    put16(fr, 0);  // no UDP checksum
    fr.insert(fr.end(), p.begin(), p.end());
    put32le(f, sec++);
    put32le(f, 0);
    // Captured length, then original length; they are equal because no frame is cut short.
    put32le(f, static_cast<uint32_t>(fr.size()));
    put32le(f, static_cast<uint32_t>(fr.size()));
    f.insert(f.end(), fr.begin(), fr.end());
  }
  return f;
}

// Returns the command's standard output. A failed popen gives an empty string, just like a command
// that prints nothing, and the exit status is dropped.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

struct Case {
  const char* name;
  std::vector<uint16_t> seqs;
  uint32_t mediaSsrc;
  const char* want;  // reporter, source, cumulative lost, fraction, wraps, highest sequence
};

// Both ends are included. The 32-bit counter lets a range cross the wrap: 65534 to 65537 yields
// 65534, 65535, 0, 1. Entries in skip are the wrapped values.
std::vector<uint16_t> range(uint32_t from, uint32_t to, std::vector<uint16_t> skip = {}) {
  std::vector<uint16_t> v;
  for (uint32_t s = from; s <= to; ++s)
    if (std::find(skip.begin(), skip.end(), uint16_t(s)) == skip.end()) v.push_back(uint16_t(s));
  return v;
}

TEST(RtcpReceiverReport, TsharkReadsSsrcsAndLoss) {
  if (run("command -v tshark").empty()) GTEST_SKIP() << "tshark missing";
  std::vector<uint16_t> dup = range(100, 109);
  dup.push_back(105);
  // The fraction is in 1/256 units, rounded down: 1 lost of 10 gives 25, 5 of 16 gives 80.
  // Sequence 65545 wraps to one cycle and 9.
  const Case cases[] = {
      {"clean", range(100, 109), 0x0BADCAFE, "0x1234abcd\t0x0badcafe\t0\t0\t0\t109"},
      {"one lost", range(100, 109, {105}), 0x0BADCAFE, "0x1234abcd\t0x0badcafe\t1\t25\t0\t109"},
      {"wrap", range(65534, 65537), 0x00000001, "0x1234abcd\t0x00000001\t0\t0\t1\t1"},
      {"five lost across the wrap", range(65530, 65545, {65533, 65534, 65535, 0, 1}), 0xFFFFFFFF,
       "0x1234abcd\t0xffffffff\t5\t80\t1\t9"},
      {"duplicate", dup, 0x0BADCAFE, "0x1234abcd\t0x0badcafe\t0\t0\t0\t109"},
  };
  std::vector<std::vector<uint8_t>> reports;
  for (const auto& c : cases) {
    // A fresh producer per case keeps loss counts from carrying over.
    rtprtcp::RrProducer p(90000);
    p.SetSsrc(0x1234ABCD, c.mediaSsrc);
    for (auto s : c.seqs) p.FeedRtpPacket(s);
    auto rr = p.Produce(0x00050000);
    ASSERT_TRUE(rr) << c.name;
    reports.push_back(*rr);
  }
  const fs::path file = fs::temp_directory_path() / ("rr_" + std::to_string(getpid()) + ".pcap");
  {
    auto b = pcap(reports);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // tshark opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  // The order of the -e options must match the tab-separated columns in Case::want.
  auto out = run("tshark -n -r " + file.string() + " -d udp.port==" + std::to_string(kRtcpPort) +
                 ",rtcp -T fields -e rtcp.senderssrc -e rtcp.ssrc.identifier -e rtcp.ssrc.cum_nr "
                 "-e rtcp.ssrc.fraction -e rtcp.ssrc.high_cycles -e rtcp.ssrc.high_seq 2>/dev/null");
  fs::remove(file);
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(out.substr(at, nl - at));
  // One line per report; stopping on a mismatch keeps the index into cases below in range.
  ASSERT_EQ(lines.size(), std::size(cases)) << out;
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].want) << cases[i].name;
}

}  // namespace
