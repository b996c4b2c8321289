/*
 * Converts between AudioSpecificConfig bytes, ADTS headers and the RTMP sequence header payload,
 * and frames access units as one ADTS stream. AscContext is the hub: an ADTS header is unpacked
 * into one and then packed as an ASC, which in turn gets the two-byte RTMP prefix. The
 * single-header path and Marshal both write through WriteAdts, so the bit layout lives in one
 * place and AdtsHeaderContext::Unpack has to mirror it. Nothing is kept between calls.
 */
#include "vidadedav/pkg/aac/aac.h"

#include <string>

#include "vidadedav/pkg/avc/errors.h"
#include "vidadedav/utils/vornikbits/bit_reader.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace aac {

const Error ErrSamplingFrequencyIndex = Error::New("vaz.aac: invalid sampling frequency index");

namespace {

// The position in this table is the sampling frequency index carried by both ASC and ADTS, so the
// order must not change. RateIndex searches it and GetSamplingFrequency indexes it.
constexpr int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// Matches exactly, with no rounding to a near rate: 44100 gives 4, while 44101 gives -1.
int RateIndex(int rate) {
  for (int i = 0; i < 13; ++i)
    if (kRates[i] == rate) return i;
  return -1;
}

// Needs 7 writable bytes at h. profile is the object type less one, and frameLength counts the
// header too. Values are masked to their field widths, so range checks are up to the callers.
void WriteAdts(uint8_t* h, int profile, int freqIndex, int channels, int frameLength) {
  h[0] = 0xFF;
  h[1] = 0xF1;
  // Channels take three bits split over two bytes: the top bit ends h[2] and the low two begin
  // h[3]. The 13 bits of frameLength are likewise spread over h[3], h[4] and h[5].
  h[2] = static_cast<uint8_t>(((profile & 3) << 6) | ((freqIndex & 0x0F) << 2) | ((channels >> 2) & 1));
  h[3] = static_cast<uint8_t>(((channels & 3) << 6) | ((frameLength >> 11) & 3));
  h[4] = static_cast<uint8_t>((frameLength >> 3) & 0xFF);
  h[5] = static_cast<uint8_t>(((frameLength & 7) << 5) | 0x1F);
  h[6] = 0xFC;
}

}  // namespace

Error AscContext::Unpack(std::span<const uint8_t> asc) {
  // Two bytes hold 16 bits, enough for the 5 + 4 + 4 read below. 0x12 0x10 splits into 00010, 0100
  // and 0010, that is 2, 4 and 2.
  if (asc.size() < 2) return vornikerrors::Wrap(avc::ErrShortBuffer);
  vornikbits::BitReader r(asc);
  AudioObjectType = r.ReadBits8(5).value;
  SamplingFrequencyIndex = r.ReadBits8(4).value;
  ChannelConfiguration = r.ReadBits8(4).value;
  return Error();
}

std::vector<uint8_t> AscContext::Pack() const {
  // For 2, 4, 2 this is 0x1000 | 0x0200 | 0x0010 = 0x1210, sent high byte first.
  uint16_t v = static_cast<uint16_t>(((AudioObjectType & 0x1F) << 11) | ((SamplingFrequencyIndex & 0x0F) << 7) |
                                     ((ChannelConfiguration & 0x0F) << 3));
  return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

std::expected<int, Error> AscContext::GetSamplingFrequency() const {
  if (SamplingFrequencyIndex < 13) return kRates[SamplingFrequencyIndex];
  vorniklog::Warnf("GetSamplingFrequency failed. err={}, ascCtx={{AudioObjectType:{} SamplingFrequencyIndex:{} "
                   "ChannelConfiguration:{}}}",
                   ErrSamplingFrequencyIndex.Text(), AudioObjectType, SamplingFrequencyIndex, ChannelConfiguration);
  return std::unexpected(ErrSamplingFrequencyIndex);
}

Error AscContext::PackToAdtsHeader(std::span<uint8_t> out, int auLength) const {
  // Checked before anything is written, so a short buffer stays untouched.
  if (out.size() < kAdtsHeaderLength) return vornikerrors::Wrap(avc::ErrShortBuffer);
  WriteAdts(out.data(), AudioObjectType - 1, SamplingFrequencyIndex, ChannelConfiguration & 7,
            (auLength + 7) & 0x1FFF);
  return Error();
}

std::vector<uint8_t> AscContext::PackAdtsHeader(int auLength) const {
  std::vector<uint8_t> out(kAdtsHeaderLength);
  // The result can be dropped because out has exactly the length the check asks for.
  PackToAdtsHeader(out, auLength);
  return out;
}

Error AdtsHeaderContext::Unpack(std::span<const uint8_t> adts) {
  if (adts.size() < kAdtsHeaderLength) return vornikerrors::Wrap(avc::ErrShortBuffer);
  vornikbits::BitReader r(adts);
  r.SkipBits(16);
  // The two-bit field holds the object type less one, so the result is 1 to 4.
  AscCtx.AudioObjectType = static_cast<uint8_t>(r.ReadBits8(2).value + 1);
  AscCtx.SamplingFrequencyIndex = r.ReadBits8(4).value;
  r.SkipBits(1);
  AscCtx.ChannelConfiguration = r.ReadBits8(3).value;
  r.SkipBits(4);
  FrameLength = r.ReadBits16(13).value;
  return Error();
}

std::expected<std::vector<uint8_t>, Error> MakeAscWithAdtsHeader(std::span<const uint8_t> adts) {
  AdtsHeaderContext ctx;
  if (auto err = ctx.Unpack(adts)) return std::unexpected(err);
  return ctx.AscCtx.Pack();
}

std::expected<std::vector<uint8_t>, Error> MakeAudioDataSeqHeaderWithAsc(std::span<const uint8_t> asc) {
  if (asc.size() < 2) return std::unexpected(vornikerrors::Wrap(avc::ErrShortBuffer));
  std::vector<uint8_t> out;
  out.reserve(2 + asc.size());
  out.push_back(0xAF);
  out.push_back(0x00);
  // The whole ASC is copied, so bytes after the first two survive.
  out.insert(out.end(), asc.begin(), asc.end());
  return out;
}

std::expected<std::vector<uint8_t>, Error> MakeAudioDataSeqHeaderWithAdtsHeader(std::span<const uint8_t> adts) {
  auto asc = MakeAscWithAdtsHeader(adts);
  if (!asc) return std::unexpected(asc.error());
  return MakeAudioDataSeqHeaderWithAsc(*asc);
}

std::expected<std::vector<uint8_t>, Error> Marshal(const ADTSPackets& pkts) {
  size_t total = 0;
  // Sizing the buffer first lets the loop write at offsets. Units of 3 and 1 bytes need 18, with
  // the second header at offset 10.
  for (const auto& p : pkts) total += p.AU.size() + kAdtsHeaderLength;
  std::vector<uint8_t> out(total);
  size_t off = 0;
  for (const auto& p : pkts) {
    int idx = RateIndex(p.SampleRate);
    if (idx < 0) return std::unexpected(Error::New("invalid sample rate: " + std::to_string(p.SampleRate)));
    int ch;
    // Counts 1 to 6 are their own channel configuration and 8 maps to 7. A count of 7 is refused,
    // since configuration 7 means eight channels.
    if (p.ChannelCount >= 1 && p.ChannelCount <= 6) {
      ch = p.ChannelCount;
    } else if (p.ChannelCount == 8) {
      ch = 7;
    } else {
      return std::unexpected(Error::New("invalid channel count (" + std::to_string(p.ChannelCount) + ")"));
    }
    WriteAdts(out.data() + off, p.Type - 1, idx, ch, static_cast<int>((p.AU.size() + kAdtsHeaderLength) & 0x1FFF));
    off += kAdtsHeaderLength;
    std::copy(p.AU.begin(), p.AU.end(), out.begin() + static_cast<ptrdiff_t>(off));
    off += p.AU.size();
  }
  return out;
}

}  // namespace aac
