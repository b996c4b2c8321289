// MANSCDP bodies decoded with the GB2312 XML codec; a decoded document is encoded again and
// decodes again (texts that GBK cannot hold make the encoder refuse, not crash). Bodies up to
// the SIP message limit.
// fuzz-sources: lib/gbsdk/pkg/gosip/utils/gbk.cc lib/gbsdk/pkg/gosip/utils/xml.cc
// fuzz-libs: -lpugixml
// fuzz-deps: gb_utils
// fuzz-max-len: 65507
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/gbsdk/pkg/gosip/utils/gbk.h"
#include "lib/gbsdk/pkg/gosip/utils/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto u = utils::GbkToUtf8(in)) {
    // every character read encodes back to the same text (a few characters have two codes);
    // a four-byte code has no GBK code, so the way back is GB18030
    auto back = utils::UTF8ToGB2312(*u);
    if (!back || utils::GbkToUtf8(*back).value_or("") != *u) std::abort();
  }
  // substituting always gives UTF-8, the same text where the strict reading succeeds
  auto sub = utils::GbkToUtf8Substituted(in);
  if (!utils::IsUTF8(sub)) std::abort();
  if (auto u = utils::GbkToUtf8(in); u && *u != sub) std::abort();
  pugi::xml_document doc;
  if (!utils::XMLDecode(in, doc)) return 0;
  auto out = utils::XMLEncode(doc.document_element());
  if (!out) return 0;
  // GBK bytes that also form valid UTF-8 are read as UTF-8 (the body's bytes decide), so only
  // an output that cannot be taken for UTF-8 must come back the same.
  if (utils::IsUTF8(*out) && !utils::IsUTF8(in)) return 0;
  pugi::xml_document again;
  if (!utils::XMLDecode(*out, again)) std::abort();
  if (std::string_view(again.document_element().name()) != doc.document_element().name()) std::abort();
  return 0;
}
