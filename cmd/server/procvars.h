#pragma once

#include <string>

namespace procvars {

// Publishes version, git_branch, git_hash, app_name, goroutines and timestamp.
void Publish(const std::string& version, const std::string& branch, const std::string& hash,
             const std::string& app_name);
// Live threads of the process (at least 1).
long ThreadCount();

}  // namespace procvars
