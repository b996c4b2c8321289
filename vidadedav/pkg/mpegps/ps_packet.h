// Records of the program-stream elements (pack header, system header, stream map, directory,
// PES) with their decoders, encoders and text dumps.
//
// Every decoder starts at the element's start code and ends in one of three ways: success
// (reader after the element), &needmoreError (reader back at the start code, so the element can
// be decoded again once more bytes are there) or &parserError (malformed element).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "vidadedav/pkg/mpegps/bit_stream.h"
#include "vidadedav/pkg/mpegps/bit_stream_writer.h"
#include "vidadedav/pkg/mpegps/ps_error.h"

namespace mpegps {

// A record that can dump itself as text (the demuxer hands records to OnPacket as this).
class Display {
 public:
  virtual void PrettyPrint(std::FILE* f) const = 0;

 protected:
  ~Display() = default;
};

struct PsPackHeader final : Display {
  bool IsMpeg1 = false;
  uint64_t SystemClockReferenceBase = 0;
  uint16_t SystemClockReferenceExtension = 0;
  uint32_t ProgramMuxRate = 0;
  uint8_t PackStuffingLength = 0;

  Status Decode(BitStream& bs);
  void Encode(BitStreamWriter& bsw) const;
  void PrettyPrint(std::FILE* f) const override;

 private:
  Status decodeMpeg2(BitStream& bs, int start);
  Status decodeMpeg1(BitStream& bs);
};

struct ElementaryStream {
  uint8_t StreamId = 0;
  uint8_t PStdBufferBoundScale = 0;
  uint16_t PStdBufferSizeBound = 0;
};

struct SystemHeader final : Display {
  uint16_t HeaderLength = 0;
  uint32_t RateBound = 0;
  uint8_t AudioBound = 0;
  uint8_t FixedFlag = 0;
  uint8_t CspsFlag = 0;
  uint8_t SystemAudioLockFlag = 0;
  uint8_t SystemVideoLockFlag = 0;
  uint8_t VideoBound = 0;
  uint8_t PacketRateRestrictionFlag = 0;
  std::vector<ElementaryStream> Streams;

  Status Decode(BitStream& bs);
  void Encode(BitStreamWriter& bsw) const;
  void PrettyPrint(std::FILE* f) const override;
};

struct ElementaryStreamElem {
  uint8_t StreamType = 0;
  uint8_t ElementaryStreamId = 0;
  uint16_t ElementaryStreamInfoLength = 0;
};

struct ProgramStreamMap final : Display {
  uint8_t MapStreamId = 0;
  uint16_t ProgramStreamMapLength = 0;
  uint8_t CurrentNextIndicator = 0;
  uint8_t ProgramStreamMapVersion = 0;
  uint16_t ProgramStreamInfoLength = 0;
  uint16_t ElementaryStreamMapLength = 0;
  std::vector<ElementaryStreamElem> StreamMap;

  Status Decode(BitStream& bs);
  // Sets ElementaryStreamMapLength from the entries, hence not const.
  void Encode(BitStreamWriter& bsw);
  void PrettyPrint(std::FILE* f) const override;
};

struct ProgramStreamDirectory {
  uint16_t PesPacketLength = 0;
  Status Decode(BitStream& bs);
};

struct CommonPesPacket {
  uint8_t StreamId = 0;
  uint16_t PesPacketLength = 0;
  Status Decode(BitStream& bs);
};

struct PesPacket final : Display {
  uint8_t StreamId = 0;
  uint16_t PesPacketLength = 0;
  uint8_t PesScramblingControl = 0;
  uint8_t PesPriority = 0;
  uint8_t DataAlignmentIndicator = 0;
  uint8_t Copyright = 0;
  uint8_t OriginalOrCopy = 0;
  uint8_t PtsDtsFlags = 0;
  uint8_t EscrFlag = 0;
  uint8_t EsRateFlag = 0;
  uint8_t DsmTrickModeFlag = 0;
  uint8_t AdditionalCopyInfoFlag = 0;
  uint8_t PesCrcFlag = 0;
  uint8_t PesExtensionFlag = 0;
  uint8_t PesHeaderDataLength = 0;
  uint64_t Pts = 0;
  uint64_t Dts = 0;
  uint64_t EscrBase = 0;
  uint16_t EscrExtension = 0;
  uint32_t EsRate = 0;
  uint8_t TrickModeControl = 0;
  uint8_t TrickValue = 0;
  uint8_t AdditionalCopyInfo = 0;
  uint16_t PreviousPesPacketCrc = 0;
  // A view into the decoded bytes, valid only as long as they are.
  std::span<const uint8_t> PesPayload;

  // Whether the last decoded packet carried its own PTS (Pts/Dts keep earlier values otherwise).
  bool HasPts() const { return (PtsDtsFlags & 0x2) != 0; }

  Status Decode(BitStream& bs);
  // The MPEG-1 form also sets PtsDtsFlags to what it found (2, 3, or 0 without time stamps).
  Status DecodeMpeg1(BitStream& bs);
  void Encode(BitStreamWriter& bsw) const;
  void PrettyPrint(std::FILE* f) const override;
};

// The records a demuxer reuses; each is absent until the first element of its kind arrives.
struct PsPacket {
  std::optional<PsPackHeader> Header;
  std::optional<SystemHeader> System;
  std::optional<ProgramStreamMap> Psm;
  std::optional<ProgramStreamDirectory> Psd;
  std::optional<CommonPesPacket> CommPes;
  std::optional<PesPacket> Pes;
};

}  // namespace mpegps
