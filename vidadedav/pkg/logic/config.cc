#include "vidadedav/pkg/logic/config.h"

namespace logic {

vorniklog::Option DefaultLogOption() {
  vorniklog::Option o;
  o.Level = vorniklog::LevelDebug;
  o.Filename.clear();
  o.IsToStdout = true;
  o.IsRotateDaily = true;
  o.IsRotateHourly = false;
  o.ShortFileFlag = true;
  o.TimestampFlag = true;
  o.TimestampWithMsFlag = true;
  o.LevelFlag = true;
  o.BuffSize = 0;
  o.AssertBehavior = vorniklog::AssertError;
  return o;
}

vorniklog::Option ZeroLogOption() {
  vorniklog::Option o;
  o.Level = vorniklog::LevelTrace;
  o.Filename.clear();
  o.IsToStdout = false;
  o.IsRotateDaily = false;
  o.IsRotateHourly = false;
  o.ShortFileFlag = false;
  o.TimestampFlag = false;
  o.TimestampWithMsFlag = false;
  o.LevelFlag = false;
  o.BuffSize = 0;
  o.AssertBehavior = static_cast<vorniklog::AssertBehavior>(0);
  return o;
}

}  // namespace logic
