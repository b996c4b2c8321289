// Fixed error values of the H.264 package; callers compare them with Is(), never by text.
#pragma once

#include "vidadedav/utils/vornikerrors/error.h"

namespace avc {

using vornikerrors::Error;

extern const Error ErrAvc;          // "vaz.avc: fxxk"
extern const Error ErrShortBuffer;  // "vaz: buffer too short"

}  // namespace avc
