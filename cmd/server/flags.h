// Command-line flags in the manner of Go's flag package: -name, --name, -name=value,
// -name value (not for booleans); parsing stops at the first argument that is not a flag
// or after "--". An undefined flag prints the error and the usage text on standard error.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace flagset {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  bool* Bool(std::string name, bool def, std::string usage);
  std::string* String(std::string name, std::string def, std::string usage);

  enum class Result { kOk, kHelp, kError };
  // On kError the error line and the usage text went to out.
  Result Parse(const std::vector<std::string>& args, std::FILE* out = stderr);
  // "Usage of <program>:" and one entry per flag, sorted by name.
  std::string Usage() const;
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    bool is_bool = false;
    std::string usage;
    std::string def;  // text of the default
    bool* b = nullptr;
    std::string* s = nullptr;
  };
  std::string Fail(const std::string& msg, std::FILE* out);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> bool_store_;
  std::map<std::string, std::string> string_store_;
  std::vector<std::string> rest_;
};

// Go's strconv.ParseBool: 1 t T TRUE true True / 0 f F FALSE false False.
bool ParseBool(std::string_view s, bool* ok);

}  // namespace flagset
