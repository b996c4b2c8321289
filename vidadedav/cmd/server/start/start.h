// The in-process start of the stream server: reads vaz.toml and release.vaz.toml, prepares
// the HLS and recording folders, lets the host edit the record, builds the manager, hands
// it to the hooks and runs its main loop. One call is one life of the stream server.
//
//   // on a task of its own; throws logic::ConfigError when vaz.toml is missing or bad
//   vornikerrors::Error err = start::Run([](logic::Config& c) { ... }, "/opt/app/configs");
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace logic {
class Ividadedav;
class ServerManager;
}  // namespace logic

namespace start {

using EditFn = std::function<void(logic::Config& cfg)>;
using HookFn = std::function<void(logic::Ividadedav& vaz)>;

// What tests change; production uses the defaults.
struct Options {
  // Working folder, address look-ups and the standard-output writer of the completion;
  // an empty print writes the lines to standard output.
  logic::InProcessStage stage;
  // Called with the manager once it is built, before the hooks (tests stop it from here).
  std::function<void(const std::shared_ptr<logic::ServerManager>&)> onManager;
};

// Blocks until the manager's main loop ends; its error is the result (none after Dispose).
// A vaz.toml that cannot be read or decoded raises logic::ConfigError.
vornikerrors::Error Run(EditFn edit, const std::string& confDir, std::vector<HookFn> hooks = {});
vornikerrors::Error RunWith(const Options& opt, EditFn edit, const std::string& confDir,
                            std::vector<HookFn> hooks = {});

// A write to a peer that has gone (a player that closed its connection) must fail with EPIPE
// rather than end the process: sendfile() of a segment has no per-call flag for it as send()
// has. Run at every start; it sets the process's SIGPIPE to ignored.
void IgnoreBrokenPipes();

// The recording folder's clean-ups, run at every start.
// Deletes every segment or playlist file (".ts", ".mp4", ".m4s", ".m3u8") below root that does
// not lie inside a folder whose name is 8 bytes long (a day folder); such folders are not
// entered, and other files are kept.
void DeleteFilesOutsideDayFolders(const std::string& root);
// Removes each folder below root (root included) that is empty when the walk reaches it,
// parents before children.
void RemoveEmptyDirs(const std::string& root);
// False for a folder whose files must never be swept: "/", or the working or program
// folder or one of their parents.
bool SafeStorageRoot(const std::string& root, const std::string& workDir, const std::string& exeDir);

}  // namespace start
