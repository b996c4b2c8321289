#include "cmd/server/brand.h"

namespace brand {

std::string Apply(std::string_view app_name, conf::Bootstrap& d) {
  if (app_name == "talvenor") return "Talvenor";
  if (app_name == "ombrino") return "Ombrino";
  if (app_name == "quenmark") return "Quenmark";
  if (app_name == "hestrova") {
    d.Server.HTTPS.Port = 0;  // HTTPS off
    d.Sip.Port = "25060";
    d.Plugin.NTDEnable = false;
    return "Varnhold|QZT";
  }
  return std::string(app_name);
}

}  // namespace brand
