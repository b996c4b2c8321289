/*
 * Turns engine results into plain values and assembles statements in which the first failure
 * sticks. Builder collects fragments with their arguments, Run executes the whole, and Single or
 * Texts reads the outcome, handing an earlier error on unchanged. The text helpers work byte by
 * byte, without a locale.
 */
#include "internal/core/media/store/devicedb/stmt.h"

namespace devicedb::detail {

orm::Result<std::int64_t> Single(const orm::Result<orm::Rows>& r) {
  if (!r) return std::unexpected(r.error());
  if (r->rows.empty() || r->rows[0].empty()) return orm::Fail(orm::Errc::kDatabase, "devicedb: no value returned");
  std::int64_t n = 0;
  if (auto st = orm::detail::ScanInt(r->rows[0][0], n); !st) return std::unexpected(st.error());
  return n;
}

orm::Result<std::vector<std::string>> Texts(const orm::Result<orm::Rows>& r) {
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> out;
  out.reserve(r->rows.size());
  for (const auto& row : r->rows) {
    std::string s;
    // A row without columns gives an empty text, so the output keeps one entry per row.
    if (!row.empty())
      if (auto st = orm::detail::ScanText(row[0], s); !st) return std::unexpected(st.error());
    out.push_back(std::move(s));
  }
  return out;
}

void Builder::Append(std::string_view frag, const std::vector<orm::Arg>& args) {
  // Once an append has failed, later ones are skipped, and Run returns that error instead of
  // executing a partial statement.
  if (!status_) return;
  status_ = orm::sql::AppendFragment(st_, frag, args);
}

orm::Result<orm::Rows> Builder::Run(orm::Executor& ex) const {
  if (!status_) return std::unexpected(status_.error());
  return ex.Exec(st_);
}

std::string Contains(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    // The backslash is escaped too, or it would act on the character after it: 5%_a becomes
    // %5\%\_a%.
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "%";
}

std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace devicedb::detail
