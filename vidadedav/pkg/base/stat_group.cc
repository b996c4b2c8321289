#include "vidadedav/pkg/base/stat_group.h"

namespace base {

FrameInfo NewFrameInfo(const RtmpMsg& msg) {
  FrameInfo f;
  f.Type = msg.Type();
  f.CreateTime = msg.Time();
  f.Size = static_cast<uint32_t>(msg.Size());
  f.SeqenceNumber = msg.Id;
  f.Pts = msg.Pts();
  f.Dts = msg.Header.TimestampAbs;
  f.Cts = msg.Cts();
  f.Codec = msg.CodecIdString();
  f.Data = msg.Dump16Bytes();
  f.IsKey = msg.IsVideoKeyNalu();
  return f;
}

namespace {
void Append(std::optional<jsonx::Array<FrameInfo>>& list, FrameInfo f) {
  if (!list) list.emplace();
  list->push_back(std::move(f));
}
// Empties a list for reuse; a list never filled stays absent.
void Reset(std::optional<jsonx::Array<FrameInfo>>& list) {
  if (list) list->clear();
}
}  // namespace

void PeriodRecord::Add(int64_t s, const RtmpMsg& msg) {
  const int64_t n = static_cast<int64_t>(ringBuf_.size());
  const int32_t idx = static_cast<int32_t>(((s % n) + n) % n);
  if (nRecord_.load() != 0) {
    wIdx_.store(idx);
  } else {
    rIdx_.store(idx);
    wIdx_.store(idx);
  }
  FrameInfo f = NewFrameInfo(msg);
  std::lock_guard lk(mu_);
  RecordPerSec& slot = ringBuf_[idx];
  if (slot.UnixSec != s) {
    nRecord_.fetch_add(1);
    slot.UnixSec = s;
    slot.V = 0;
    slot.A = 0;
    Reset(slot.Videos);
    Reset(slot.Audios);
  }
  if (msg.IsVideo()) {
    ++slot.V;
    Append(slot.Videos, std::move(f));
  } else {
    ++slot.A;
    Append(slot.Audios, std::move(f));
  }
}

void PeriodRecord::Clear() {
  std::lock_guard lk(mu_);
  for (auto& slot : ringBuf_) slot.UnixSec = 0;
}

void StatGroup::GetFrameInfosFrom(PeriodRecord& r) {
  const int32_t n = static_cast<int32_t>(r.ringBuf_.size());
  FrameInfos.clear();
  if (r.nRecord_.load() == 0) return;
  std::lock_guard lk(r.mu_);
  const int32_t ri = r.rIdx_.load();
  const int32_t wi = r.wIdx_.load();
  if (ri < wi) {
    for (int32_t i = ri; i < wi; ++i) FrameInfos.push_back(r.ringBuf_[i]);
  } else if (wi < ri) {
    for (int32_t i = ri; i < n; ++i) FrameInfos.push_back(r.ringBuf_[i]);
    for (int32_t i = 0; i < wi; ++i) FrameInfos.push_back(r.ringBuf_[i]);
  }
  r.rIdx_.store(wi);
}

}  // namespace base
