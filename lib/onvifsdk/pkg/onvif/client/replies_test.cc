// Whole replies as cameras send them (testdata/<Operation>.xml) decode into the typed records
// field by field: each record's JSON form must equal testdata/<Operation>.json.
#include "lib/onvifsdk/pkg/onvif/client/replies.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "lib/onvifsdk/pkg/onvif/client/replies_json.h"
#include "lib/onvifsdk/pkg/onvif/gosoap/soap.h"

namespace onvif {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <auto Read>
nlohmann::json AsJSON(const pugi::xml_node& response) {
  return ToJSON(Read(response));
}

TEST(Replies, WholeAnswersDecodeIntoEveryFieldOfTheirRecords) {
  struct Case {
    const char* operation;
    std::function<nlohmann::json(const pugi::xml_node&)> read;
  } cases[] = {
      {"GetCapabilities", AsJSON<ReadGetCapabilitiesResponse>},
      {"GetDeviceInformation", AsJSON<ReadGetDeviceInformationResponse>},
      // Two interfaces: the second overwrites what it holds (token, Enabled, Info) and adds Wi-Fi.
      {"GetNetworkInterfaces", AsJSON<ReadGetNetworkInterfacesResponse>},
      {"GetStorageConfigurations", AsJSON<ReadGetStorageConfigurationsResponse>},
      {"GetSystemDateAndTime", AsJSON<ReadGetSystemDateAndTimeResponse>},
      {"SystemReboot", AsJSON<ReadSystemRebootResponse>},
      // A full profile with every configuration, and a second with its video encoder only.
      {"GetProfiles", AsJSON<ReadGetProfilesResponse>},
      {"GetStreamUri", AsJSON<ReadMediaUriResponse>},
      // Default namespaces instead of prefixes.
      {"GetSnapshotUri", AsJSON<ReadMediaUriResponse>},
      {"GetPresets", AsJSON<ReadGetPresetsResponse>},
      {"SetPreset", AsJSON<ReadSetPresetResponse>},
      {"GetPresetTours", AsJSON<ReadGetPresetToursResponse>},
  };
  const std::string dir = std::string(OMBRINO_SOURCE_DIR) + "/lib/onvifsdk/pkg/onvif/client/testdata/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    auto env = gosoap::ParseDocument(ReadFile(dir + c.operation + ".xml"));
    ASSERT_TRUE(env) << env.error();
    auto response = gosoap::Child(env->Body(), std::string(c.operation) + "Response");
    ASSERT_TRUE(response);
    auto got = c.read(response);
    auto want = nlohmann::json::parse(ReadFile(dir + c.operation + ".json"), nullptr, false);
    if (want.is_discarded()) {
      ADD_FAILURE() << "no expected record; got:\n" << got.dump(2);
      continue;
    }
    EXPECT_EQ(got, want) << "differences: " << nlohmann::json::diff(want, got).dump(2) << "\ngot:\n" << got.dump(2);
  }
}

TEST(Replies, AMissingResponseElementGivesEmptyRecords) {
  pugi::xml_node none;
  EXPECT_EQ(ToJSON(ReadGetProfilesResponse(none)), nlohmann::json::array());
  auto caps = ReadGetCapabilitiesResponse(none);
  EXPECT_EQ(caps.Media.XAddr, "");
  EXPECT_FALSE(caps.Device.Security.TLS1_2);
  EXPECT_EQ(ReadGetPresetToursResponse(none).PresetTour.TourSpot.size(), 0u);
}

}  // namespace
}  // namespace onvif
