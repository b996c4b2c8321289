// Host utilities: where the program lives, absolute paths, the host's addresses, free
// ports, public address and address location (both over outside services that are off
// unless configured), and the file listing, ageing and disk usage behind the file stores.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>


// The package "system"; the C library owns that name, so the namespace is sys.
namespace sys {

// ---- paths ----

// Lexical clean-up of a path: one slash between elements, "." dropped, ".." folded where
// it can be; "" becomes ".".
std::string Clean(std::string_view path);
// The folder that holds the running program's file; "." when it cannot be found.
std::string Executable();
// An absolute path comes back cleaned; any other is joined to Executable(). The error only
// when the program's file cannot be found.
std::expected<std::string, std::string> Abs(std::string_view path);

// ---- addresses and ports ----

// The host's LAN address: the local side of a UDP route toward a public address (nothing is
// sent), else the last usable IPv4 address of the interfaces; "" when there is none.
std::string LocalIP();
// True when the port cannot be listened on ("tcp" in any case checks TCP, anything else
// UDP); ports outside 0..65535 count as taken.
bool PortUsed(std::string_view protocol, std::int64_t port);

// The outside services; an empty host switches its lookup off (the default).
struct Services {
  std::string external_ip_host;  // HTTPS host[:port] answering /client/v1/Ip/getInfoNew
  std::string ip_location_host;  // HTTP host[:port] answering /ipJson.jsp
};
void SetServices(Services s);
Services GetServices();

// The host's public address from the public-address service.
std::expected<std::string, std::string> ExternalIP();

// Location of an address; JSON keys in this order.
struct Info {
  std::string IP, Pro, ProCode, City, CityCode, Region, RegionCode, Addr, RegionNames, Err;
};
// Fills info for addr: loopback and private addresses without any request ("内网 IP"),
// others from the location service. On failure info is emptied.
std::expected<void, std::string> IP2Info(std::string_view addr, Info& info);
// Decodes the location service's body (GB18030 JSON) into info.
std::expected<void, std::string> DecodeIPInfo(std::string_view gb18030_body, Info& info);
// The JSON text of an Info (keys ip, pro, proCode, city, cityCode, region, regionCode, addr,
// regionNames, err).
std::string InfoJSON(const Info& info);

// ---- files ----

struct FileInfo {
  std::string Path;  // the path under which the file was found
  std::string name;
  struct stat st {};

  const std::string& Name() const { return name; }
  std::int64_t Size() const { return st.st_size; }
  mode_t Mode() const { return st.st_mode; }
  bool IsDir() const { return S_ISDIR(st.st_mode); }
  std::chrono::system_clock::time_point ModTime() const;
  const struct stat& Sys() const { return st; }
};

// Every non-folder under folder (symbolic links not followed), oldest modification first.
std::expected<std::vector<FileInfo>, std::string> GlobFiles(std::string_view folder);
// Removes files from the front until count of them are gone (0 or less: one); failures are
// logged and skipped. Returns how many were removed; *tried (when given) is how many entries
// from the front were used up, removed or failed.
std::expected<int, std::string> CleanOldFiles(std::span<const FileInfo> files, int count,
                                              std::size_t* tried = nullptr);
// Used share of the file system holding path, in percent.
std::expected<double, std::string> DiskUsagePercent(std::string_view path);

}  // namespace sys
