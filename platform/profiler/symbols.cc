#include "platform/profiler/symbols.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace profiler {

namespace {

struct Sym {
  uint64_t start, end;  // run-time addresses
  uint32_t name;        // offset into the string table
};

struct Table {
  std::vector<Sym> syms;  // sorted by start
  std::string strtab;
};

bool ReadAt(int fd, void* out, size_t n, uint64_t off) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return true;
}

// The main program's load bias (PIE executables are mapped at a random base).
uint64_t LoadBias() {
  uint64_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        *static_cast<uint64_t*>(out) = info->dlpi_addr;
        return 1;  // the first entry is the program itself
      },
      &bias);
  return bias;
}

// Function symbols of .symtab (or .dynsym when the file is stripped).
Table Load() {
  Table t;
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return t;
  Elf64_Ehdr eh;
  std::vector<Elf64_Shdr> sh;
  if (ReadAt(fd, &eh, sizeof eh, 0) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_shentsize == sizeof(Elf64_Shdr) && eh.e_shnum > 0 &&
      eh.e_shnum < 65535) {
    sh.resize(eh.e_shnum);
    if (!ReadAt(fd, sh.data(), sh.size() * sizeof(Elf64_Shdr), eh.e_shoff)) sh.clear();
  }
  const Elf64_Shdr* symtab = nullptr;
  for (uint32_t want : {SHT_SYMTAB, SHT_DYNSYM}) {
    for (const auto& s : sh)
      if (s.sh_type == want && s.sh_entsize == sizeof(Elf64_Sym) && s.sh_link < sh.size()) symtab = &s;
    if (symtab) break;
  }
  const uint64_t bias = LoadBias();
  if (symtab) {
    const Elf64_Shdr& str = sh[symtab->sh_link];
    std::vector<Elf64_Sym> raw(symtab->sh_size / sizeof(Elf64_Sym));
    t.strtab.resize(str.sh_size);
    if (ReadAt(fd, raw.data(), raw.size() * sizeof(Elf64_Sym), symtab->sh_offset) &&
        ReadAt(fd, t.strtab.data(), t.strtab.size(), str.sh_offset)) {
      for (const auto& s : raw) {
        if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value == 0 || s.st_name >= t.strtab.size()) continue;
        t.syms.push_back({s.st_value + bias, s.st_value + bias + std::max<uint64_t>(s.st_size, 1), s.st_name});
      }
    } else {
      t.strtab.clear();
    }
  }
  ::close(fd);
  std::sort(t.syms.begin(), t.syms.end(), [](const Sym& a, const Sym& b) { return a.start < b.start; });
  return t;
}

const Table& Symbols() {
  static const Table t = Load();  // read once, on the first lookup
  return t;
}

}  // namespace

std::optional<std::string> SymbolAt(uint64_t addr) {
  const Table& t = Symbols();
  auto it = std::upper_bound(t.syms.begin(), t.syms.end(), addr, [](uint64_t a, const Sym& s) { return a < s.start; });
  if (it == t.syms.begin()) return std::nullopt;
  --it;
  if (addr >= it->end) return std::nullopt;
  const char* mangled = t.strtab.c_str() + it->name;
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && d ? d : mangled;
  std::free(d);
  return name;
}

}  // namespace profiler
