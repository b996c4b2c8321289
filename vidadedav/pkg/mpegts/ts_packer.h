// MPEG-2 transport stream writing: the PAT and PMT of the single program the server describes,
// and the packetisation of one PES into 188-byte TS packets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "vidadedav/pkg/base/whole_file.h"

namespace vorniklog {
class Logger;
}

namespace mpegts {

inline constexpr size_t kTsPacketSize = 188;
inline constexpr uint8_t kSyncByte = 0x47;
inline constexpr uint16_t kPidPat = 0x0000;
inline constexpr uint16_t kPidPmt = 0x1001;
inline constexpr uint16_t kPidVideo = 0x100;
inline constexpr uint16_t kPidAudio = 0x101;
inline constexpr uint8_t kStreamIdVideo = 0xE0;
inline constexpr uint8_t kStreamIdAudio = 0xC0;

inline constexpr uint8_t kStreamTypeH264 = 0x1B;
inline constexpr uint8_t kStreamTypeH265 = 0x24;
inline constexpr uint8_t kStreamTypeAac = 0x0F;
inline constexpr uint8_t kStreamTypeOpus = 0x06;
inline constexpr uint8_t kStreamTypeEac3 = 0x87;

struct DescriptorRegistration {
  std::vector<uint8_t> AdditionalIdentificationInfo;
  uint32_t FormatIdentifier = 0;
};

struct DescriptorExtension {
  // Supplementary-audio fields are carried but never written.
  struct {
    uint8_t EditorialClassification = 0;
    bool HasLanguageCode = false;
    std::string LanguageCode;
    uint8_t MixType = 0;
    std::vector<uint8_t> PrivateData;
  } SupplementaryAudio;
  uint8_t Tag = 0;
  std::vector<uint8_t> Unknown;
};

struct Descriptor {
  uint8_t Length = 0;  // informational: the written length comes from the body
  uint8_t Tag = 0;
  DescriptorRegistration Registration;
  DescriptorExtension Extension;
};

struct PatProgramElement {
  uint16_t pn = 0;
  uint16_t pmpid = 0;
};

struct PmtProgramElement {
  uint8_t StreamType = 0;
  uint16_t Pid = 0;
  uint16_t Length = 0;  // carried only: ES_info_length is computed
  std::vector<Descriptor> Descriptors;
};

// One PSI section (PAT when tableId is 0, PMT when it is 2).
struct PsiSection {
  uint8_t pointerField = 0;
  uint8_t tableId = 0;
  uint8_t sectionSyntaxIndicator = 1;
  uint16_t tableIdExtension = 0;
  uint8_t versionNumber = 0;
  uint8_t currentNextIndicator = 1;
  uint8_t sectionNumber = 0;
  uint8_t lastSectionNumber = 0;
  std::vector<PatProgramElement> pat;
  uint16_t pcrPid = 0;
  std::vector<PmtProgramElement> pmt;

  // The section bytes (pointer_field through CRC_32); their count is section_length + 4.
  std::vector<uint8_t> Pack() const;
};

// 188 bytes: the PAT (always the same).
std::vector<uint8_t> PackPat();
// 188 bytes: the PMT for these RTMP codec ids (-1 for no such track).
std::vector<uint8_t> PackPmt(int videoCodecId, int audioCodecId);
// The TS stream_type of an RTMP codec id, or 0 when the id has none. G.711 has none: no stream
// type names it in a form that ffmpeg, hls.js or mpegts.js decode.
uint8_t VideoStreamType(int rtmpCodecId);
uint8_t AudioStreamType(int rtmpCodecId);

// Rewrites the continuity counter of each 188-byte packet, one counter per PID, so that packets
// written again (PAT and PMT at the head of every segment) continue their PID's sequence.
class ContinuityStamper {
 public:
  void Stamp(std::span<uint8_t> packets);

 private:
  std::vector<std::pair<uint16_t, uint8_t>> next_;  // PID, counter of its next packet
};

// One PES to packetise.
struct Frame {
  uint64_t Pts = 0;  // 90 kHz, written modulo 2^33
  uint32_t Cts = 0;  // informational (ms)
  uint64_t Dts = 0;
  uint8_t Cc = 0;  // continuity counter: the last value used
  uint16_t Pid = 0;
  uint8_t Sid = 0;
  bool Key = false;
  std::span<const uint8_t> Raw;
  vorniklog::Logger* log = nullptr;  // the package's default logger when unset

  // Whole 188-byte packets, newly allocated; updates Cc.
  std::vector<uint8_t> Pack();
  std::string DebugString() const;
  void WithLog(vorniklog::Logger* l) { log = l; }
};

// The PCR (27 MHz) written with a key frame: DTS, or PTS less 210 ticks when DTS is 0; never
// below zero.
uint64_t FramePcr(uint64_t pts, uint64_t dts);

// Single-file TS sink.
class FileWriter {
 public:
  FileWriter() = default;
  ~FileWriter() = default;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Errors are texts: the file system's, or "vaz: file not exist" without an open file.
  std::string Create(const std::string& fileName);
  std::string Write(std::span<const uint8_t> b);
  std::string Dispose();
  std::string Name() const { return file_.IsOpen() ? file_.Name() : std::string(); }

  static constexpr const char* kErrFileNotExist = "vaz: file not exist";

 private:
  // A frame's packets refused part way are cut off again: the file keeps whole packets only.
  base::WholeUnitFile file_;
};

}  // namespace mpegts
