#include "vidadedav/pkg/httpfmp4/shared_remux.h"

#include <algorithm>
#include <cstring>

#include "vidadedav/pkg/remux/rtmp2fmp4_remuxer.h"

namespace httpfmp4 {

namespace {

// Metadata and sequence headers: a player waiting for its first key frame still takes them.
bool IsStreamHeader(const base::RtmpMsg& msg) {
  return msg.Header.MsgTypeId == base::kRtmpTypeIdMetadata || msg.IsVideoKeySeqHeader() || msg.IsAacSeqHeader();
}

// What a remuxer has been fed, as a running hash of the messages' identities: the payload they
// share (a cached message is the live one by reference), its size, type, time and number, and
// for the small ones (headers) the bytes too, so a header made again at a freed one's address
// is not taken for it.
struct FeedTrace {
  uint64_t hash = 1469598103934665603ull;
  uint64_t count = 0;

  void mix(uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      hash ^= (v >> (8 * i)) & 0xFF;
      hash *= 1099511628211ull;
    }
  }
  void Add(const base::RtmpMsg& m) {
    ++count;
    mix(reinterpret_cast<uintptr_t>(m.Payload.data()));
    mix(m.Payload.size());
    mix((uint64_t{m.Header.MsgTypeId} << 32) | m.Header.TimestampAbs);
    mix(m.Id);
    if (m.Payload.size() <= 512) {
      for (uint8_t b : m.Payload.span()) {
        hash ^= b;
        hash *= 1099511628211ull;
      }
    }
  }
  bool operator==(const FeedTrace&) const = default;
};

}  // namespace

const connection::Block& SharedRemux::Unit::Joined() const {
  if (joined.size() == 0 && !blocks.empty()) {
    if (blocks.size() == 1) {
      joined = blocks[0];
    } else {
      size_t n = 0;
      for (const auto& b : blocks) n += b.size();
      auto v = std::make_shared<std::vector<uint8_t>>();
      v->reserve(n);
      for (const auto& b : blocks) v->insert(v->end(), b.span().begin(), b.span().end());
      joined = connection::Block(std::shared_ptr<const std::vector<uint8_t>>(std::move(v)));
    }
  }
  return joined;
}

class SharedRemux::Cohort final : private remux::IRtmp2Fmp4muxerObserver {
 public:
  Cohort() : remuxer_(this) {}

  // Once per fan-out step, before anything of that step: what a newcomer is compared with.
  void Touch(uint64_t step) {
    if (step_ == step) return;
    step_ = step;
    before_ = trace_;
    waitingBefore_ = waiting_;
    openBefore_ = !sentFragment_;
    initBefore_ = init_ != nullptr;
    out_.clear();
  }
  // A newcomer of this step with this catch-up may take this cohort's bytes.
  bool Fits(const FeedTrace& catchup, bool waiting) const {
    return openBefore_ && waitingBefore_ == waiting && before_ == catchup;
  }
  // Made for a newcomer: its catch-up, fed now, counts as what the cohort had before the step.
  void Start(uint64_t step, const std::vector<const base::RtmpMsg*>& catchup, bool waiting) {
    step_ = step;
    for (const auto* m : catchup) feed(*m);
    before_ = trace_;
    waiting_ = waitingBefore_ = waiting;
    openBefore_ = true;  // whoever joins in this step gets all it made
    initBefore_ = false;
  }
  // The message of the step, once however many players are served it.
  void FeedOnce(uint64_t step, const base::RtmpMsg& msg) {
    if (fedStep_ == step) return;
    fedStep_ = step;
    if (waiting_) {
      if (msg.IsVideoKeyNalu()) {
        waiting_ = false;
      } else if (!IsStreamHeader(msg)) {
        return;
      }
    }
    feed(msg);
  }
  // A newcomer of this step: the init segment made in an earlier step, if any.
  const Unit* EarlierInit() const { return initBefore_ ? init_.get() : nullptr; }
  const std::vector<std::shared_ptr<const Unit>>& Out() const { return out_; }

 private:
  void feed(const base::RtmpMsg& m) {
    // Only compared while no fragment has left (Fits); later messages need no hashing.
    if (!sentFragment_) trace_.Add(m);
    remuxer_.Push(m);
  }
  void add(std::shared_ptr<Unit> u) { out_.push_back(std::move(u)); }
  void OnInitFmp4(std::vector<uint8_t> init) override {
    auto u = std::make_shared<Unit>();
    u->blocks.emplace_back(std::make_shared<const std::vector<uint8_t>>(std::move(init)));
    init_ = u;
    add(std::move(u));
  }
  void OnFmp4Packets(std::vector<uint8_t> b, int64_t, bool) override {
    auto u = std::make_shared<Unit>();
    u->blocks.emplace_back(std::make_shared<const std::vector<uint8_t>>(std::move(b)));
    sentFragment_ = true;
    add(std::move(u));
  }
  void OnFmp4Fragment(fmp4::Fragment f, int64_t, bool) override {
    // One holder keeps the head and the references to the samples while any player writes them.
    auto owner = std::make_shared<const fmp4::Fragment>(std::move(f));
    auto u = std::make_shared<Unit>();
    u->blocks.reserve(1 + owner->Payloads.size());
    u->blocks.emplace_back(owner, std::span<const uint8_t>(owner->Head));
    for (const auto& p : owner->Payloads) u->blocks.emplace_back(owner, p.span());
    sentFragment_ = true;
    add(std::move(u));
  }

  remux::Rtmp2Fmp4Remuxer remuxer_;
  FeedTrace trace_, before_;
  bool waiting_ = true, waitingBefore_ = true;
  bool sentFragment_ = false, openBefore_ = false, initBefore_ = false;
  uint64_t step_ = 0, fedStep_ = 0;
  std::shared_ptr<const Unit> init_;
  std::vector<std::shared_ptr<const Unit>> out_;  // made in this step
};

SharedRemux::SharedRemux() = default;
SharedRemux::~SharedRemux() = default;

void SharedRemux::Begin() {
  ++step_;
  std::erase_if(cohorts_, [](const std::weak_ptr<Cohort>& c) { return c.expired(); });
}

size_t SharedRemux::CohortCount() {
  return static_cast<size_t>(std::count_if(cohorts_.begin(), cohorts_.end(), [](const auto& c) { return !c.expired(); }));
}

bool SharedRemux::shared(const Player& p) { return p.cohort.use_count() > 1; }

std::shared_ptr<SharedRemux::Cohort> SharedRemux::join(const remux::GopCacheMsg& gop, const base::RtmpMsg& msg) {
  // The catch-up a player's own remuxer would start with, and whether it would then wait for
  // a key frame.
  std::vector<const base::RtmpMsg*> catchup;
  if (gop.VideoSeqHeaderMsg) catchup.push_back(&*gop.VideoSeqHeaderMsg);
  if (gop.AacSeqHeaderMsg) catchup.push_back(&*gop.AacSeqHeaderMsg);
  bool waiting = true;
  if (gop.GetGopCount() > 0) {
    for (int i = 0; i < gop.GetGopCount(); ++i) {
      for (const auto& m : gop.GetGopDataAt(i)) catchup.push_back(&m);
    }
    waiting = false;
  }
  // A stream without video has no key frame to wait for.
  if (!gop.IsHaveVideo && !msg.IsVideo()) waiting = false;
  FeedTrace t;
  for (const auto* m : catchup) t.Add(*m);
  for (const auto& w : cohorts_) {
    auto c = w.lock();
    if (!c) continue;
    c->Touch(step_);
    if (c->Fits(t, waiting)) return c;
  }
  auto c = std::make_shared<Cohort>();
  c->Start(step_, catchup, waiting);
  cohorts_.push_back(c);
  return c;
}

const std::vector<const SharedRemux::Unit*>& SharedRemux::serve(Player& p, const remux::GopCacheMsg& gop,
                                                                  const base::RtmpMsg& msg) {
  out_.clear();
  if (!p.cohort) {
    p.cohort = join(gop, msg);
    if (const Unit* init = p.cohort->EarlierInit()) out_.push_back(init);
  }
  Cohort& c = *p.cohort;
  c.Touch(step_);
  c.FeedOnce(step_, msg);
  for (const auto& u : c.Out()) out_.push_back(u.get());
  return out_;
}

}  // namespace httpfmp4
