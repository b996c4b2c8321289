// Values fixed when the program is built (CMake cache variables of cmd/server).
#pragma once

#ifndef OMBRINO_BUILD_VERSION
#define OMBRINO_BUILD_VERSION "v7.3.6"
#endif
#ifndef OMBRINO_BUILD_MODE
#define OMBRINO_BUILD_MODE "release"
#endif
#ifndef OMBRINO_BUILD_TIME
#define OMBRINO_BUILD_TIME "1733830298"
#endif
#ifndef OMBRINO_BUILD_APP_NAME
#define OMBRINO_BUILD_APP_NAME "hestrova"
#endif
#ifndef OMBRINO_BUILD_GIT_HASH
#define OMBRINO_BUILD_GIT_HASH "b60bc3a-241210"
#endif
#ifndef OMBRINO_BUILD_GIT_BRANCH
#define OMBRINO_BUILD_GIT_BRANCH ""
#endif
#ifndef OMBRINO_BUILD_DEV_WORD
#define OMBRINO_BUILD_DEV_WORD ""
#endif

namespace buildinfo {

inline constexpr const char* kVersion = OMBRINO_BUILD_VERSION;
inline constexpr const char* kBuildMode = OMBRINO_BUILD_MODE;
inline constexpr const char* kBuildTime = OMBRINO_BUILD_TIME;
inline constexpr const char* kAppName = OMBRINO_BUILD_APP_NAME;
inline constexpr const char* kGitHash = OMBRINO_BUILD_GIT_HASH;
inline constexpr const char* kGitBranch = OMBRINO_BUILD_GIT_BRANCH;
// Debug builds only: replaces the default user name, the default password and the token key.
inline constexpr const char* kDevWord = OMBRINO_BUILD_DEV_WORD;

}  // namespace buildinfo
