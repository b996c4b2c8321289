#include "vidadedav/pkg/logic/group_catchup_forms.h"

#include <iterator>

namespace logic::detail {

const connection::Block& CatchupForms::Get(const base::RtmpMsg& m, bool alt, Make make) {
  used_ = true;
  Key k{m.Payload.data(), m.Payload.size(), m.Header.TimestampAbs, m.Header.MsgTypeId};
  auto [it, fresh] = forms_.try_emplace(k);
  Entry& e = it->second;
  if (fresh) e.payload = m.Payload;
  e.gen = gen_;
  auto& slot = alt ? e.alt : e.plain;
  if (!slot) slot = make(m, alt);
  return *slot;
}

void CatchupForms::EndMessage() {
  if (!used_) {
    // Once, with the table's buckets (pruning leaves them).
    if (idle_ < kIdleMessages && ++idle_ == kIdleMessages) forms_ = {};
    return;
  }
  used_ = false;
  idle_ = 0;
  std::erase_if(forms_, [this](const auto& kv) { return kv.second.gen != gen_; });
  ++gen_;
}

}  // namespace logic::detail
