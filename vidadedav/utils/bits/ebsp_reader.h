// Bit reader over one H.264/H.265 NAL unit as stored: emulation-prevention bytes are dropped
// on the fly, so parameter sets are parsed without first copying them into RBSP form.
// Errors are sticky: a parser reads a run of fields and checks Err() once.
#pragma once

#include <cstdint>
#include <span>

#include "vidadedav/utils/vornikerrors/error.h"

namespace bits {

using vornikerrors::Error;

class EBSPReader {
 public:
  explicit EBSPReader(std::span<const uint8_t> nalu) : src_(nalu) {}

  // The next n bits (n <= 57), most significant first; 0 once the sticky error is set.
  uint64_t Read(int n);
  uint64_t ReadFlag() { return Read(1); }
  // ue(v); 0 on error.
  uint64_t ReadExpGolomb();
  // se(v); 0 on error.
  int64_t ReadSignedGolomb();
  // more_rbsp_data(); the reader is left where it was.
  bool MoreRbspData(Error* err = nullptr);
  // Consumes rbsp_trailing_bits and checks that only zero bits follow up to the end.
  Error ReadRbspTrailingBits();

  const Error& Err() const { return err_; }
  // Stores a parser's own error so that it surfaces like a read error; the first one wins.
  void SetErr(Error e) {
    if (!err_) err_ = std::move(e);
  }
  // Index of the last source byte consumed (emulation-prevention bytes included), -1 before any.
  int64_t Position() const { return pos_; }

 private:
  struct State {
    int buffered;
    uint64_t acc;
    int64_t pos;
    int zeros;
  };
  State Save() const { return {buffered_, acc_, pos_, zeros_}; }
  void Reset(const State& s);
  bool NextByte(uint8_t* b);

  std::span<const uint8_t> src_;
  size_t off_ = 0;  // next byte to read from src_
  Error err_;
  int buffered_ = 0;
  uint64_t acc_ = 0;
  int64_t pos_ = -1;
  int zeros_ = 0;
};

}  // namespace bits
