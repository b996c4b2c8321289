// The DASH segmenting settings of the stream server's "dash" section.
#pragma once

#include <string>

namespace dash {

struct Config {
  std::string OutPath;       // "out_path": each stream writes into a folder of its name here
  int FragmentNum = 0;       // "fragment_num": multiplier of the time-shift buffer depth
  int FragmentDuration = 0;  // "fragment_duration": target segment length, seconds
  int DeleteThreshold = 0;   // "delete_threshold": segments listed before the oldest goes

  static constexpr int kDefaultFragmentNum = 3;
  static constexpr int kDefaultFragmentDuration = 2;
  static constexpr int kDefaultDeleteThreshold = 6;
};

}  // namespace dash
