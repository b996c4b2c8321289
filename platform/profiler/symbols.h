// Names of the program's own code addresses, read from the executable's ELF symbol table
// (the static build keeps its symbols; dladdr would see only the few exported ones).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace profiler {

// The demangled name of the function holding each run-time address, where the symbol table has
// one; one read of the table for all of them.
std::vector<std::optional<std::string>> SymbolsAt(const std::vector<uint64_t>& addrs);
std::optional<std::string> SymbolAt(uint64_t addr);

}  // namespace profiler
