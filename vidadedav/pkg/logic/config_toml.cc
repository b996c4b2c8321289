// vaz.toml into the record: keys are field names (any letter case), inlined parts share
// their table, and FENWO_<PATH> variables replace the values of keys the file holds.
// Values convert weakly (text to numbers and booleans, numbers to text, text lists split at
// commas), so that a value written as text in the file means what its variable would.
#include <cerrno>
#include <cstring>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <type_traits>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/config_text.h"

namespace logic {
namespace {

// Lets Table pick out shared_ptr fields at compile time, since these may have to be allocated
// before they are filled.
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

// An exact spelling wins over one that differs in case; failing that, the first match in the
// table's own order is taken. The result points into t.
const toml::node* Lookup(const toml::table& t, std::string_view name) {
  if (const toml::node* n = t.get(name)) return n;
  for (const auto& [k, v] : t) {
    if (EqualFold(k.str(), name)) return &v;
  }
  return nullptr;
}

// The root has an empty path, so its keys get no leading dot.
std::string Join(std::string_view path, std::string_view name) {
  if (path.empty()) return std::string(name);
  return fmt::format("{}.{}", path, name);
}

// The path "log.level" becomes the prefix followed by "_LOG_LEVEL". The cast to unsigned char is
// needed because toupper is undefined for negative char values.
std::string EnvName(std::string_view path) {
  std::string s(kEnvPrefix);
  s += '_';
  for (char c : path) s += c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A value to convert: either a node of the file or the text of a variable.
struct Source {
  // One of the two pointers is set, and text is looked at first. Both are borrowed, so the node or
  // string must outlive the Source.
  const toml::node* node = nullptr;
  const std::string* text = nullptr;

  std::string Describe() const {
    if (text) return fmt::format("\"{}\"", *text);
    switch (node->type()) {
      case toml::node_type::string: return fmt::format("\"{}\"", **node->as_string());
      case toml::node_type::integer: return std::to_string(**node->as_integer());
      case toml::node_type::floating_point: return fmt::format("{}", **node->as_floating_point());
      case toml::node_type::boolean: return **node->as_boolean() ? "true" : "false";
      case toml::node_type::table: return "a table";
      case toml::node_type::array: return "a list";
      default: return "a date or time";
    }
  }
  // Numbers, booleans and other non-string nodes give nullopt here, which sends the converters on
  // to their typed branches. Since a variable's text is always answered, those branches can rely
  // on node being set.
  std::optional<std::string> AsText() const {
    if (text) return *text;
    return node->value<std::string>();
  }
};

// Walks the record and the parsed tables side by side, recursing into nested records and handing
// plain fields to Value. The first failure is latched in err_ and turns the remaining work into
// no-ops; fields written before it keep their new values.
class Decoder {
 public:
  Decoder(const EnvLookup& env, std::string_view source) : env_(env), source_(source) {}

  template <class T>
  void Table(const toml::table& t, const std::string& path, T& rec) {
    fn::ForEachField(rec, [&](const auto& fd, auto& member) {
      // The field walk is not stopped from inside the callback, so each later field has to return
      // here once an error is set.
      if (!err_.empty()) return;
      using M = std::remove_cvref_t<decltype(member)>;
      if constexpr (fn::Reflected<M>) {
        // An embedded part with a toml tag has its own section under that name; without one, its
        // fields are read from the current table at the same path.
        if (fd.embedded()) {
          if (auto sub = fd.tag("toml")) {
            SubTable(t, Join(path, *sub), *sub, member);
          } else {
            Table(t, path, member);
          }
        } else {
          SubTable(t, Join(path, fd.name), fd.name, member);
        }
      } else if constexpr (IsSharedPtr<M>::value) {
        // An absent table leaves the pointer as it was, possibly null. An object that already
        // exists is filled in place, so values the file does not mention survive.
        const toml::node* n = Lookup(t, fd.name);
        if (!n) return;
        const toml::table* sub = n->as_table();
        if (!sub) return Fail(Join(path, fd.name), "is not a table");
        if (!member) member = std::make_shared<typename M::element_type>();
        Table(*sub, Join(path, fd.name), *member);
      } else {
        const toml::node* n = Lookup(t, fd.name);
        if (!n) return;  // absent keys have no variable either
        std::string key = Join(path, fd.name);
        // The variable is looked up by the declared field name, not by the spelling used in the
        // file.
        std::optional<std::string> env = env_ ? env_(EnvName(key)) : std::nullopt;
        Source src{n, nullptr};
        // An empty variable counts as unset and the file's value stays. The Source points into
        // env, which lives until Value returns.
        if (env && !env->empty()) src = Source{nullptr, &*env};
        Value(src, key, member);
      }
    });
  }

  const std::string& Err() const { return err_; }

 private:
  // Tables whose names differ only in letter case are one section: each is decoded in turn.
  template <class T>
  void SubTable(const toml::table& t, const std::string& path, std::string_view name, T& member) {
    // With both [Log] and [log] present, a field set in both ends with the value decoded last, and
    // a field set in one keeps that value. No match leaves member untouched.
    for (const auto& [k, v] : t) {
      if (!EqualFold(k.str(), name)) continue;
      const toml::table* sub = v.as_table();
      if (!sub) return Fail(path, "is not a table");
      Table(*sub, path, member);
      if (!err_.empty()) return;
    }
  }

  void Fail(const std::string& key, std::string_view why) {
    // Later failures are dropped so that the message names the first cause.
    if (err_.empty()) err_ = fmt::format("{}: {} {}", source_, key, why);
  }
  void Mismatch(const Source& src, const std::string& key, std::string_view want) {
    Fail(key, fmt::format("cannot be {} (value {})", want, src.Describe()));
  }

  // The converter is chosen at compile time from the field type. bool must be tested before the
  // integral case, because it is an integral type too and would otherwise go to Integer.
  template <class V>
  void Value(const Source& src, const std::string& key, V& out) {
    if constexpr (std::is_same_v<V, std::string>) {
      String(src, key, out);
    } else if constexpr (std::is_same_v<V, bool>) {
      Bool(src, key, out);
    } else if constexpr (std::is_enum_v<V>) {
      // The number lands in a temporary of the underlying type, so a failed conversion leaves the
      // enum as it was.
      std::underlying_type_t<V> u{};
      if (Integer(src, key, u)) out = static_cast<V>(u);
    } else if constexpr (std::is_integral_v<V>) {
      Integer(src, key, out);
    } else if constexpr (std::is_floating_point_v<V>) {
      Float(src, key, out);
    } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
      List(src, key, out);
    } else {
      // The condition depends on V, so it fires only when a field of an unsupported type reaches
      // this branch.
      static_assert(sizeof(V) == 0, "no TOML form for this field type");
    }
  }

  void String(const Source& src, const std::string& key, std::string& out) {
    if (auto s = src.AsText()) {
      out = *s;
      return;
    }
    const toml::node& n = *src.node;
    // Booleans become "1" or "0", not "true" or "false"; ParseBoolText reads both forms back.
    if (auto i = n.as_integer()) out = std::to_string(**i);
    else if (auto f = n.as_floating_point()) out = fmt::format("{}", **f);
    else if (auto b = n.as_boolean()) out = **b ? "1" : "0";
    else Mismatch(src, key, "text");
  }

  void Bool(const Source& src, const std::string& key, bool& out) {
    if (auto s = src.AsText()) {
      // Empty text means false here, as it means 0 for numbers. It can only come from the file,
      // since empty variables are dropped in Table.
      if (s->empty()) {
        out = false;
      } else if (auto b = ParseBoolText(*s)) {
        out = *b;
      } else {
        Mismatch(src, key, "true or false");
      }
      return;
    }
    const toml::node& n = *src.node;
    if (auto b = n.as_boolean()) out = **b;
    else if (auto i = n.as_integer()) out = **i != 0;
    else if (auto f = n.as_floating_point()) out = **f != 0;
    else Mismatch(src, key, "true or false");
  }

  // Returns true once out is written; on failure the error is recorded and out is unchanged.
  // Signed text and file values pass through the int64 x and the shared range checks at the end,
  // while unsigned text returns early.
  template <class V>
  bool Integer(const Source& src, const std::string& key, V& out) {
    std::int64_t x = 0;
    bool neg_ok = std::is_signed_v<V>;
    if (auto s = src.AsText()) {
      if (s->empty()) {
        out = 0;
        return true;
      }
      if constexpr (std::is_signed_v<V>) {
        auto v = ParseIntText(*s);
        if (!v) return Mismatch(src, key, "a whole number"), false;
        x = *v;
      } else {
        // Unsigned text is handled apart from x because values above INT64_MAX would not fit
        // there. For an 8-bit field, "300" parses but exceeds 255 and is reported as out of range.
        auto v = ParseUintText(*s);
        if (!v) return Mismatch(src, key, "a whole number of 0 or more"), false;
        if (*v > static_cast<std::uint64_t>(std::numeric_limits<V>::max()))
          return Fail(key, fmt::format("{} is out of range", *s)), false;
        out = static_cast<V>(*v);
        return true;
      }
    } else {
      const toml::node& n = *src.node;
      if (auto i = n.as_integer()) {
        x = **i;
      } else if (auto f = n.as_floating_point()) {
        double d = **f;
        // Casting a double outside the int64 range is undefined, so the limits sit just inside
        // roughly 9.22e18, and NaN and infinities are refused as well.
        if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return Fail(key, fmt::format("{} is out of range", d)), false;
        // The fraction is cut toward zero: 2.9 gives 2, and -0.5 gives 0, which even an unsigned
        // field accepts.
        x = static_cast<std::int64_t>(d);
      } else if (auto b = n.as_boolean()) {
        x = **b ? 1 : 0;
      } else {
        return Mismatch(src, key, "a whole number"), false;
      }
    }
    // This must come before the unsigned comparison below, where -1 would convert to
    // 18446744073709551615 and pass for a 64-bit field.
    if (!neg_ok && x < 0) return Fail(key, fmt::format("{} is below 0", x)), false;
    if constexpr (std::is_signed_v<V>) {
      if (x < std::numeric_limits<V>::min() || x > std::numeric_limits<V>::max())
        return Fail(key, fmt::format("{} is out of range", x)), false;
    } else {
      if (static_cast<std::uint64_t>(x) > static_cast<std::uint64_t>(std::numeric_limits<V>::max()))
        return Fail(key, fmt::format("{} is out of range", x)), false;
    }
    out = static_cast<V>(x);
    return true;
  }

  template <class V>
  void Float(const Source& src, const std::string& key, V& out) {
    if (auto s = src.AsText()) {
      if (s->empty()) {
        out = 0;
        return;
      }
      auto v = ParseFloatText(*s);
      if (!v) return Mismatch(src, key, "a number");
      out = static_cast<V>(*v);
      return;
    }
    // Integers widen to floating point, but a boolean is a mismatch here, unlike in Integer.
    const toml::node& n = *src.node;
    if (auto f = n.as_floating_point()) out = static_cast<V>(**f);
    else if (auto i = n.as_integer()) out = static_cast<V>(**i);
    else Mismatch(src, key, "a number");
  }

  void List(const Source& src, const std::string& key, std::vector<std::string>& out) {
    if (auto s = src.AsText()) {
      // Pieces are not trimmed: "a, b" gives "a" and " b". Empty text gives an empty list.
      out = SplitComma(*s);
      return;
    }
    const toml::array* arr = src.node->as_array();
    if (!arr) return Mismatch(src, key, "a list of texts");
    // Elements are collected aside, so a bad one leaves the field's previous list intact.
    std::vector<std::string> list;
    for (const auto& e : *arr) {
      std::string s;
      // Elements convert like single text fields, so [1, true] gives "1" and "1", while a nested
      // table or list fails under the list's own key.
      String(Source{&e, nullptr}, key, s);
      if (!err_.empty()) return;
      list.push_back(std::move(s));
    }
    out = std::move(list);
  }

  // Held by reference, so the lookup must outlive the decoder; the source name is copied.
  const EnvLookup& env_;
  std::string source_;
  std::string err_;
};

// Turns the parser's exception into a returned message with line and column, so callers handle
// syntax errors and decoding errors the same way.
std::expected<toml::table, std::string> Parse(std::string_view text, std::string_view source_name) {
  try {
    return toml::parse(text, source_name);
  } catch (const toml::parse_error& e) {
    return std::unexpected(fmt::format("{}: line {} column {}: {}", source_name, e.source().begin.line,
                                       e.source().begin.column, e.description()));
  }
}

std::expected<void, std::string> Decode(Config& cfg, const toml::table& root, const EnvLookup& env,
                                        std::string_view source_name) {
  Decoder d(env, source_name);
  d.Table(root, "", cfg);
  if (!d.Err().empty()) return std::unexpected(d.Err());
  return {};
}

}  // namespace

// Copies the value, since the buffer behind getenv can change with later changes to the
// environment. A variable set to nothing gives an empty string, not nullopt.
std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Values already in cfg act as defaults for keys the text lacks. Syntax errors leave cfg
// untouched; decoding errors can leave it partly filled.
std::expected<void, std::string> DecodeVazToml(Config& cfg, std::string_view text, const EnvLookup& env,
                                               std::string_view source_name) {
  auto root = Parse(text, source_name);
  if (!root) return std::unexpected(root.error());
  return Decode(cfg, *root, env, source_name);
}

// Reads vaz.toml from conf_dir, or from the current directory when that is empty, and throws
// ConfigError if reading, parsing or decoding fails.
void setupConfig(Config& cfg, const std::string& conf_dir) {
  std::string path = (conf_dir.empty() ? std::string(".") : conf_dir) + "/vaz.toml";
  auto text = ReadFileText(path);
  if (!text) throw ConfigError(fmt::format("读取配置失败 read {}: {}", path, text.error()));
  // Parsing finishes before cfg is first changed, so an unreadable or malformed file leaves the
  // log settings as they were.
  auto root = Parse(*text, path);
  if (!root) throw ConfigError("读取配置失败 " + root.error());
  // The file must give the log section itself: this form applies no log defaults.
  cfg.LogConfig = ZeroLogOption();
  if (auto r = Decode(cfg, *root, ProcessEnv, path); !r) throw ConfigError("解析配置失败 " + r.error());
}

}  // namespace logic
