#include "cmd/server/flags.h"

namespace flagset {

bool ParseBool(std::string_view s, bool* ok) {
  *ok = true;
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  *ok = false;
  return false;
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  bool* p = &bool_store_[name];
  *p = def;
  flags_[name] = Flag{true, std::move(usage), def ? "true" : "false", p, nullptr};
  return p;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  std::string* p = &string_store_[name];
  *p = def;
  flags_[name] = Flag{false, std::move(usage), def, nullptr, p};
  return p;
}

namespace {
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

std::string FlagSet::Usage() const {
  std::string u = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.is_bool) line += " string";
    // A one-letter boolean fits on its line; everything else continues on the next.
    if (line.size() <= 4) line += "\t";
    else line += "\n    \t";
    std::string usage = f.usage;
    for (std::size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) usage.replace(p, 1, "\n    \t");
    line += usage;
    bool zero = f.is_bool ? f.def == "false" : f.def.empty();
    if (!zero) line += f.is_bool ? " (default " + f.def + ")" : " (default " + Quote(f.def) + ")";
    u += line + "\n";
  }
  return u;
}

std::string FlagSet::Fail(const std::string& msg, std::FILE* out) {
  std::fprintf(out, "%s\n%s", msg.c_str(), Usage().c_str());
  return msg;
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args, std::FILE* out) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      Fail("bad flag syntax: " + a, out);
      return Result::kError;
    }
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        std::fprintf(out, "%s", Usage().c_str());
        return Result::kHelp;
      }
      Fail("flag provided but not defined: -" + name, out);
      return Result::kError;
    }
    Flag& f = it->second;
    if (f.is_bool) {
      if (has_value) {
        bool ok = false;
        bool v = ParseBool(value, &ok);
        if (!ok) {
          Fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error", out);
          return Result::kError;
        }
        *f.b = v;
      } else {
        *f.b = true;
      }
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) {
          Fail("flag needs an argument: -" + name, out);
          return Result::kError;
        }
        value = args[++i];
      }
      *f.s = value;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Result::kOk;
}

}  // namespace flagset
