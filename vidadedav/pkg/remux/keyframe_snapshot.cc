#include "vidadedav/pkg/remux/keyframe_snapshot.h"

#include <cstring>

#include "vidadedav/pkg/avc/nalu.h"
#include "vidadedav/pkg/avc/seq_header.h"
#include "vidadedav/pkg/hevc/hevc.h"

namespace remux {

namespace {

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

bool EnhancedHevc(const base::RtmpMsg& m) {
  return m.IsEnhanced() && m.Payload.size() >= 5 && std::memcmp(m.Payload.data() + 1, "hvc1", 4) == 0;
}

}  // namespace

std::optional<std::vector<uint8_t>> KeyFrameSnapshot::Feed(const base::RtmpMsg& msg) {
  if (!msg.IsVideo() || msg.Payload.empty()) return std::nullopt;
  const bool enhanced = msg.IsEnhanced();
  if (enhanced && !EnhancedHevc(msg)) return std::nullopt;  // AV1 and others: no Annex-B form
  if (msg.IsAvcKeySeqHeader() || msg.IsHevcKeySeqHeader()) {
    const bool avc = msg.IsAvcKeySeqHeader();
    auto head = avc ? avc::SpsPpsSeqHeader2Annexb(msg.Payload.span())
                    : enhanced ? hevc::VpsSpsPpsEnhancedSeqHeader2Annexb(msg.Payload.span())
                               : hevc::VpsSpsPpsSeqHeader2Annexb(msg.Payload.span());
    // A header that does not parse leaves no picture to pair with the next key frames.
    head_ = head ? std::move(*head) : std::vector<uint8_t>{};
    codec_ = avc ? base::kRtmpCodecIdAvc : base::kRtmpCodecIdHevc;
    return std::nullopt;
  }
  const bool avcKey = msg.IsAvcKeyNalu();
  if (!avcKey && !msg.IsHevcKeyNalu()) return std::nullopt;
  if (head_.empty() || codec_ != (avcKey ? base::kRtmpCodecIdAvc : base::kRtmpCodecIdHevc)) return std::nullopt;
  const size_t at = enhanced ? static_cast<size_t>(msg.GetEnchanedHevcNaluIndex()) : 5;
  if (at == 0 || msg.Payload.size() <= at) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(head_.size() + msg.Payload.size() - at + 64);
  out.insert(out.end(), head_.begin(), head_.end());
  const size_t before = out.size();
  // A length that runs past the message ends the walk; what came before it is whole.
  auto err = avc::IterateNaluAvcc(msg.Payload.span().subspan(at), [&](std::span<const uint8_t> n) {
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), n.begin(), n.end());
  });
  if (err || out.size() == before) return std::nullopt;
  return out;
}

}  // namespace remux
