// Decoders of the program-stream elements. Every length read from the data is checked against
// the bytes present (and against the element it sits in) before it is used.
#include "vidadedav/pkg/mpegps/ps_packet.h"

namespace mpegps {

namespace {

// A 33-bit time from its 3 + 15 + 15 bit parts with markers between them (the caller has
// already skipped the 4-bit prefix).
uint64_t ReadTime33(BitStream& bs) {
  // The parts land on bits 30 to 32, 15 to 29 and 0 to 14. The marker after the last part is left
  // for the caller to skip.
  uint64_t hi = bs.GetBits(3);
  bs.SkipBits(1);
  uint64_t mid = bs.GetBits(15);
  bs.SkipBits(1);
  uint64_t lo = bs.GetBits(15);
  return (hi << 30) | (mid << 15) | lo;
}

// Goes back to the element's first byte, so the same Decode can run again once more data is there.
// Fields already filled in keep their values. A parserError does not rewind.
Status NeedMoreAt(BitStream& bs, int start) {
  bs.SeekByte(start);
  return &needmoreError;
}

}  // namespace

Status PsPackHeader::Decode(BitStream& bs) {
  const int start = bs.ByteOffset();
  // Four bytes of start code plus the one byte whose top bits tell the two layouts apart: 01 for
  // MPEG-2, 0010 for MPEG-1.
  if (bs.RemainBytes() < 5) return &needmoreError;
  if (bs.GetBits(32) != 0x000001BA) return &errPackHeaderStart;
  if (bs.NextBits(2) == 0x1) {
    // The fixed part after the start code is 80 bits in MPEG-2, and 64 bits in the MPEG-1 branch
    // below. Checking it here lets the two decoders read and skip without further checks up to the
    // stuffing.
    if (bs.RemainBytes() < 10) return NeedMoreAt(bs, start);
    return decodeMpeg2(bs, start);
  }
  if (bs.NextBits(4) == 0x2) {
    if (bs.RemainBytes() < 8) return NeedMoreAt(bs, start);
    IsMpeg1 = true;
    return decodeMpeg1(bs);
  }
  return &parserError;
}

Status PsPackHeader::decodeMpeg2(BitStream& bs, int start) {
  bs.SkipBits(2);
  // GetBits returns 64 bits, so the shift by 30 keeps the top bit of the 33-bit base.
  SystemClockReferenceBase = bs.GetBits(3) << 30;
  bs.SkipBits(1);
  SystemClockReferenceBase |= bs.GetBits(15) << 15;
  bs.SkipBits(1);
  SystemClockReferenceBase |= bs.GetBits(15);
  bs.SkipBits(1);
  SystemClockReferenceExtension = bs.Uint16(9);
  bs.SkipBits(1);
  ProgramMuxRate = bs.Uint32(22);
  bs.SkipBits(2);
  bs.SkipBits(5);
  PackStuffingLength = bs.Uint8(3);
  // The 3-bit count allows up to 7 stuffing bytes. SkipBytes does not check its range, so the
  // count is compared with the data first.
  if (bs.RemainBytes() < PackStuffingLength) return NeedMoreAt(bs, start);
  bs.SkipBytes(PackStuffingLength);
  return nullptr;
}

Status PsPackHeader::decodeMpeg1(BitStream& bs) {
  bs.SkipBits(4);
  SystemClockReferenceBase = ReadTime33(bs);
  bs.SkipBits(1);
  bs.SkipBits(1);
  ProgramMuxRate = bs.Uint32(22);
  bs.SkipBits(1);
  // This layout has no extension field to read, so the value is fixed.
  SystemClockReferenceExtension = 1;
  return nullptr;
}

Status SystemHeader::Decode(BitStream& bs) {
  const int start = bs.ByteOffset();
  // Start code 4, length 2 and the fixed fields 6.
  if (bs.RemainBytes() < 12) return &needmoreError;
  if (bs.GetBits(32) != 0x000001BB) return &errSystemHeaderStart;
  HeaderLength = bs.Uint16(16);
  if (bs.RemainBytes() < HeaderLength) return NeedMoreAt(bs, start);
  // The length covers 6 fixed bytes and 3 per stream, so 12 means two streams. A remainder would
  // make the loop below step past zero.
  if (HeaderLength < 6 || (HeaderLength - 6) % 3 != 0) return &parserError;
  bs.SkipBits(1);
  RateBound = bs.Uint32(22);
  bs.SkipBits(1);
  AudioBound = bs.Uint8(6);
  FixedFlag = bs.Uint8(1);
  CspsFlag = bs.Uint8(1);
  SystemAudioLockFlag = bs.Uint8(1);
  SystemVideoLockFlag = bs.Uint8(1);
  bs.SkipBits(1);
  VideoBound = bs.Uint8(5);
  PacketRateRestrictionFlag = bs.Uint8(1);
  bs.SkipBits(7);
  Streams.clear();
  int n = HeaderLength - 6;
  // A stream id starts with a 1 bit, so a 0 bit ends the list early and the leftover n makes the
  // header malformed. Testing n first matters: with nothing left, the peek could run off the data
  // and throw.
  while (n != 0 && bs.NextBits(1) == 1) {
    ElementaryStream es;
    es.StreamId = bs.Uint8(8);
    bs.SkipBits(2);
    es.PStdBufferBoundScale = bs.Uint8(1);
    es.PStdBufferSizeBound = bs.Uint16(13);
    Streams.push_back(es);
    n -= 3;
  }
  return n == 0 ? nullptr : &parserError;
}

Status ProgramStreamMap::Decode(BitStream& bs) {
  const int start = bs.ByteOffset();
  // The smallest map: 4 bytes of start code and id, 2 of length, then 10 of flags, inner lengths
  // and CRC.
  if (bs.RemainBytes() < 16) return &needmoreError;
  if (bs.GetBits(24) != 0x000001) return &errPsmStart;
  MapStreamId = bs.Uint8(8);
  if (MapStreamId != 0xBC) return &errPsmStreamId;
  ProgramStreamMapLength = bs.Uint16(16);
  if (bs.RemainBytes() < ProgramStreamMapLength) return NeedMoreAt(bs, start);
  CurrentNextIndicator = bs.Uint8(1);
  bs.SkipBits(2);
  ProgramStreamMapVersion = bs.Uint8(5);
  bs.SkipBits(8);
  ProgramStreamInfoLength = bs.Uint16(16);
  // The descriptors, the map and the CRC must fit inside the map's own length.
  if (int{ProgramStreamInfoLength} + 10 > int{ProgramStreamMapLength}) return &parserError;
  if (bs.RemainBytes() < ProgramStreamInfoLength + 2) return NeedMoreAt(bs, start);
  bs.SkipBytes(ProgramStreamInfoLength);
  bs.SkipBits(16);  // the declared map length; the one implied by the lengths above counts
  // The 10 is two flag bytes, two 2-byte lengths and the 4-byte CRC. A map length of 18 without
  // descriptors leaves 8 bytes, room for two bare entries. The check above keeps this from going
  // below zero.
  ElementaryStreamMapLength = static_cast<uint16_t>(ProgramStreamMapLength - ProgramStreamInfoLength - 10);
  if (bs.RemainBytes() < ElementaryStreamMapLength + 4) return NeedMoreAt(bs, start);
  StreamMap.clear();
  int total = 0;
  while (total < ElementaryStreamMapLength) {
    // An entry has 4 fixed bytes, so a shorter tail is malformed and must not be read on into the
    // CRC.
    if (total + 4 > ElementaryStreamMapLength) return &parserError;
    ElementaryStreamElem e;
    e.StreamType = bs.Uint8(8);
    e.ElementaryStreamId = bs.Uint8(8);
    e.ElementaryStreamInfoLength = bs.Uint16(16);
    // Keeps the entry's descriptors inside the map; the skip that follows would otherwise carry
    // the reader past it unnoticed.
    if (total + 4 + e.ElementaryStreamInfoLength > ElementaryStreamMapLength) return &parserError;
    bs.SkipBytes(e.ElementaryStreamInfoLength);
    StreamMap.push_back(e);
    total += e.ElementaryStreamInfoLength + 4;
  }
  bs.SkipBytes(4);  // CRC_32, not verified
  return nullptr;
}

// Keeps just the length and steps over the body.
Status ProgramStreamDirectory::Decode(BitStream& bs) {
  const int start = bs.ByteOffset();
  if (bs.RemainBytes() < 6) return &needmoreError;
  if (bs.GetBits(32) != 0x000001FF) return &errPsdStart;
  PesPacketLength = bs.Uint16(16);
  if (bs.RemainBytes() < PesPacketLength) return NeedMoreAt(bs, start);
  bs.SkipBytes(PesPacketLength);
  return nullptr;
}

Status CommonPesPacket::Decode(BitStream& bs) {
  const int start = bs.ByteOffset();
  if (bs.RemainBytes() < 6) return &needmoreError;
  // The prefix is skipped without being compared, so the reader must already stand on a start
  // code.
  bs.SkipBytes(3);
  StreamId = bs.Uint8(8);
  PesPacketLength = bs.Uint16(16);
  if (bs.RemainBytes() < PesPacketLength) return NeedMoreAt(bs, start);
  bs.SkipBytes(PesPacketLength);
  return nullptr;
}

Status PesPacket::Decode(BitStream& bs) {
  const int start = bs.ByteOffset();
  // Six bytes up to the length field, then two flag bytes and the header length.
  if (bs.RemainBytes() < 9) return &needmoreError;
  bs.SkipBytes(3);
  StreamId = bs.Uint8(8);
  PesPacketLength = bs.Uint16(16);
  bs.SkipBits(2);
  PesScramblingControl = bs.Uint8(2);
  PesPriority = bs.Uint8(1);
  DataAlignmentIndicator = bs.Uint8(1);
  Copyright = bs.Uint8(1);
  OriginalOrCopy = bs.Uint8(1);
  PtsDtsFlags = bs.Uint8(2);
  EscrFlag = bs.Uint8(1);
  EsRateFlag = bs.Uint8(1);
  DsmTrickModeFlag = bs.Uint8(1);
  AdditionalCopyInfoFlag = bs.Uint8(1);
  PesCrcFlag = bs.Uint8(1);
  PesExtensionFlag = bs.Uint8(1);
  PesHeaderDataLength = bs.Uint8(8);
  if (bs.RemainBytes() < PesHeaderDataLength) return NeedMoreAt(bs, start);
  // The header must hold the fields its flags announce, and the packet its own header.
  int need = ((PtsDtsFlags & 0x2) ? 5 : 0) + (PtsDtsFlags == 3 ? 5 : 0) + (EscrFlag ? 6 : 0) + (EsRateFlag ? 3 : 0) +
             (DsmTrickModeFlag ? 1 : 0) + (AdditionalCopyInfoFlag ? 1 : 0) + (PesCrcFlag ? 2 : 0);
  // PTS, DTS and ESCR together need 5 + 5 + 6 = 16 bytes, so a header length of 10 is refused
  // here. This bounds the optional reads below. The extension is not counted because its bytes are
  // skipped, not read.
  if (need > PesHeaderDataLength) return &parserError;
  // The packet length includes the 3 bytes just read and the optional header. Zero is exempt
  // because it declares no length.
  if (PesPacketLength != 0 && PesPacketLength < PesHeaderDataLength + 3) return &parserError;
  const int fields = bs.ByteOffset();
  // This bit is set in both 2 (PTS alone) and 3 (PTS and DTS).
  if (PtsDtsFlags & 0x2) {
    bs.SkipBits(4);
    Pts = ReadTime33(bs);
    bs.SkipBits(1);
  }
  if (PtsDtsFlags == 3) {
    bs.SkipBits(4);
    Dts = ReadTime33(bs);
    bs.SkipBits(1);
  } else {
    // Without a DTS the two times are equal. When the header has no PTS either, Pts still holds
    // what the object had before, and that is what gets copied.
    Dts = Pts;
  }
  if (EscrFlag) {
    bs.SkipBits(2);
    EscrBase = ReadTime33(bs);
    bs.SkipBits(1);
    EscrExtension = bs.Uint16(9);
    bs.SkipBits(1);
  }
  if (EsRateFlag) {
    bs.SkipBits(1);
    EsRate = bs.Uint32(22);
    bs.SkipBits(1);
  }
  if (DsmTrickModeFlag) {
    TrickModeControl = bs.Uint8(3);
    TrickValue = bs.Uint8(5);
  }
  if (AdditionalCopyInfoFlag) {
    bs.SkipBits(1);
    AdditionalCopyInfo = bs.Uint8(7);
  }
  if (PesCrcFlag) PreviousPesPacketCrc = bs.Uint16(16);
  // Jumps by the declared header length, which passes over extension and stuffing bytes that were
  // not read.
  bs.SeekByte(fields + PesHeaderDataLength);
  // A packet length of 100 with a 10-byte header leaves 87. For a length of 0 the cast wraps, so a
  // 5-byte header gives 65528, and that many bytes must be present before the payload is taken.
  const int payloadLen = static_cast<uint16_t>(PesPacketLength - PesHeaderDataLength - 3);
  const int remain = bs.RemainBytes();
  if (remain < payloadLen) return NeedMoreAt(bs, start);
  std::span<const uint8_t> rest = bs.RemainData();
  // Bytes beyond a declared length belong to the next element and stay unread; with length 0 the
  // payload is all that remains.
  if (PesPacketLength != 0 && remain > payloadLen) {
    PesPayload = rest.first(static_cast<size_t>(payloadLen));
  } else {
    PesPayload = rest;
  }
  bs.SkipBytes(PesPayload.size());
  return nullptr;
}

Status PesPacket::DecodeMpeg1(BitStream& bs) {
  const int start = bs.ByteOffset();
  if (bs.RemainBytes() < 6) return &needmoreError;
  bs.SkipBytes(3);
  StreamId = bs.Uint8(8);
  PesPacketLength = bs.Uint16(16);
  // An MPEG-1 packet always has a header byte, so a zero length can only be malformed.
  if (PesPacketLength == 0) return &parserError;
  if (bs.RemainBytes() < PesPacketLength) return NeedMoreAt(bs, start);
  // Header sizes are measured from here, the first byte that the packet length counts.
  const int pos = bs.ByteOffset();
  // The header may not run past the packet.
  auto shortOf = [&](int n) { return bs.ByteOffset() - pos + n > PesPacketLength; };
  // The whole packet is already present, so a header that overruns it cannot be mended by more
  // data; hence parserError and not needmoreError.
  auto shortResult = [&]() -> Status { return &parserError; };
  int stuffing = 0;
  while (true) {
    if (shortOf(1)) return shortResult();
    if (bs.NextBits(8) != 0xFF) break;
    // Up to 16 stuffing bytes of 0xFF are accepted; the 17th fails.
    if (++stuffing > 16) return &parserError;
    bs.SkipBytes(1);
  }
  // The bits 01 open an optional 2-byte buffer-size field, which is stepped over. One byte must
  // still follow it for the prefix peek below.
  if (bs.NextBits(2) == 0x1) {
    if (shortOf(2)) return shortResult();
    bs.SkipBytes(2);
    if (shortOf(1)) return shortResult();
  }
  const uint64_t prefix = bs.NextBits(4);
  if (prefix == 0x2) {
    if (shortOf(5)) return shortResult();
    bs.SkipBits(4);
    Pts = ReadTime33(bs);
    bs.SkipBits(1);
    Dts = Pts;
    // Uses the same codes as the MPEG-2 header field: 2 for PTS alone, 3 for both, 0 for none.
    PtsDtsFlags = 2;
  } else if (prefix == 0x3) {
    if (shortOf(10)) return shortResult();
    bs.SkipBits(4);
    Pts = ReadTime33(bs);
    bs.SkipBits(1);
    bs.SkipBits(4);
    Dts = ReadTime33(bs);
    bs.SkipBits(1);
    PtsDtsFlags = 3;
  } else {
    // With no times, the header has to end in the single byte 0x0F; Pts and Dts are then left as
    // they were.
    if (bs.NextBits(8) != 0x0F) return &parserError;
    bs.SkipBytes(1);
    PtsDtsFlags = 0;
  }
  // The header bytes used so far: a packet length of 20 with just a 5-byte PTS gives h = 5 and a
  // payload of 15.
  const int h = bs.ByteOffset() - pos;
  if (PesPacketLength < h) return &parserError;
  std::span<const uint8_t> rest = bs.RemainData();
  if (static_cast<size_t>(PesPacketLength - h) < rest.size()) {
    PesPayload = rest.first(static_cast<size_t>(PesPacketLength - h));
  } else {
    PesPayload = rest;
  }
  bs.SkipBytes(PesPayload.size());
  return nullptr;
}

}  // namespace mpegps
