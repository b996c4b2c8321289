/*
 * Checks XMLDecode and XMLEncode on messages written here as UTF-8 text, with the catalog turned
 * into GBK bytes by Utf8ToGbk. The decoding tests vary the declaration, spoil single bytes and go
 * past the depth and size limits. The encoding test compares the exact layout and then decodes the
 * output again. Expected texts stay in UTF-8, since that is what the decoded tree holds.
 */
#include <gtest/gtest.h>

#include "lib/gbsdk/pkg/gosip/utils/gbk.h"
#include "lib/gbsdk/pkg/gosip/utils/xml.h"

namespace utils {
namespace {

// A catalog answer as a device sends it: GB2312 bytes, two items.
std::string Catalog(std::string_view decl) {
  std::string utf8 = std::string(decl) +
                     "\n<Response>\n<CmdType>Catalog</CmdType>\n<SN>7</SN>\n<DeviceID>34020000001320000001</DeviceID>\n"
                     "<SumNum>2</SumNum>\n<DeviceList Num=\"2\">\n<Item><DeviceID>34020000001310000001</DeviceID>"
                     "<Name>大门摄像机</Name></Item>\n<Item><DeviceID>34020000001310000002</DeviceID><Name>后门</Name>"
                     "</Item>\n</DeviceList>\n</Response>\n";
  // The Chinese names make these bytes invalid as UTF-8, which sends XMLDecode down its GBK path
  // whatever decl says.
  return *Utf8ToGbk(utf8);
}

TEST(Xml, DecodesGb2312WhateverTheDeclarationSays) {
  for (auto decl : {"<?xml version=\"1.0\" encoding=\"GB2312\"?>", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                    "<?xml version=\"1.0\" encoding=\"utf-8\"?>", "<?xml version=\"1.0\"?>", ""}) {
    SCOPED_TRACE(decl);
    pugi::xml_document doc;
    ASSERT_TRUE(XMLDecode(Catalog(decl), doc));
    auto list = doc.child("Response").child("DeviceList");
    EXPECT_EQ(std::distance(list.children("Item").begin(), list.children("Item").end()), 2);
    EXPECT_STREQ(list.child("Item").child_value("Name"), "大门摄像机");
    // a second decode into the same document starts afresh: no doubled items
    ASSERT_TRUE(XMLDecode(Catalog(decl), doc));
    // Fetched again because the second decode reset doc, which ends the nodes that list pointed
    // to.
    list = doc.child("Response").child("DeviceList");
    EXPECT_EQ(std::distance(list.children("Item").begin(), list.children("Item").end()), 2);
  }
  pugi::xml_document doc;
  // Pure ASCII is valid UTF-8 as well, so this body is parsed without conversion.
  ASSERT_TRUE(XMLDecode("<?xml version=\"1.0\" encoding=\"GB2312\"?><Notify><CmdType>Keepalive</CmdType></Notify>", doc));
  EXPECT_STREQ(doc.child("Notify").child_value("CmdType"), "Keepalive");
}

// A byte that is no GBK character costs that character only: the rest of the catalog is read.
TEST(Xml, StrayBytesBecomeReplacementCharacters) {
  const struct {
    const char* name;
    std::string bad, want;  // bytes put into the first Name, and how they read
  } cases[] = {
      {"no lead byte", "\xff", "\ufffd"},
      {"lead without trail", "\x81 ", "\ufffd "},
      {"unassigned code", "\xd7\xfa", "\ufffd"},
      {"four-byte code out of range", "\x84\x31\xa5\x30", "\ufffd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = Catalog("<?xml version=\"1.0\" encoding=\"GB2312\"?>");
    const std::string name = *Utf8ToGbk("大门摄像机");
    // The first two characters take two bytes each, so offset 4 puts the bad bytes between 大门 and
    // 摄像机 without splitting a code. The first match of name is the first item's Name.
    body.replace(body.find(name), name.size(), name.substr(0, 4) + c.bad + name.substr(4));
    pugi::xml_document doc;
    ASSERT_TRUE(XMLDecode(body, doc));
    auto list = doc.child("Response").child("DeviceList");
    EXPECT_EQ(list.child("Item").child_value("Name"), "大门" + c.want + "摄像机");
    // The next item must come out whole, which shows that decoding found its place in the bytes
    // again.
    EXPECT_STREQ(list.child("Item").next_sibling("Item").child_value("Name"), "后门");
  }
}

TEST(Xml, RefusesEntitiesDepthAndSize) {
  pugi::xml_document doc;
  EXPECT_FALSE(XMLDecode("<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x \"xxxxxxxx\">]><a>&x;&x;</a>", doc));
  EXPECT_FALSE(XMLDecode("<a><!entity x 'y'></a>", doc));
  // 40 levels stand against the default maxDepth of 32.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "<a>";
  for (int i = 0; i < 40; ++i) deep += "</a>";
  EXPECT_FALSE(XMLDecode(deep, doc));
  std::string deepest;  // as deep as a message can hold: refused, no recursion per level
  for (int i = 0; i < 9000; ++i) deepest += "<a>";
  for (int i = 0; i < 9000; ++i) deepest += "</a>";
  EXPECT_FALSE(XMLDecode(deepest, doc));
  // 300 KiB of text against the default 256 KiB, refused before parsing.
  EXPECT_FALSE(XMLDecode("<a>" + std::string(300 * 1024, 'x') + "</a>", doc));
  EXPECT_FALSE(XMLDecode("", doc));
  EXPECT_FALSE(XMLDecode("<a><b></a>", doc));
  // The UTF-16 mark stands before the first '<', so the body is refused instead of being read as
  // stray GBK bytes.
  EXPECT_FALSE(XMLDecode("\xff\xfe<a/>", doc));
}

TEST(Xml, EncodeLayoutAndGbk) {
  pugi::xml_document doc;
  auto q = doc.append_child("Query");
  q.append_child("CmdType").text().set("Catalog");
  auto dev = q.append_child("Info");
  dev.append_attribute("Num").set_value("1");
  dev.append_child("Name").text().set("大门 <1> & 2");
  auto out = XMLEncode(q);
  ASSERT_TRUE(out);
  EXPECT_EQ(*GbkToUtf8(*out),
            "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n <Query>\n  <CmdType>Catalog</CmdType>\n  <Info Num=\"1\">\n"
            "   <Name>大门 &lt;1&gt; &amp; 2</Name>\n  </Info>\n </Query>");
  // Reading the output back shows that the escapes for '<', '>' and '&' turn into the same text
  // again.
  pugi::xml_document back;
  ASSERT_TRUE(XMLDecode(*out, back));
  EXPECT_STREQ(back.child("Query").child("Info").child_value("Name"), "大门 <1> & 2");
  q.child("CmdType").text().set("\xf0\x9f\x98\x80");
  EXPECT_FALSE(XMLEncode(q));  // no GBK code for it
}

}  // namespace
}  // namespace utils
