// The application's records of superior platforms and of the channels shared with each, and
// the store the cascade core keeps them in. The GB28181 library has records of its own in the
// enclosing namespace (::cascade::Cascade, ::cascade::ShareChannel); these are the stored ones.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/pkg/fn/reflect.h"
#include "lib/pkg/orm/error.h"
#include "lib/pkg/orm/time.h"
#include "lib/pkg/web/pager.h"

namespace cascade::app {

// One superior platform (table "cascades"), also the body of the add and edit routes.
struct Cascade {
  // Primary key of the table, so AddCascade fails with orm::ErrDuplicatedKey when the id is taken
  // and leaves the stored row as it was. It can't be changed through UpdateCascade, which puts the
  // old id back after the edit has run.
  std::string ServerID;
  // The store only keeps this flag. None of its queries reads it, so setting it makes no share
  // rows by itself.
  bool AllShareChannels = false;
  orm::Time CreatedAt, UpdatedAt;
  // ServerHost goes by two outside names: server_ip in JSON and server_host in the table. Raw SQL
  // has to use the second. The ports are text here, not numbers.
  std::string Name, ServerDomain, ServerHost, ServerPort, LocalIP, LocalPort, Username, Password;
  // Held in 64 bits here but in 32 bits in FindCascadesOutput, so a value above 2147483647 would
  // not fit there.
  std::int64_t Heartbeat = 0, Register = 0;
  std::string Transport;
  // Tagged omitempty, unlike AllShareChannels, so a reader of the JSON should take a missing key
  // as false.
  bool Enabled = false, EnabledRecord = false, EnabledPTZ = false;
  std::int32_t DirectorySize = 0;
  std::string Status;

  // The raw SQL of the store spells this name out as well, so a rename has to change both.
  std::string TableName() const { return "cascades"; }
  // One clock reading goes into both fields, so they are equal on a new row. Times already in the
  // record, such as ones read from a request body, are overwritten.
  void BeforeCreate() { CreatedAt = UpdatedAt = orm::Now(); }
  // CreatedAt is left alone, so the row keeps its creation time through edits.
  void BeforeUpdate() { UpdatedAt = orm::Now(); }
};

// One channel shared with one platform (table "cascade_with_channels", keyed by the pair).
struct CascadeWithChannels {
  // Withdrawing a channel clears this and keeps the row, so that its custom id is still there when
  // the channel is shared again. Code that reads share rows must check it, because FindAllChannels
  // and FindAllChannelsByCascadeID return withdrawn rows too.
  bool Enable = false;
  // ChannelID and CascadeID together are the key. DeviceID and BID are copied from the channel
  // when the row is made, and no store method refreshes them later. CustomID starts as the bid
  // unless the row was made by setting a custom id. Sharing channel c1 (device d1, bid b1) with p1
  // gives DeviceID d1, BID b1 and CustomID b1.
  std::string ChannelID, CascadeID, CustomID, DeviceID, BID;
  orm::Time CreatedAt, UpdatedAt;

  std::string TableName() const { return "cascade_with_channels"; }
  void BeforeCreate() { CreatedAt = UpdatedAt = orm::Now(); }
  // Raw UPDATE statements do not go through this method, which is why EditCustomIDForChannel sets
  // updated_at in its own SQL.
  void BeforeUpdate() { UpdatedAt = orm::Now(); }
};

// Every channel of the system with its share state toward one platform, a page at a time.
// Protocol and the sort key are accepted and not applied.
struct FindChannelsByCascadeInput {
  // Supplies both the limit and the offset, so a corrected size moves the pages with it. With 25
  // channels, page 3 and size 0, the size becomes 10, the offset 20, and the page holds the last 5
  // channels.
  web::PagerFilter PagerFilter;
  // An id that matches no share row is not an error: the same channels are listed, each as not
  // shared.
  std::string CascadeID;  // from the path
  std::string Protocol;
};

// One channel joined with its share row toward the platform asked for. A channel without such a
// row still appears, with CascadeID and CustomID empty and Enable false.
struct FindChannelsByCascadeOutput {
  // CascadeID tells two unshared states apart. When it is empty there is no share row. When it is
  // set and Enable is false, the channel was shared and then withdrawn, and CustomID still holds
  // its last value.
  std::string CascadeID, CustomID, Name, DeviceID, ChannelID, Bid;
  bool Enable = false;
  std::string Protocol;  // only GB28181 channels reach a superior's catalog
  std::string TableName() const { return "channels"; }  // scanned from the channel list
};

// Serves both sharing and withdrawing. The platform is not part of it and goes to the store as a
// separate argument.
struct EditChannelByCascadeInput {
  // An empty list changes nothing in either direction. An id given twice when sharing gives two
  // entries in the output but one row in the table.
  std::vector<std::string> ChannelIDs;
};

struct EditCustomIDForChannelInput {
  std::string CascadeID;  // from the path
  // ChannelID must name an existing share row or, failing that, an existing channel, otherwise the
  // edit ends in not-found. CustomID is stored as given: an empty one stays empty and is not
  // replaced by the bid.
  std::string ChannelID, CustomID;
  bool Enable = false;  // echoed, not applied
};

// No Storer method takes this record. The stored form of the flag is Cascade::AllShareChannels.
struct SetShareAllByCascadeInput {
  std::string CascadeID;  // from the path
  // A body that leaves the key out gives false, the same as asking for it to be off.
  bool AllShareChannels = false;
};

// One platform as the GB28181 library runs it.
struct FindCascadesOutput {
  // ServerIP has the same JSON key, server_ip, as Cascade::ServerHost, so clients see one name for
  // both records.
  std::string Name, ServerID, ServerDomain, ServerIP, ServerPort, LocalIP, LocalPort, Username, Password;
  std::int32_t Heartbeat = 0, Register = 0;
  std::string Transport;
  bool Enabled = false, EnabledRecord = false, EnabledPTZ = false;
  std::int32_t DirectorySize = 0;
  std::string Status;
  bool AllShareChannels = false;
  // Plain text here, while the stored record holds orm::Time, so filling one from the other takes
  // a conversion.
  std::string CreatedAt, UpdatedAt;
};

// The share state of one channel toward one platform.
struct ShareCount {
  std::string CustomID;
  // At least 1 in a successful result, and a withdrawn row counts too. A pair without a row comes
  // back as the not-found error, not as 0.
  std::int64_t N = 0;
};

// A channel of the device core by its protocol.
struct ChannelKind {
  // FindNonGBChannels fills these, so Protocol is not GB28181 in its results.
  std::string ID, Protocol;
  std::string TableName() const { return "channels"; }
};

// Lists to fill are appended to. Failures are the ORM's (not-found and duplicate-key
// included), unchanged.
class Storer {
 public:
  virtual ~Storer() = default;
  // The record is not const because the creation times are written into it. After success the
  // caller can read them from c.
  virtual orm::Status AddCascade(Cascade& c) = 0;
  // Shares the channels in one transaction: out gets each shared row, new or re-enabled.
  virtual orm::Status AddChannelByCascade(const EditChannelByCascadeInput& in, std::vector<CascadeWithChannels>& out,
                                          const std::string& cascadeID) = 0;
  // EditCustomIDForChannel relies on its not-found error to choose between updating a row and
  // making one.
  virtual orm::Result<ShareCount> CountCascadeWithChannels(const std::string& cascadeID,
                                                          const std::string& channelID) = 0;
  // Removes the share rows and leaves the platform's own row. Removing a platform completely takes
  // this and DelCascade, since neither statement touches the other's table.
  virtual orm::Status DelCachesByCascade(const std::string& cascadeID) = 0;
  // Succeeds as well when there is no such platform.
  virtual orm::Status DelCascade(const std::string& cascadeID) = 0;
  // The rows stay, not shared.
  virtual orm::Status DelChannelByCascade(const EditChannelByCascadeInput& in, const std::string& cascadeID) = 0;
  virtual orm::Status DelChannelByCascadeID(const std::string& cascadeID) = 0;
  // Deletes the device's share rows toward all platforms, and out gets the deleted rows, so the
  // caller can tell which platforms lost which channels. Two channels of d1, each shared with p1
  // and p2, give four rows.
  virtual orm::Status DelChannelByDeviceID(std::vector<CascadeWithChannels>& out, const std::string& deviceID) = 0;
  // The number of rows of the pair, or 1 for a row it created.
  virtual orm::Result<std::int64_t> EditCustomIDForChannel(const EditCustomIDForChannelInput& in) = 0;
  // Returns the rows of all platforms at once, without paging or a fixed order.
  virtual orm::Status FindAllChannels(std::vector<CascadeWithChannels>& out) = 0;
  virtual orm::Status FindAllChannelsByCascadeID(std::vector<CascadeWithChannels>& out,
                                                 const std::string& cascadeID) = 0;
  virtual orm::Result<std::int64_t> FindCascade(std::vector<Cascade>& out) = 0;
  // Returns the number of channels in the system, not the size of the page: 25 even when the last
  // page holds 5 rows.
  virtual orm::Result<std::int64_t> FindChannelsByCascade(std::vector<FindChannelsByCascadeOutput>& out,
                                                          const FindChannelsByCascadeInput& in) = 0;
  // The channels among ids that exist and are not GB28181 channels, in no fixed order.
  virtual orm::Status FindNonGBChannels(const std::vector<std::string>& ids, std::vector<ChannelKind>& out) = 0;
  // Locked read, edit, write back, in one transaction; no row: not found, edit not called.
  virtual orm::Status UpdateCascade(Cascade& out, const std::string& cascadeID,
                                    const std::function<void(Cascade&)>& edit) = 0;
};

}  // namespace cascade::app

// These tags set both the JSON keys and the columns, so a new member needs an entry here to take
// part in either. Where a tag has column:, raw SQL must use that name.
OMB_REFLECT(cascade::app::Cascade,
            OMB_FIELD(cascade::app::Cascade, ServerID, "ServerID",
                      R"(json:"server_id,omitempty" gorm:"primaryKey;comment:平台ID")"),
            OMB_FIELD(cascade::app::Cascade, AllShareChannels, "AllShareChannels",
                      R"(json:"all_share_channels" gorm:"notNull;default:false;comment:是否共享所有通道")"),
            OMB_FIELD(cascade::app::Cascade, CreatedAt, "CreatedAt",
                      R"(json:"created_at" gorm:"notNull;default:CURRENT_TIMESTAMP;index;comment:创建时间")"),
            OMB_FIELD(cascade::app::Cascade, UpdatedAt, "UpdatedAt",
                      R"(json:"updated_at" gorm:"notNull;default:CURRENT_TIMESTAMP;comment:更新时间")"),
            OMB_FIELD(cascade::app::Cascade, Name, "Name", R"(json:"name,omitempty" gorm:"notNull;default:'';comment:名称")"),
            OMB_FIELD(cascade::app::Cascade, ServerDomain, "ServerDomain",
                      R"(json:"server_domain,omitempty" gorm:"notNull;default:'';comment:上级域")"),
            OMB_FIELD(cascade::app::Cascade, ServerHost, "ServerHost",
                      R"(json:"server_ip,omitempty" gorm:"column:server_host;notNull;default:'';comment:服务 ip")"),
            OMB_FIELD(cascade::app::Cascade, ServerPort, "ServerPort",
                      R"(json:"server_port,omitempty" gorm:"notNull;default:'';comment:服务端口")"),
            OMB_FIELD(cascade::app::Cascade, LocalIP, "LocalIP",
                      R"(json:"local_ip,omitempty" gorm:"column:local_ip;notNull;default:'';comment:本地ip")"),
            OMB_FIELD(cascade::app::Cascade, LocalPort, "LocalPort",
                      R"(json:"local_port,omitempty" gorm:"notNull;default:'';comment:本地端口")"),
            OMB_FIELD(cascade::app::Cascade, Username, "Username",
                      R"(json:"username,omitempty" gorm:"notNull;default:'';comment:用户名")"),
            OMB_FIELD(cascade::app::Cascade, Password, "Password",
                      R"(json:"password,omitempty" gorm:"notNull;default:'';comment:密码")"),
            OMB_FIELD(cascade::app::Cascade, Heartbeat, "Heartbeat",
                      R"(json:"heartbeat,omitempty" gorm:"notNull;default:0;comment:心跳间隔")"),
            OMB_FIELD(cascade::app::Cascade, Register, "Register",
                      R"(json:"register,omitempty" gorm:"notNull;default:0;comment:注册间隔")"),
            OMB_FIELD(cascade::app::Cascade, Transport, "Transport",
                      R"(json:"transport,omitempty" gorm:"notNull;default:'';comment:传输协议")"),
            OMB_FIELD(cascade::app::Cascade, Enabled, "Enabled",
                      R"(json:"enabled,omitempty" gorm:"notNull;default:FALSE;comment:是否启用")"),
            OMB_FIELD(cascade::app::Cascade, EnabledRecord, "EnabledRecord",
                      R"(json:"enabled_record,omitempty" gorm:"notNull;default:FALSE;comment:是否启用录制")"),
            OMB_FIELD(cascade::app::Cascade, EnabledPTZ, "EnabledPTZ",
                      R"(json:"enabled_ptz,omitempty" gorm:"column:enabled_ptz;notNull;default:FALSE;comment:是否启用云台")"),
            OMB_FIELD(cascade::app::Cascade, DirectorySize, "DirectorySize",
                      R"(json:"directory_size,omitempty" gorm:"notNull;default:0;comment:目录大小")"),
            OMB_FIELD(cascade::app::Cascade, Status, "Status",
                      R"(json:"status,omitempty" gorm:"notNull;default:'';comment:级联状态")"));

// No tag marks a primary key here. The key is the pair of columns that AutoMigrate names. The
// columns have defaults, so an INSERT that gives only the pair is accepted.
OMB_REFLECT(cascade::app::CascadeWithChannels,
            OMB_FIELD(cascade::app::CascadeWithChannels, Enable, "Enable",
                      R"(json:"enable" gorm:"notNull;default:false;comment:是否共享")"),
            OMB_FIELD(cascade::app::CascadeWithChannels, ChannelID, "ChannelID",
                      R"(json:"channel_id" gorm:"notNull;default:'';comment:平台通道 ID")"),
            OMB_FIELD(cascade::app::CascadeWithChannels, CascadeID, "CascadeID",
                      R"(json:"cascade_id" gorm:"notNull;default:'';comment:级联上级平台 ID")"),
            OMB_FIELD(cascade::app::CascadeWithChannels, CustomID, "CustomID",
                      R"(json:"custom_id" gorm:"notNull;default:'';comment:自定义通道编码")"),
            OMB_FIELD(cascade::app::CascadeWithChannels, DeviceID, "DeviceID",
                      R"(json:"device_id" gorm:"notNull;default:'';index;comment:设备ID")"),
            OMB_FIELD(cascade::app::CascadeWithChannels, BID, "BID",
                      R"(json:"bid" gorm:"column:bid;notNull;default:'';comment:协议专属 id")"),
            OMB_FIELD(cascade::app::CascadeWithChannels, CreatedAt, "CreatedAt",
                      R"(json:"created_at" gorm:"notNull;default:CURRENT_TIMESTAMP;index;comment:创建时间")"),
            OMB_FIELD(cascade::app::CascadeWithChannels, UpdatedAt, "UpdatedAt",
                      R"(json:"updated_at" gorm:"notNull;default:CURRENT_TIMESTAMP;comment:更新时间")"));

OMB_REFLECT(cascade::app::FindChannelsByCascadeInput,
            OMB_FIELD(cascade::app::FindChannelsByCascadeInput, PagerFilter, "", ""),
            OMB_FIELD(cascade::app::FindChannelsByCascadeInput, CascadeID, "CascadeID", R"(json:"-" form:"-")"),
            OMB_FIELD(cascade::app::FindChannelsByCascadeInput, Protocol, "Protocol",
                      R"(json:"protocol" form:"protocol")"));

// The column names returned by the SELECT in FindChannelsByCascade have to match these: its id
// column lands in ChannelID, its custom_id in CustomID.
OMB_REFLECT(cascade::app::FindChannelsByCascadeOutput,
            OMB_FIELD(cascade::app::FindChannelsByCascadeOutput, CascadeID, "CascadeID", R"(json:"cascade_id")"),
            OMB_FIELD(cascade::app::FindChannelsByCascadeOutput, CustomID, "CustomID", R"(json:"custom_id")"),
            OMB_FIELD(cascade::app::FindChannelsByCascadeOutput, Name, "Name", R"(json:"name")"),
            OMB_FIELD(cascade::app::FindChannelsByCascadeOutput, DeviceID, "DeviceID", R"(json:"device_id")"),
            OMB_FIELD(cascade::app::FindChannelsByCascadeOutput, ChannelID, "ChannelID",
                      R"(json:"channel_id" gorm:"column:id")"),
            OMB_FIELD(cascade::app::FindChannelsByCascadeOutput, Bid, "Bid", R"(json:"bid" gorm:"column:bid")"),
            OMB_FIELD(cascade::app::FindChannelsByCascadeOutput, Enable, "Enable", R"(json:"enable")"),
            OMB_FIELD(cascade::app::FindChannelsByCascadeOutput, Protocol, "Protocol", R"(json:"protocol")"));

// Only column tags, since this record is read from the database and has no JSON form.
OMB_REFLECT(cascade::app::ChannelKind,
            OMB_FIELD(cascade::app::ChannelKind, ID, "ID", R"(gorm:"column:id")"),
            OMB_FIELD(cascade::app::ChannelKind, Protocol, "Protocol", R"(gorm:"column:protocol")"));

OMB_REFLECT(cascade::app::EditChannelByCascadeInput,
            OMB_FIELD(cascade::app::EditChannelByCascadeInput, ChannelIDs, "ChannelIDs", R"(json:"channel_ids")"));

// The tag "-" keeps the platform id out of the body, so the path alone decides which platform is
// edited.
OMB_REFLECT(cascade::app::EditCustomIDForChannelInput,
            OMB_FIELD(cascade::app::EditCustomIDForChannelInput, CascadeID, "CascadeID", R"(json:"-")"),
            OMB_FIELD(cascade::app::EditCustomIDForChannelInput, ChannelID, "ChannelID", R"(json:"channel_id")"),
            OMB_FIELD(cascade::app::EditCustomIDForChannelInput, CustomID, "CustomID", R"(json:"custom_id")"),
            OMB_FIELD(cascade::app::EditCustomIDForChannelInput, Enable, "Enable", R"(json:"enable")"));

OMB_REFLECT(cascade::app::SetShareAllByCascadeInput,
            OMB_FIELD(cascade::app::SetShareAllByCascadeInput, CascadeID, "CascadeID", R"(json:"-")"),
            OMB_FIELD(cascade::app::SetShareAllByCascadeInput, AllShareChannels, "AllShareChannels",
                      R"(json:"all_share_channels")"));

// No tag has omitempty, so zero and false are written out, unlike in the stored record. There are
// no column tags because this is not a table row.
OMB_REFLECT(cascade::app::FindCascadesOutput,
            OMB_FIELD(cascade::app::FindCascadesOutput, Name, "Name", R"(json:"name")"),
            OMB_FIELD(cascade::app::FindCascadesOutput, ServerID, "ServerID", R"(json:"server_id")"),
            OMB_FIELD(cascade::app::FindCascadesOutput, ServerDomain, "ServerDomain", R"(json:"server_domain")"),
            OMB_FIELD(cascade::app::FindCascadesOutput, ServerIP, "ServerIP", R"(json:"server_ip")"),
            OMB_FIELD(cascade::app::FindCascadesOutput, ServerPort, "ServerPort", R"(json:"server_port")"),
            OMB_FIELD(cascade::app::FindCascadesOutput, LocalIP, "LocalIP", R"(json:"local_ip")"),
            OMB_FIELD(cascade::app::FindCascadesOutput, LocalPort, "LocalPort", R"(json:"local_port")"),
            OMB_FIELD(cascade::app::FindCascadesOutput, Username, "Username", R"(json:"username")"),
            OMB_FIELD(cascade::app::FindCascadesOutput, Password, "Password", R"(json:"password")"),
            OMB_FIELD(cascade::app::FindCascadesOutput, Heartbeat, "Heartbeat", R"(json:"heartbeat")"),
            OMB_FIELD(cascade::app::FindCascadesOutput, Register, "Register", R"(json:"register")"),
            OMB_FIELD(cascade::app::FindCascadesOutput, Transport, "Transport", R"(json:"transport")"),
            OMB_FIELD(cascade::app::FindCascadesOutput, Enabled, "Enabled", R"(json:"enabled")"),
            OMB_FIELD(cascade::app::FindCascadesOutput, EnabledRecord, "EnabledRecord", R"(json:"enabled_record")"),
            OMB_FIELD(cascade::app::FindCascadesOutput, EnabledPTZ, "EnabledPTZ", R"(json:"enabled_ptz")"),
            OMB_FIELD(cascade::app::FindCascadesOutput, DirectorySize, "DirectorySize", R"(json:"directory_size")"),
            OMB_FIELD(cascade::app::FindCascadesOutput, Status, "Status", R"(json:"status")"),
            OMB_FIELD(cascade::app::FindCascadesOutput, AllShareChannels, "AllShareChannels",
                      R"(json:"all_share_channels")"),
            OMB_FIELD(cascade::app::FindCascadesOutput, CreatedAt, "CreatedAt", R"(json:"created_at")"),
            OMB_FIELD(cascade::app::FindCascadesOutput, UpdatedAt, "UpdatedAt", R"(json:"updated_at")"));
