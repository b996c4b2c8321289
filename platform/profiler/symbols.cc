#include "platform/profiler/symbols.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace profiler {

namespace {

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

// The NUL-terminated name at off of the string table.
std::string NameAt(int fd, const Elf64_Shdr& str, uint64_t off) {
  std::string out;
  char buf[256];
  while (off < str.sh_size && out.size() < 64 * 1024) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, str.sh_size - off));
    ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(str.sh_offset + off));
    if (r <= 0) break;
    const char* nul = static_cast<const char*>(std::memchr(buf, '\0', static_cast<size_t>(r)));
    out.append(buf, nul ? static_cast<size_t>(nul - buf) : static_cast<size_t>(r));
    if (nul) break;
    off += static_cast<uint64_t>(r);
  }
  return out;
}

std::string Demangle(const std::string& mangled) {
  int status = 0;
  char* d = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  std::string name = status == 0 && d ? d : mangled;
  std::free(d);
  return name;
}

}  // namespace

// One pass over the symbol table (.symtab, or .dynsym when the file is stripped), read from the
// file and kept nowhere: the table of the static executable is tens of MB, and a debug request
// must not leave it in the heap.
std::vector<std::optional<std::string>> SymbolsAt(const std::vector<uint64_t>& addrs) {
  std::vector<std::optional<std::string>> out(addrs.size());
  if (addrs.empty()) return out;
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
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
  if (!symtab) {
    ::close(fd);
    return out;
  }
  const Elf64_Shdr& str = sh[symtab->sh_link];
  const uint64_t bias = LoadBias();
  // The addresses in order, each with its best symbol so far: the one that starts nearest
  // below it and still holds it.
  std::vector<size_t> order(addrs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return addrs[a] < addrs[b]; });
  struct Best {
    uint64_t start = 0;
    uint32_t name = 0;
    bool found = false;
  };
  std::vector<Best> best(addrs.size());
  std::vector<Elf64_Sym> chunk(4096);
  const uint64_t count = symtab->sh_size / sizeof(Elf64_Sym);
  for (uint64_t at = 0; at < count;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), count - at));
    if (!ReadAt(fd, chunk.data(), n * sizeof(Elf64_Sym), symtab->sh_offset + at * sizeof(Elf64_Sym))) break;
    at += n;
    for (size_t k = 0; k < n; ++k) {
      const Elf64_Sym& s = chunk[k];
      if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value == 0 || s.st_name >= str.sh_size) continue;
      uint64_t start = s.st_value + bias, end = start + std::max<uint64_t>(s.st_size, 1);
      auto it = std::lower_bound(order.begin(), order.end(), start, [&](size_t i, uint64_t v) { return addrs[i] < v; });
      for (; it != order.end() && addrs[*it] < end; ++it) {
        Best& b = best[*it];
        if (!b.found || start > b.start) b = {start, s.st_name, true};
      }
    }
  }
  for (size_t i = 0; i < addrs.size(); ++i)
    if (best[i].found) out[i] = Demangle(NameAt(fd, str, best[i].name));
  ::close(fd);
  return out;
}

std::optional<std::string> SymbolAt(uint64_t addr) { return SymbolsAt({addr})[0]; }

}  // namespace profiler
