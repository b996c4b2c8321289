// The device API catalogue as the runtime holds it: what the descriptors declare, each
// message kind's bytes against protoc --encode of the same text form, and the JSON mapping.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "api/device/catalogue.h"
#include "device/device.pb.h"
#include "device/error.pb.h"
#include "tests/support/process_dir.h"

namespace {

namespace pb = google::protobuf;
namespace fs = std::filesystem;

// The file descriptor is reached through a generated class, so these tests look at the very object
// the generated code registered. ReplyOK serves only as a handle: any other message of the same
// file would lead to the same descriptor.
const pb::FileDescriptor* DeviceFile() { return api::device::ReplyOK::descriptor()->file(); }

// Counts the types below d at every depth, without d itself. For this schema the 75 top-level
// messages plus 21 nested ones give the 96 that Register() demands, so a schema change must update
// both places.
int CountNested(const pb::Descriptor* d) {
  int n = d->nested_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountNested(d->nested_type(i));
  return n;
}

TEST(DeviceApi, DescriptorsHoldEveryMessageAndMethod) {
  const auto* f = DeviceFile();
  EXPECT_EQ(f->name(), "device/device.proto");
  EXPECT_EQ(f->package(), "api.device");
  EXPECT_EQ(f->options().go_package(), "peltra/api/device;device");
  // An assertion rather than an expectation: the fixed indexes below run up to 74 and would be out
  // of range in a shorter file.
  ASSERT_EQ(f->message_type_count(), 75);
  int nested = 0, enums = f->enum_type_count();
  for (int i = 0; i < f->message_type_count(); ++i) {
    nested += CountNested(f->message_type(i));
    // Adds the enums declared directly in a top-level message; one declared deeper down would not
    // be counted here.
    enums += f->message_type(i)->enum_type_count();
  }
  EXPECT_EQ(nested, 21);  // one of them the map's entry
  EXPECT_EQ(enums, 1);
  // Positions that the other cores rely on.
  EXPECT_EQ(f->message_type(0)->name(), "GetGBDeviceConfigBasicRequest");
  EXPECT_EQ(f->message_type(21)->name(), "HealthCheckResponse");
  EXPECT_EQ(f->message_type(57)->name(), "RefreshCatalogRequest");
  EXPECT_EQ(f->message_type(58)->name(), "RecordControlRequest");
  EXPECT_EQ(f->message_type(74)->name(), "PresetRequest");
  // A map field is stored as a repeated field of a synthetic nested type, which this option marks.
  // It is the one type that ForEachMessage leaves out.
  EXPECT_TRUE(api::device::FindRecordByMonthsReply::descriptor()->nested_type(0)->options().map_entry());

  ASSERT_EQ(f->service_count(), 1);
  const auto* s = f->service(0);
  EXPECT_EQ(s->full_name(), "api.device.Device");
  ASSERT_EQ(s->method_count(), 52);
  EXPECT_EQ(s->method(0)->name(), "health");
  EXPECT_EQ(s->method(51)->name(), "EhomeUserSearch");
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    // Exactly one method streams from the client and exactly one other from the server, so
    // inserting a method before either shifts the index and fails here.
    EXPECT_EQ(m->client_streaming(), i == 34) << m->name();
    EXPECT_EQ(m->server_streaming(), i == 45) << m->name();
  }
  EXPECT_EQ(s->method(34)->name(), "GBTalk");
  EXPECT_EQ(s->method(45)->name(), "GBPlaybackDownload");
  // This output type is named as a request, and the input of method 36 is named as a reply. The
  // types are part of the interface, so changing them to suit their names would break callers.
  EXPECT_EQ(s->method(14)->output_type()->name(), "SetRecordPlansRequest");
  EXPECT_EQ(s->method(36)->input_type()->name(), "GBBaseConfigReply");

  const auto* e = api::device::ErrorReason_descriptor();
  EXPECT_EQ(e->file()->name(), "device/error.proto");
  EXPECT_EQ(e->file()->message_type_count(), 0);
  EXPECT_EQ(e->file()->options().java_package(), "api.device");
  EXPECT_TRUE(e->file()->options().java_multiple_files());
  ASSERT_EQ(e->value_count(), 11);
  EXPECT_EQ(e->FindValueByNumber(10)->name(), "DeviceResponseTimeout");
}

TEST(DeviceApi, StartUpRegistrationFindsBothFilesWhole) {
  auto r = apidevice::Register();
  ASSERT_TRUE(r) << r.error();
  const auto* pool = pb::DescriptorPool::generated_pool();
  // A nested type is looked up by the dotted path through its outer message.
  EXPECT_NE(pool->FindMessageTypeByName("api.device.SubscribeRequest.Config"), nullptr);
  EXPECT_NE(pool->FindEnumTypeByName("api.device.ErrorReason"), nullptr);
}

// Every field of m and of its messages set to a value that is not the zero value.
void Fill(pb::Message& m, int depth, std::mt19937& rng) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    // Repeated fields get two elements, so their order is compared too. The string, bytes and
    // message cases can add elements; the number cases call singular setters, which reflection
    // refuses on a repeated field.
    int reps = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < reps; ++k) {
      // The non-ASCII ending takes UTF-8 through the text form and back as well.
      const std::string text = f->name() + "-" + std::to_string(rng() % 1000) + " 中";
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_STRING:
          if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
            // The explicit length is needed because the literal starts with a zero byte and would
            // otherwise end there. 0xff is not valid UTF-8, so this value suits a bytes field but
            // not a string field.
            std::string b("\x00\xff\x01", 3);
            f->is_repeated() ? r->AddString(&m, f, b) : r->SetString(&m, f, b);
          } else {
            f->is_repeated() ? r->AddString(&m, f, text) : r->SetString(&m, f, text);
          }
          break;
        // Gives -1 to -300. A negative value in a plain int32 field is sign-extended to a ten-byte
        // varint, a form that positive values would not exercise.
        case pb::FieldDescriptor::CPPTYPE_INT32: r->SetInt32(&m, f, -1 - static_cast<int>(rng() % 300)); break;
        // Larger than 32 bits can hold, so a truncated value would show up.
        case pb::FieldDescriptor::CPPTYPE_INT64: r->SetInt64(&m, f, 1700000000123LL + rng() % 1000); break;
        case pb::FieldDescriptor::CPPTYPE_BOOL: r->SetBool(&m, f, true); break;
        // 0.5 is exact in binary, so printing it as text and parsing it again loses nothing.
        case pb::FieldDescriptor::CPPTYPE_FLOAT: r->SetFloat(&m, f, 0.5f); break;
        case pb::FieldDescriptor::CPPTYPE_ENUM: r->SetEnumValue(&m, f, 2); break;
        case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
          // Stops message types that contain themselves. A message at depth 3 still gets its
          // children, but those, at depth 4, keep their own message fields unset.
          if (depth > 3) break;
          pb::Message* sub = f->is_repeated() ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
          // Reflection shows a map entry as a message with key and value fields. The index k makes
          // the keys differ, "2026-01" and "2026-02"; equal keys would collapse into one entry.
          if (f->is_map()) {
            const auto* kd = sub->GetDescriptor();
            sub->GetReflection()->SetString(sub, kd->FindFieldByName("key"), "2026-0" + std::to_string(k + 1));
            sub->GetReflection()->SetString(sub, kd->FindFieldByName("value"), "1,2,3");
          } else {
            Fill(*sub, depth + 1, rng);
          }
          break;
        }
        // A schema field of a kind not handled above, such as double or an unsigned integer, fails
        // the test instead of staying silently unset.
        default: ADD_FAILURE() << "unexpected field type " << f->full_name();
      }
    }
  }
}

// protoc --encode of the text form; the encoded bytes or nullopt.
std::optional<std::string> ProtocEncode(const std::string& type, const std::string& text) {
  // One directory serves all calls, and each call overwrites the same two files, so calls must not
  // overlap.
  static const testsupport::ProcessDir dir("device_api");
  const fs::path in = dir.path / "in.txt", out = dir.path / "out.bin";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before protoc reads it. A named stream would have to be closed by hand.
  std::ofstream(in, std::ios::binary) << text;
  const std::string cmd = std::string(OMBRINO_PROTOC) + " --encode=" + type + " -I " + OMBRINO_PROTO_DIR +
                          " device/device.proto < " + in.string() + " > " + out.string();
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::ifstream f(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Lists a type before the types nested in it. A map entry is skipped because it is encoded as part
// of the message that owns the map.
void ForEachMessage(const pb::Descriptor* d, std::vector<const pb::Descriptor*>& out) {
  if (!d->options().map_entry()) out.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) ForEachMessage(d->nested_type(i), out);
}

TEST(DeviceApi, EveryMessageKindEncodesAsProtocDoes) {
  std::vector<const pb::Descriptor*> all;
  for (int i = 0; i < DeviceFile()->message_type_count(); ++i) ForEachMessage(DeviceFile()->message_type(i), all);
  ASSERT_EQ(all.size(), 95u);  // 96 with the map entry
  // The fixed seed makes a failing message come out the same on the next run.
  std::mt19937 rng(7);
  for (const auto* d : all) {
    SCOPED_TRACE(d->full_name());
    // The factory keeps ownership of the prototype; New() makes a separate message that the caller
    // must free.
    std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
    Fill(*m, 0, rng);
    std::string text;
    ASSERT_TRUE(pb::TextFormat::PrintToString(*m, &text));
    auto want = ProtocEncode(d->full_name(), text);
    ASSERT_TRUE(want) << text;
    if (d->FindFieldByName("result") && d->FindFieldByName("result")->is_map()) {
      // Map entries have no fixed order on the wire: compare what they decode to.
      std::unique_ptr<pb::Message> back(m->New());
      ASSERT_TRUE(back->ParseFromString(*want));
      // The encoded size does not depend on the order of the entries, so it can be compared where
      // the bytes cannot.
      EXPECT_EQ(back->ByteSizeLong(), m->ByteSizeLong());
      continue;
    }
    EXPECT_EQ(m->SerializeAsString(), *want) << text;
    // And the empty message is empty on the wire.
    std::unique_ptr<pb::Message> empty(m->New());
    EXPECT_EQ(empty->SerializeAsString(), "");
  }
}

TEST(DeviceApi, WireEdgeCases) {
  using namespace api::device;
  // A field that the schema leaves free (10 of GBCascadsReply) survives decode and encode.
  const std::string foreign = std::string("\x0a\x01x", 3) + std::string("\x50\x07", 2);
  GBCascadsReply c;
  ASSERT_TRUE(c.ParseFromString(foreign));
  EXPECT_EQ(c.name(), "x");
  // Unknown fields are written after the known ones. The input already has field 10 behind field
  // 1, so the bytes come back in the same order.
  EXPECT_EQ(c.SerializeAsString(), foreign);
  // An enumeration number without a name keeps its number.
  HealthCheckResponse h;
  ASSERT_TRUE(h.ParseFromString(std::string("\x08\x07", 2)));
  EXPECT_EQ(static_cast<int>(h.status()), 7);
  EXPECT_EQ(h.SerializeAsString(), std::string("\x08\x07", 2));
  EXPECT_EQ(HealthCheckResponse::ServingStatus_Name(HealthCheckResponse::SERVING), "SERVING");
  // A present but empty message field is two bytes; an absent one nothing.
  SubscribeRequest s;
  EXPECT_EQ(s.SerializeAsString(), "");
  // Asking for the mutable message is enough to make it present, though nothing is set in it. Its
  // tag is (5 << 3) | 2 = 0x2a, followed by a length of 0.
  s.mutable_gb();
  EXPECT_EQ(s.SerializeAsString(), std::string("\x2a\x00", 2));
  EXPECT_FALSE(s.gb().catalog());
  // ProtocEncode returns an optional, and an empty one never equals a string, so a failed protoc
  // run fails the comparison too.
  EXPECT_EQ(ProtocEncode("api.device.SubscribeRequest", "gb {}\n"), std::string("\x2a\x00", 2));
  // 0.5 travels exactly as a 32-bit float.
  GBPlaybackControlRequest p;
  p.set_scale(0.5f);
  EXPECT_EQ(p.SerializeAsString(), ProtocEncode("api.device.GBPlaybackControlRequest", "scale: 0.5\n"));
  // Getters of an absent message answer zero values.
  GetGBDeviceConfigBasicResponse r;
  // The getter returns a shared default instance and does not create the field, as the
  // has_config() check after it confirms.
  EXPECT_EQ(r.config().heart_beat_interval(), 0);
  EXPECT_FALSE(r.has_config());
}

// Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns a
// string.
std::string Json(const pb::Message& m) {
  std::string out;
  EXPECT_TRUE(pb::util::MessageToJsonString(m, &out).ok());
  return out;
}

TEST(DeviceApi, JsonMapping) {
  using namespace api::device;
  GBDeviceConfigBasic b;
  b.set_name("cam");
  b.set_heart_beat_interval(60);
  // The JSON mapping writes 64-bit integers as strings, hence "60" in quotes, and leaves out the
  // count, which is still zero.
  EXPECT_EQ(Json(b), R"({"name":"cam","heartBeatInterval":"60"})");
  GBDeviceConfigBasic back;
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"heart_beat_Interval":"30","heart_beat_count":3})", &back).ok());
  EXPECT_EQ(back.heart_beat_interval(), 30);
  EXPECT_EQ(back.heart_beat_count(), 3);

  RecordOSSConfigReply::Config oss;
  oss.set_region("cn");
  EXPECT_EQ(Json(oss), R"({"Region":"cn"})");
  SyncReply::Ability a;
  a.set_p2p_talk(true);
  a.set_gat1400(true);
  // The output order comes from the message's fields, not from the order of the setter calls
  // above.
  EXPECT_EQ(Json(a), R"({"gat1400":true,"p2pTalk":true})");
  FindRecordByMonthsReply months;
  EXPECT_EQ(Json(months), "{}");
}

}  // namespace
