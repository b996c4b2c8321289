// The chart page: one caption over a centred, wrapping row of line charts; scripts come from
// this server (same origin), so the page needs nothing from outside.
#include <nlohmann/json.hpp>

#include "lib/pkg/web/jsonx.h"
#include "vidadedav/pkg/httpapi/statsview/statsview.h"

namespace statsview {

namespace {

constexpr const char* kAssets = "/debug/statsview/statics/";

// The option record of one chart as echarts reads it.
nlohmann::json ChartOption(const viewer::LineChart& c) {
  nlohmann::json yAxis = {{"name", c.YAxisName}, {"type", "value"}};
  if (!c.YAxisLabel.empty()) yAxis["axisLabel"] = {{"show", true}, {"formatter", c.YAxisLabel}};
  if (c.YAxisLabelRotate != 0) yAxis["axisLabel"]["rotate"] = c.YAxisLabelRotate;
  nlohmann::json series = nlohmann::json::array();
  for (const auto& s : c.Series) series.push_back({{"name", s}, {"type", "line"}, {"data", nlohmann::json::array()}});
  return {{"title", {{"text", c.Title}}},
          {"legend", {{"show", true}}},
          {"tooltip", {{"show", true}, {"trigger", "axis"}}},
          {"xAxis", nlohmann::json::array({{{"name", "Time"}, {"type", "category"}, {"data", nlohmann::json::array()}}})},
          {"yAxis", nlohmann::json::array({yAxis})},
          {"series", series}};
}

bool BuiltinTheme(const std::string& t) { return t.empty() || t == "white" || t == "dark"; }

}  // namespace

std::string RenderPage(const std::vector<const viewer::LineChart*>& charts) {
  std::vector<std::string> themes;
  for (const auto* c : charts)
    if (!BuiltinTheme(c->Theme) && std::find(themes.begin(), themes.end(), c->Theme) == themes.end())
      themes.push_back(c->Theme);

  std::string h = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Statsview</title>\n";
  for (const char* s : {"echarts.min.js", "jquery.min.js"})
    h += std::string("<script src=\"") + kAssets + s + "\"></script>\n";
  for (const auto& t : themes) h += std::string("<script src=\"") + kAssets + "themes/" + t + ".js\"></script>\n";
  h += "<style>.caption{text-align:center;font:16px sans-serif;margin:12px}"
       ".box{display:flex;flex-wrap:wrap;justify-content:center}.item{margin:10px}</style>\n"
       "</head>\n<body>\n<div class=\"caption\">Stream server runtime statistics</div>\n<div class=\"box\">\n";
  for (const auto* c : charts)
    h += "<div class=\"item\" id=\"" + c->ChartID + "\" style=\"width:" + c->Width + ";height:" + c->Height +
         ";\"></div>\n";
  h += "</div>\n<script>\nwindow.charts = {};\n";
  for (const auto* c : charts) {
    std::string id, theme;
    jsonx::AppendString(id, c->ChartID);
    jsonx::AppendString(theme, c->Theme);
    std::string opt;
    jsonx::AppendJSON(opt, ChartOption(*c));
    h += "window.charts[" + id + "] = echarts.init(document.getElementById(" + id + "), " + theme + ");\n";
    h += "window.charts[" + id + "].setOption(" + opt + ");\n";
    h += c->JSFunction;
  }
  h += "</script>\n</body>\n</html>\n";
  return h;
}

}  // namespace statsview
