// Names of the program's own code addresses, read from the executable's ELF symbol table
// (the static build keeps its symbols; dladdr would see only the few exported ones).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace profiler {

// The demangled name of the function holding a run-time address, if the symbol table has one.
std::optional<std::string> SymbolAt(uint64_t addr);

}  // namespace profiler
