// Build information fixed when the program is built ("unknown" when not set).
#pragma once

#include <string>
#include <string_view>

namespace bininfo {

const std::string& GitTag();
const std::string& GitCommitLog();
const std::string& GitStatus();  // normalised: "cleanly" when empty, one line otherwise
const std::string& BuildTime();
const std::string& CompilerVersion();

// The working-tree status on one line: empty becomes "cleanly", line ends become " |".
std::string NormalizeStatus(std::string_view status);

// "GitTag=... GitCommitLog=... GitStatus=... BuildTime=... CompilerVersion=... runtime=linux/amd64."
std::string StringifySingleLine();

}  // namespace bininfo
