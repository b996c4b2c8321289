/*
 * Collects what the walker templates visit into lists of views, so the caller's buffer must
 * outlive the list, also when an error comes with it.
 */
#include "vidadedav/pkg/avc/nalu.h"

namespace avc {

std::pair<NaluList, Error> SplitNaluAnnexb(std::span<const uint8_t> b) {
  NaluList list;
  Error err = IterateNaluAnnexb(b, [&](std::span<const uint8_t> n) { list.push_back(n); });
  return {std::move(list), std::move(err)};
}

std::pair<NaluList, Error> SplitNaluAvcc(std::span<const uint8_t> b) {
  NaluList list;
  Error err = IterateNaluAvcc(b, [&](std::span<const uint8_t> n) { list.push_back(n); });
  return {std::move(list), std::move(err)};
}

}  // namespace avc
