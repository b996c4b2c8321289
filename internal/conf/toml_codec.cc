// config.toml: our own writer (the comments are part of the file), toml++ to read.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include <toml++/toml.h>

#include "internal/conf/conf.h"

namespace conf {
namespace {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
constexpr bool kIsTableList = std::is_same_v<T, std::vector<std::shared_ptr<VAZ>>>;

template <class T>
constexpr bool kIsSection = fn::Reflected<T> || kIsTableList<T>;

// Comment lines written above a key or a section header, by dotted path.
const std::unordered_map<std::string_view, std::string_view>& Comments() {
  static const std::unordered_map<std::string_view, std::string_view> kComments = {
      {"Server.PublicPrefix", "公共路由前缀，实验功能，仅供专业用户使用"},
      {"Server.Domain", "websocket/录像查看/语音对讲等连接地址\n如果为空时，默认为内网地址"},
      {"Server.StorageConsumerName", "消费者，集群部署时此参数必须唯一"},
      {"Server.VazSecret", "brisal 拉流访问秘钥"},
      {"Server.HTTP", "对外提供的 http 服务"},
      {"Server.HTTPS", "对外提供的 https 服务"},
      {"Server.WorkDir", "工作目录，存储快照/临时文件等数据"},
      {"Server.WWWDir", "前端文件目录，如果存在时优先读取此路径前端文件，相对路径时，其父目录为工作目录"},
      {"Server.EnabledPullStreamAuth", "拉流是否鉴权并设置有效期，防止恶意拉流"},
      {"Server.DefaultUsername", "系统默认用户名"},
      {"Server.DefaultPassword", "系统默认密码"},
      {"Server.DisabledCaptcha", "禁用验证码"},
      {"Server.EnabledOnvifDiscovery", "ONVIF 设备自动发现(WS-Discovery 组播探测局域网)，默认开启，设为 false 关闭"},
      {"Server.AlarmSenders", "允许推送报警(/alarms/notify)的地址或网段，本机与流媒体服务始终允许"},
      {"Server.AlarmSecret", "推送报警的密钥，请求头 X-Alarm-Secret 携带此值时允许任意来源，空串时不启用"},
      {"Server.PublicIPService", "公网 ip 查询服务(HTTPS，路径 /client/v1/Ip/getInfoNew)，主机[:端口]，空串时不查询，公网 ip 为空时使用内网 ip"},
      {"Server.IPLocationService", "ip 归属地查询服务(HTTP，路径 /ipJson.jsp)，主机[:端口]，空串时不查询"},
      {"Server.HTTP.LanIP", "内网 ip 地址，空串时会自动填充"},
      {"Server.HTTP.WanIP", "公网 ip 地址，空串时间会自动填充，应当手动填写"},
      {"Server.HTTP.Port", "http 端口"},
      {"Server.HTTP.AllowOrigins", "允许跨域的域名，示例 https://www.example.com"},
      {"Server.HTTP.Timeout", "请求超时时间"},
      {"Server.HTTP.JwtSecret", "jwt 秘钥，空串时，每次启动程序将随机赋值"},
      {"Server.HTTP.ThirdAuthURL", "第三方鉴权请求的服务地址"},
      {"Server.HTTP.AuthFailedRedirect", "第三方鉴权失败重定向地址，前端可读取 http header 'x-redirect' 读取到此配置内容"},
      {"Server.HTTP.RespHead", "响应头中增加标识[\"键:值\"]"},
      {"Server.HTTP.TrustedProxies", "可信反向代理的地址或网段，仅来自这些地址的请求头 X-Forwarded-For/X-Real-IP 被采信，默认为空"},
      {"Server.HTTP.Pprof.AccessIps", "访问白名单"},
      {"Server.HTTPS.Port", "https 端口"},
      {"Server.HTTPS.CertFile", "证书文件地址, 相对路径时, 其父目录为配置目录"},
      {"Server.HTTPS.KeyFile", "私钥文件地址, 相对路径时, 其父目录为配置目录"},
      {"Data.Database", "数据库支持 sqlite 和 postgres 两种，使用 sqlite 时 dsn 应当填写文件存储路径"},
      {"Data.Database.Dsn", "sqlite 相对路径时, 其父目录为配置目录"},
      {"Sip.Host", "tcp 主动式拉流语音对讲地址\n空串时，自动内网 IP，公网不填写会影响部分功能"},
      {"Sip.Port", "tcp/udp 端口"},
      {"Sip.Password", "设备注册密码，设备以此密码通过摘要认证注册\n为空且未开启开放注册时，首次启动自动生成"},
      {"Sip.AllowRegisterWithoutPassword", "开放注册：密码为空时允许设备无需密码注册(默认关闭，仅在可信网络中开启)"},
      {"Sip.PortStart", "tcp/udp 推流端口范围(指向 brisal 的端口)\ntcp 主动式对讲端口范围(指向本服务的端口)"},
      {"Sip.MaxKeepaliveDuration", "无人观看一定时间后，停流节省流量"},
      {"Sip.MaxConnsPerIP", "同一 IP 的 tcp 连接上限(同一 NAT 后的设备共用一个 IP)，0 时为 512，最多 10000"},
      {"VAZ.ServerID", "流媒体服务唯一标识"},
      {"VAZ.ServerName", "简单易懂的名称"},
      {"VAZ.LanIP", "此流媒体的内网 IP, 为空时默认填充内网，用于服务通讯/设备推流地址"},
      {"VAZ.WanIP", "此流媒体的拉流 IP, 为空时默认填充公网，用于设备推流地址"},
      {"VAZ.HTTPPort", "此流媒体的服务端口"},
      {"VAZ.HTTPSPort", "此流媒体的 HTTPS 服务端口"},
      {"VAZ.Domain", "公网域名"},
      {"VAZ.RTSPAddr", "rtsp 拉流地址"},
      {"VAZ.RTMPAddr", "rtmp 拉流地址"},
      {"VAZ.EnabledWanPull", "启用公网拉流"},
      {"VAZ.MaxLoadNum", "此流媒体的最大并发负载数量"},
      {"Log.Dir", "日志存储目录，不能使用特殊符号"},
      {"Log.Level", "记录级别 debug/info/warn/error"},
      {"Log.MaxAge", "保留日志多久，超过时间自动删除"},
      {"Log.RotationTime", "多久时间，分割一个新的日志文件"},
      {"Log.RotationSize", "多大文件，分割一个新的日志文件(MB)"},
      {"Plugin.NTDEnable", "是否显示云组网页面"},
      {"Plugin.EditPasswordEnable", "是否显示用户修改密码页面"},
      {"AI", "智能客服所用的对话模型服务"},
      {"AI.Endpoint", "对话补全接口地址，为空时不启用智能客服"},
      {"AI.Model", "模型名称"},
      {"AI.Key", "加密后的接口秘钥(十六进制，前 16 字节为 IV，AES-256-CFB)"},
      {"AI.KeySecret", "解密接口秘钥所用的 32 字节秘钥"},
  };
  return kComments;
}

std::string Join(std::string_view path, std::string_view name) {
  if (path.empty()) return std::string(name);
  std::string s(path);
  s += '.';
  s += name;
  return s;
}

// ---------- writing ----------

void WriteComment(std::string& out, const std::string& path) {
  auto it = Comments().find(path);
  if (it == Comments().end()) return;
  std::string_view c = it->second;
  while (true) {
    auto nl = c.find('\n');
    out += "# ";
    out += c.substr(0, nl);
    out += '\n';
    if (nl == std::string_view::npos) break;
    c.remove_prefix(nl + 1);
  }
}

bool NeedsBasic(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '\'') return true;
  }
  return false;
}

void WriteString(std::string& out, std::string_view s) {
  if (!NeedsBasic(s)) {
    out += '\'';
    out += s;
    out += '\'';
    return;
  }
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

template <class V>
void WriteValue(std::string& out, const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    WriteString(out, v);
  } else if constexpr (std::is_same_v<V, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<V>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<V, Duration>) {
    WriteString(out, v.MarshalText());
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      WriteString(out, v[i]);
    }
    out += ']';
  } else {
    static_assert(sizeof(V) == 0, "no TOML form for this field type");
  }
}

template <class T>
void WriteTable(std::string& out, const std::string& path, const T& rec);

template <class T>
void WriteKeys(std::string& out, const std::string& path, const T& rec) {
  fn::ForEachField(rec, [&](const auto& fd, const auto& v) {
    using V = std::decay_t<decltype(v)>;
    if constexpr (!kIsSection<V>) {
      std::string key_path = Join(path, fd.name);
      if constexpr (IsOptional<V>::value) {
        if (!v) return;
        WriteComment(out, key_path);
        out += fd.name;
        out += " = ";
        WriteValue(out, *v);
      } else {
        WriteComment(out, key_path);
        out += fd.name;
        out += " = ";
        WriteValue(out, v);
      }
      out += '\n';
    }
  });
}

template <class T>
bool HasKeys() {
  bool any = false;
  fn::ForEachFieldType<T>([&](const auto& fd) {
    using V = typename std::decay_t<decltype(fd)>::Member;
    if constexpr (!kIsSection<V>) any = true;
  });
  return any;
}

template <class T>
void WriteTable(std::string& out, const std::string& path, const T& rec) {
  if (!path.empty() && HasKeys<T>()) {
    if (!out.empty()) out += '\n';
    WriteComment(out, path);
    out += '[' + path + "]\n";
  }
  WriteKeys(out, path, rec);
  fn::ForEachField(rec, [&](const auto& fd, const auto& v) {
    using V = std::decay_t<decltype(v)>;
    std::string sub = Join(path, fd.name);
    if constexpr (fn::Reflected<V>) {
      WriteTable(out, sub, v);
    } else if constexpr (kIsTableList<V>) {
      for (const auto& entry : v) {
        if (!entry) continue;
        if (!out.empty()) out += '\n';
        out += "[[" + sub + "]]\n";
        WriteKeys(out, sub, *entry);
      }
    }
  });
}

// ---------- reading ----------

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const toml::node* Lookup(const toml::table& t, std::string_view name) {
  if (auto* n = t.get(name)) return n;
  for (const auto& [k, v] : t) {
    if (EqualFold(k.str(), name)) return &v;
  }
  return nullptr;
}

std::string TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "none";
  }
}

std::string Mismatch(const std::string& path, const toml::node& n, std::string_view want) {
  return "toml: line " + std::to_string(n.source().begin.line) + " (" + path + "): cannot decode TOML " + TypeName(n) +
         " into " + std::string(want);
}

using Status = std::expected<void, std::string>;

template <class T>
Status DecodeTable(const toml::table& t, const std::string& path, T& rec);

template <class V>
Status DecodeValue(const toml::node& n, const std::string& path, V& out) {
  if constexpr (std::is_same_v<V, std::string>) {
    auto s = n.value<std::string>();
    if (!n.is_string() || !s) return std::unexpected(Mismatch(path, n, "string"));
    out = *s;
  } else if constexpr (std::is_same_v<V, bool>) {
    if (!n.is_boolean()) return std::unexpected(Mismatch(path, n, "bool"));
    out = *n.value<bool>();
  } else if constexpr (std::is_integral_v<V>) {
    if (!n.is_integer()) return std::unexpected(Mismatch(path, n, "integer"));
    std::int64_t x = *n.value<std::int64_t>();
    if constexpr (std::is_unsigned_v<V>) {
      if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<V>::max())
        return std::unexpected("toml: line " + std::to_string(n.source().begin.line) + " (" + path + "): " +
                               std::to_string(x) + " is out of range");
    } else {
      if (x < std::numeric_limits<V>::min() || x > std::numeric_limits<V>::max())
        return std::unexpected("toml: line " + std::to_string(n.source().begin.line) + " (" + path + "): " +
                               std::to_string(x) + " is out of range");
    }
    out = static_cast<V>(x);
  } else if constexpr (std::is_same_v<V, Duration>) {
    auto s = n.value<std::string>();
    if (!n.is_string() || !s) return std::unexpected(Mismatch(path, n, "duration text"));
    auto r = out.UnmarshalText(*s);
    if (!r) return std::unexpected("toml: line " + std::to_string(n.source().begin.line) + " (" + path + "): " + r.error());
  } else if constexpr (IsOptional<V>::value) {
    typename V::value_type v{};
    if (auto r = DecodeValue(n, path, v); !r) return r;
    out = std::move(v);
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    const auto* arr = n.as_array();
    if (!arr) return std::unexpected(Mismatch(path, n, "list of strings"));
    std::vector<std::string> list;
    for (const auto& e : *arr) {
      std::string s;
      if (auto r = DecodeValue(e, path, s); !r) return r;
      list.push_back(std::move(s));
    }
    out = std::move(list);
  } else if constexpr (fn::Reflected<V>) {
    const auto* t = n.as_table();
    if (!t) return std::unexpected(Mismatch(path, n, "table"));
    return DecodeTable(*t, path, out);
  } else if constexpr (kIsTableList<V>) {
    const auto* arr = n.as_array();
    if (!arr) return std::unexpected(Mismatch(path, n, "array of tables"));
    V list;
    for (const auto& e : *arr) {
      const auto* t = e.as_table();
      if (!t) return std::unexpected(Mismatch(path, e, "table"));
      auto entry = std::make_shared<typename V::value_type::element_type>();
      if (auto r = DecodeTable(*t, path, *entry); !r) return r;
      list.push_back(std::move(entry));
    }
    out = std::move(list);
  } else {
    static_assert(sizeof(V) == 0, "no TOML form for this field type");
  }
  return {};
}

template <class T>
Status DecodeTable(const toml::table& t, const std::string& path, T& rec) {
  Status st;
  fn::ForEachField(rec, [&](const auto& fd, auto& v) {
    if (!st) return;
    const toml::node* n = Lookup(t, fd.name);
    if (!n) return;
    st = DecodeValue(*n, Join(path, fd.name), v);
  });
  return st;
}

}  // namespace

std::string EncodeConfig(const Bootstrap& bc) {
  std::string out;
  out.reserve(4096);
  WriteTable(out, "", bc);
  return out;
}

std::expected<void, std::vector<std::string>> DecodeWholeConfig(Bootstrap& out, std::string_view text) {
  toml::table t;
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(std::vector<std::string>{"toml: line " + std::to_string(e.source().begin.line) + " column " +
                                                    std::to_string(e.source().begin.column) + ": " +
                                                    std::string(e.description())});
  }
  // A file without these would start a program with no ports, database or logs.
  std::vector<std::string> errs;
  static constexpr std::string_view kRequired[][2] = {
      {"Server", ""}, {"Server", "HTTP"}, {"Server", "HTTPS"}, {"Data", ""}, {"Data", "Database"}, {"Sip", ""}, {"Log", ""}};
  for (const auto& r : kRequired) {
    const toml::node* n = Lookup(t, r[0]);
    if (n && !r[1].empty()) n = n->is_table() ? Lookup(*n->as_table(), r[1]) : nullptr;
    if (!n) errs.push_back("missing section [" + std::string(r[0]) + (r[1].empty() ? "" : "." + std::string(r[1])) + "]");
  }
  if (!Lookup(t, "VAZ")) errs.push_back("missing section [[VAZ]]");
  if (!errs.empty()) return std::unexpected(std::move(errs));
  Bootstrap next;
  if (auto r = DecodeTable(t, "", next); !r) return std::unexpected(std::vector<std::string>{r.error()});
  errs = Validate(next);
  if (!errs.empty()) return std::unexpected(std::move(errs));
  out = std::move(next);
  return {};
}

std::expected<void, std::string> DecodeConfig(Bootstrap& bc, std::string_view text) {
  toml::table t;
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected("toml: line " + std::to_string(e.source().begin.line) + " column " +
                           std::to_string(e.source().begin.column) + ": " + std::string(e.description()));
  }
  auto r = DecodeTable(t, "", bc);
  bc.Sip.SyncKeepalive();
  return r;
}

}  // namespace conf
