/*
 * Blocks gather in arrival order and leave through the callback as one vector, when a Write brings
 * the byte total to the threshold or when Flush pushes out a remainder. LogDump is separate and
 * decides by the logger's level.
 */
#include "vidadedav/pkg/base/httpsub/merge_writer.h"

#include <fmt/ranges.h>

namespace base {

MergeWriter::MergeWriter(OnWritev onWritev, int64_t size)
    : onWritev_(std::move(onWritev)), size_(size), log_(vorniklog::DefaultLogger().WithPrefix("base")) {}

void MergeWriter::Write(connection::Block b) {
  if (log_.Enabled(vorniklog::LevelDebug))
    log_.Debugf("[{}] MergeWriter::Write. len={}", static_cast<const void*>(this), b.size());
  currSize_ += static_cast<int64_t>(b.size());
  bs_.push_back(std::move(b));
  if (currSize_ >= size_) flush();
}

void MergeWriter::Flush() {
  if (log_.Enabled(vorniklog::LevelDebug)) log_.Debugf("[{}] MergeWriter::Flush.", static_cast<const void*>(this));
  if (currSize_ > 0) flush();
}

void MergeWriter::flush() {
  if (log_.Enabled(vorniklog::LevelDebug)) {
    std::vector<size_t> lens;
    lens.reserve(bs_.size());
    for (auto& b : bs_) lens.push_back(b.size());
    log_.Debugf("[{}] MergeWriter::flush. len={}([{}])", static_cast<const void*>(this), currSize_, fmt::join(lens, " "));
  }
  // The batch is detached and the total reset before the callback runs, so a Write made from
  // inside it starts a new batch.
  std::vector<connection::Block> out;
  out.swap(bs_);
  currSize_ = 0;
  onWritev_(std::move(out));
}

bool LogDump::ShouldDump() {
  // The level is read on every call, and only debug-level calls use up the allowance.
  auto level = log_.GetOption().Level;
  if (level == vorniklog::LevelTrace) return true;
  if (level == vorniklog::LevelDebug) {
    if (debugCount_ >= debugMaxNum_) return false;
    ++debugCount_;
    return true;
  }
  return false;
}

}  // namespace base
