/*
 * Serves H.264/H.265 parsers a bit stream from the stored bytes. NextByte hands over source bytes,
 * Read drops emulation-prevention bytes and queues the rest in acc_, and the Exp-Golomb and
 * trailing-bit methods are built on Read alone. They share the sticky err_, so after a failure
 * reads return 0 without touching the source. MoreRbspData looks ahead by saving the state and
 * putting it back.
 */
#include "vidadedav/utils/bits/ebsp_reader.h"

#include "vidadedav/utils/vornikerrors/io.h"

namespace bits {

namespace {
const Error kErrTrailingStart = Error::New("rbspTrailingBits don't start with 1");
const Error kErrTrailingOne = Error::New("another 1 in RbspTrailingBits");
const Error kErrGolombTooLong = Error::New("exp-golomb code too long");
const Error kErrReadTooWide = Error::New("bit read wider than 57 bits");
}  // namespace

bool EBSPReader::NextByte(uint8_t* b) {
  if (off_ >= src_.size()) {
    err_ = vornikerrors::ErrEOF;
    return false;
  }
  *b = src_[off_++];
  ++pos_;
  return true;
}

// Before a load at most 56 bits are waiting (n - 1), so adding a byte gives at most 64 and fits
// acc_; a width of 58 could lose the top bit.
uint64_t EBSPReader::Read(int n) {
  if (err_ || n <= 0) return 0;
  // Widths come from the stream in places (bit depths, POC lengths); the accumulator holds 57.
  if (n > 57) {
    err_ = kErrReadTooWide;
    return 0;
  }
  while (buffered_ < n) {
    acc_ <<= 8;
    uint8_t b;
    if (!NextByte(&b)) return 0;
    if (zeros_ == 2 && b == 0x03) {
      // The byte after a dropped 03 is taken as data without a test, so 00 00 03 03 yields 00 00
      // 03.
      if (!NextByte(&b)) return 0;
      zeros_ = 0;
    }
    zeros_ = b == 0 ? zeros_ + 1 : 0;
    acc_ |= b;
    buffered_ += 8;
  }
  int rest = buffered_ - n;
  uint64_t v = rest >= 64 ? 0 : acc_ >> rest;
  acc_ = rest >= 64 ? acc_ : (acc_ & ((uint64_t{1} << rest) - 1));
  buffered_ = rest;
  return v;
}

uint64_t EBSPReader::ReadExpGolomb() {
  if (err_) return 0;
  int zeros = 0;
  for (;;) {
    uint64_t b = Read(1);
    if (err_) return 0;
    if (b == 1) break;
    ++zeros;
    // ue(v) values stop at 2^32 - 2 (31 leading zeros); a longer run is garbage and would
    // overflow the accumulator, so it ends the parse.
    if (zeros > 32) {
      SetErr(kErrGolombTooLong);
      return 0;
    }
  }
  // For 00110, zeros is 2 and the suffix 10 is 2, giving 2 + 4 - 1 = 5. A lone 1 leads to Read(0),
  // which returns 0.
  uint64_t v = Read(zeros);
  if (err_) return 0;
  return v + (uint64_t{1} << zeros) - 1;
}

int64_t EBSPReader::ReadSignedGolomb() {
  uint64_t k = ReadExpGolomb();
  // Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 become 1, -1, 2, -2.
  if (k & 1) return static_cast<int64_t>((k + 1) / 2);
  return -static_cast<int64_t>(k / 2);
}

void EBSPReader::Reset(const State& s) {
  // pos_ stays one behind off_, so the saved -1 restores offset 0. err_ is not restored here.
  off_ = static_cast<size_t>(s.pos + 1);
  buffered_ = s.buffered;
  acc_ = s.acc;
  pos_ = s.pos;
  zeros_ = s.zeros;
}

bool EBSPReader::MoreRbspData(Error* errOut) {
  if (errOut) *errOut = Error();
  State saved = Save();
  uint64_t b = Read(1);
  if (err_) return false;
  if (b == 0) {
    Reset(saved);
    return true;
  }
  bool more = false;
  for (;;) {
    uint64_t bit = Read(1);
    if (err_) {
      if (err_ == vornikerrors::ErrEOF) {
        // Running out of bits here is the answer, not a failure: the 1 read first was the last
        // one, hence the stop bit. Left set, the error would block later reads.
        err_ = Error();
        more = false;
        break;
      }
      return false;
    }
    if (bit == 1) {
      more = true;
      break;
    }
  }
  Reset(saved);
  return more;
}

Error EBSPReader::ReadRbspTrailingBits() {
  // An earlier read error, or the end before the first bit, is left in err_ and not returned, so
  // callers check Err() as well.
  if (err_) return Error();
  uint64_t b = Read(1);
  if (err_) return Error();
  if (b != 1) return kErrTrailingStart;
  for (;;) {
    uint64_t bit = Read(1);
    if (err_) {
      if (err_ == vornikerrors::ErrEOF) err_ = Error();
      return Error();
    }
    if (bit == 1) return kErrTrailingOne;
  }
}

}  // namespace bits
