/*
 * Turns build-time macros into strings and joins them into one line for display. Each getter
 * builds its string once, on first use, and the reference stays valid until the program exits.
 */
#include "vidadedav/utils/bininfo/bininfo.h"

#if __has_include("ombrino_build_info.h")
#include "ombrino_build_info.h"
#endif

// Git's values at configure time; "unknown" where a build has none.
#ifndef VORNIK_BININFO_GIT_TAG
#ifdef OMBRINO_GIT_TAG
#define VORNIK_BININFO_GIT_TAG OMBRINO_GIT_TAG
// Only the tag macro is tested, so a build that defines it must define the other three too.
#define VORNIK_BININFO_GIT_COMMIT_LOG OMBRINO_GIT_COMMIT_LOG
#define VORNIK_BININFO_GIT_STATUS OMBRINO_GIT_STATUS
#define VORNIK_BININFO_BUILD_TIME OMBRINO_GIT_BUILD_TIME_TEXT
#else
#define VORNIK_BININFO_GIT_TAG "unknown"
#define VORNIK_BININFO_GIT_COMMIT_LOG "unknown"
#define VORNIK_BININFO_GIT_STATUS "unknown"
#define VORNIK_BININFO_BUILD_TIME "unknown"
#endif
#endif

namespace bininfo {

namespace {
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continues after the inserted text, so a replacement containing the search text cannot loop
    // forever.
    pos += to.size();
  }
  return s;
}
}  // namespace

std::string NormalizeStatus(std::string_view status) {
  if (status.empty()) return "cleanly";
  // CRLF goes first, or its carriage return would be left behind. "M a\r\nM b\n" becomes "M a |M b
  // |".
  return ReplaceAll(ReplaceAll(std::string(status), "\r\n", " |"), "\n", " |");
}

const std::string& GitTag() {
  static const std::string s = VORNIK_BININFO_GIT_TAG;
  return s;
}
const std::string& GitCommitLog() {
  static const std::string s = VORNIK_BININFO_GIT_COMMIT_LOG;
  return s;
}
const std::string& GitStatus() {
  static const std::string s = NormalizeStatus(VORNIK_BININFO_GIT_STATUS);
  return s;
}
const std::string& BuildTime() {
  static const std::string s = VORNIK_BININFO_BUILD_TIME;
  return s;
}
const std::string& CompilerVersion() {
  static const std::string s = std::string("g++ ") + __VERSION__;
  return s;
}

std::string StringifySingleLine() {
  return "GitTag=" + GitTag() + ". GitCommitLog=" + GitCommitLog() + ". GitStatus=" + GitStatus() +
         ". BuildTime=" + BuildTime() + ". CompilerVersion=" + CompilerVersion() + ". runtime=linux/amd64.";
}

}  // namespace bininfo
