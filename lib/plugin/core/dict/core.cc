#include <algorithm>

#include "lib/plugin/core/dict/dict.h"
#include "lib/pkg/web/jsonx.h"
#include "lib/pkg/web/time_codec.h"

namespace dict {
namespace {

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

bool NotFound(const orm::Error& e) { return e == orm::ErrRecordNotFound; }

}  // namespace

Core::Core(std::shared_ptr<TypeStorer> types, std::shared_ptr<DataStorer> datas, slog::Logger log)
    : dType_(std::make_shared<conc::Map<std::string, DictDataInfo>>()),
      typeStore_(std::move(types)),
      dataStore_(std::move(datas)),
      log_(std::move(log)) {}

Res<DictType> Core::AddDictType(AddDictTypeInput in) const {
  in.Code = TrimSpace(in.Code);
  if (in.Code.empty()) return std::unexpected(web::ErrBadRequest.Msg("编码不能为空"));
  in.Name = TrimSpace(in.Name);
  if (in.Name.empty()) return std::unexpected(web::ErrBadRequest.Msg("名称不能为空"));
  DictType t{.ID = in.Code, .Code = in.Code, .Name = in.Name, .CreatedAt = orm::Now(), .UpdatedAt = orm::Now()};
  if (auto st = typeStore_->AddDictType(t); !st) {
    if (st.error() == orm::ErrDuplicatedKey)
      return std::unexpected(web::ErrBadRequest.Msg("编码已存在").Withf("code[{}]", in.Code));
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.AddDictType(&dic)", st.error().message()));
  }
  return t;
}

Status Core::EditDictType(const std::string& id, const std::string& name) const {
  if (id.empty()) return std::unexpected(web::ErrBadRequest.Msg("ID不能为空"));
  if (name.empty()) return std::unexpected(web::ErrBadRequest.Msg("名称不能为空"));
  DictType t;
  if (auto st = typeStore_->GetDictTypeByID(t, id); !st) {
    if (NotFound(st.error())) return std::unexpected(web::ErrBadRequest.Msg("字典不存在"));
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.store.GetByDictType(&dic, id[{}])", st.error().message(), id));
  }
  if (t.IsDefault) return std::unexpected(web::ErrUsedLogic.Msg("系统默认参数无法修改"));
  if (auto st = typeStore_->UpdateTypeByID(id, name); !st)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.UpdateTypeByID(id[{}],name[{}])",
                                               st.error().message(), id, name));
  return {};
}

Status Core::DeleteDictType(const std::string& id) const {
  DictType t;
  if (auto st = typeStore_->GetDictTypeByID(t, id); !st) {
    if (NotFound(st.error())) return std::unexpected(web::ErrBadRequest.Msg("字典不存在"));
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.store.GetByDictType(&dic, id[{}])", st.error().message(), id));
  }
  if (t.IsDefault) return std::unexpected(web::ErrUsedLogic.Msg("系统默认参数无法删除"));
  if (auto st = typeStore_->DeleteDictType(t.Code); !st)
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.store.DeleteDictType(code[{}])", st.error().message(), t.Code));
  return {};
}

Res<std::pair<std::vector<DictType>, int64_t>> Core::FindDictType(const FindDictTypeInput& in) const {
  std::vector<DictType> out;
  auto total = typeStore_->FindDictType(out, in.Name, in.pager.Limit(), in.pager.Offset());
  if (!total)
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.store.FindDictType(&list, input)", total.error().message()));
  return std::pair{std::move(out), *total};
}

Status Core::checkDictData(const DictData& d) const {
  if (d.Label.empty()) return std::unexpected(web::ErrBadRequest.Msg("标签不能为空"));
  if (d.Value.empty()) return std::unexpected(web::ErrBadRequest.Msg("值不能为空"));
  if (d.Code.empty()) return std::unexpected(web::ErrBadRequest.Msg("编码不能为空"));
  DictType t;
  if (auto st = typeStore_->GetDictTypeByCode(t, d.Code); !st) {
    if (NotFound(st.error()))
      return std::unexpected(web::ErrBadRequest.Msg("编码不存在").Withf("err[{}] code[{}]", st.error().message(), d.Code));
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.typeStore.GetDictTypeByCode(&typ, input.Code[{}])",
                                               st.error().message(), d.Code));
  }
  return {};
}

Res<DictData> Core::AddDictData(CreateDictDataInput in) const {
  in.Value = TrimSpace(in.Value);
  DictData d{.ID = in.Code + "_" + in.Value,
             .Label = in.Label,
             .Value = in.Value,
             .Sort = in.Sort,
             .Remark = in.Remark,
             .Enabled = in.Enabled,
             .CreatedAt = orm::Now(),
             .UpdatedAt = orm::Now(),
             .IsDefault = false,
             .Code = in.Code,
             .Flag = in.Flag};
  if (auto st = checkDictData(d); !st) return std::unexpected(st.error());
  if (auto st = dataStore_->AddDictData(d); !st) {
    if (st.error() == orm::ErrDuplicatedKey)
      return std::unexpected(
          web::ErrAccountDisabled.Msg("字典重复").Withf("code[{}] label[{}] value[{}]", d.Code, d.Label, d.Value));
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.dataStore.CreateDictData(&dic)", st.error().message()));
  }
  if (auto st = LoadDictData(d.Code); !st)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.LoadDictData(in.Code)", st.error().Text()));
  return d;
}

Res<DictData> Core::EditDictData(EditDictDataInput in, const std::string& id) const {
  in.Value = TrimSpace(in.Value);
  if (id.empty()) return std::unexpected(web::ErrBadRequest.Msg("ID不能为空"));
  DictData d;
  if (auto st = dataStore_->GetDictDataByID(d, id); !st) {
    if (NotFound(st.error())) return std::unexpected(web::ErrNotFound.With(st.error().message(), id));
    return std::unexpected(web::ErrStore.With(st.error().message(), id));
  }
  if (d.IsDefault) return std::unexpected(web::ErrAccountDisabled.Msg("系统默认参数无法修改"));
  d.Code = in.Code;
  d.Label = in.Label;
  d.Value = in.Value;
  d.Sort = in.Sort;
  d.Enabled = in.Enabled;
  d.Remark = in.Remark;
  d.Flag = in.Flag;
  d.UpdatedAt = orm::Now();
  if (auto st = checkDictData(d); !st) return std::unexpected(st.error());
  if (auto st = dataStore_->SaveDictData(d); !st)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.dataStore.SaveDictData(&dic)", st.error().message()));
  if (auto st = LoadDictData(d.Code); !st)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.LoadDictData(in.Code)", st.error().Text()));
  return d;
}

Status Core::DeleteDictData(const std::string& id) const {
  DictData d;
  if (auto st = dataStore_->GetDictDataByID(d, id); !st) {
    if (NotFound(st.error())) return std::unexpected(web::ErrNotFound.Msg("字典不存在").With(id));
    return std::unexpected(web::ErrStore.With(st.error().message(), id));
  }
  if (d.IsDefault) return std::unexpected(web::ErrUsedLogic.Msg("系统字典不可删除"));
  if (auto st = dataStore_->DeleteDictData(id); !st)
    return std::unexpected(web::ErrStore.With(st.error().message(), id));
  if (auto st = LoadDictData(d.Code); !st)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.LoadDictData(in.Code)", st.error().Text()));
  return {};
}

Res<std::pair<std::vector<DictData>, int64_t>> Core::FindDictData(const FindDictDataInput& in) const {
  std::vector<DictData> rows;
  auto total = dataStore_->FindDictData(rows, in.Code, in.Label);
  if (!total)
    return std::unexpected(web::ErrStore.Withf(
        "err[{}] := c.dataStore.FindDictData(&out,input.Code, input.Label)", total.error().message()));
  std::erase_if(rows, [&](const DictData& d) { return d.Flag != in.Flag; });
  return std::pair{std::move(rows), *total};
}

Status Core::LoadDictData(const std::string& code) const {
  std::vector<DictData> rows;
  if (auto st = dataStore_->GetDictDataByType(rows, code); !st)
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.dataStore.GetDictDataByType(&out, dType)", st.error().message()));
  if (log_.Enabled(slog::Level::kDebug))
    log_.Debug("load dict data", slog::String("type", code), slog::Json("data", jsonx::Marshal(rows)));
  dType_->Store(code, DictDataInfo{code, std::move(rows)});
  return {};
}

std::optional<DictDataInfo> Core::Cached(const std::string& code) const {
  auto [v, ok] = dType_->Load(code);
  if (!ok) return std::nullopt;
  return v;
}

}  // namespace dict
