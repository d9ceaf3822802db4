// The lineup server's pieces on their own: HDHomeRun device ids, the network
// allow list, channel numbers from a path, the channel list, XML text and
// discovery packets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <map>

#include "lineup/catalog.h"
#include "lineup/server.h"
#include "lineup/settings.h"
#include "lineup/xmltv.h"
#include "platform/common/jsonx.h"

namespace {

TEST(DeviceId, RealDevicesIdsPassAndEveryNibbleErrorIsCaught) {
  // A real tuner's id, as published in a description of its HTTP interface.
  for (uint32_t id : {0x10AA5474u}) {
    EXPECT_TRUE(lineup::ValidDeviceId(id)) << std::hex << id;
    for (int nibble = 0; nibble < 8; ++nibble)
      for (uint32_t d = 1; d < 16; ++d)
        EXPECT_FALSE(lineup::ValidDeviceId(id ^ (d << (4 * nibble))))
            << std::hex << id << " nibble " << nibble;
  }
}

TEST(DeviceId, InstallationIdIsValidStableAndPerMachine) {
  const std::string a = "4f2c1d0e9b8a7c6d5e4f3a2b1c0d9e8f\n", b = "0123456789abcdef0123456789abcdef\n";
  EXPECT_TRUE(lineup::ValidDeviceId(lineup::InstallationDeviceId(a)));
  EXPECT_TRUE(lineup::ValidDeviceId(lineup::InstallationDeviceId(b)));
  EXPECT_TRUE(lineup::ValidDeviceId(lineup::InstallationDeviceId("")));
  EXPECT_EQ(lineup::InstallationDeviceId(a), lineup::InstallationDeviceId(a));
  EXPECT_NE(lineup::InstallationDeviceId(a), lineup::InstallationDeviceId(b));
}

sockaddr_storage V4(const char* a) {
  sockaddr_storage ss{};
  auto* s = reinterpret_cast<sockaddr_in*>(&ss);
  s->sin_family = AF_INET;
  inet_pton(AF_INET, a, &s->sin_addr);
  return ss;
}
sockaddr_storage V6(const char* a) {
  sockaddr_storage ss{};
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  inet_pton(AF_INET6, a, &s->sin6_addr);
  return ss;
}

TEST(Networks, DefaultsAllowHomeNetworksOnly) {
  std::vector<lineup::Network> nets;
  ASSERT_TRUE(lineup::ParseNetworks(lineup::kDefaultNetworks, &nets, nullptr));
  struct Case { sockaddr_storage addr; bool allowed; const char* what; } cases[] = {
      {V4("127.0.0.1"), true, "loopback"},
      {V4("192.168.178.20"), true, "home router range"},
      {V4("10.1.2.3"), true, "10/8"},
      {V4("172.16.0.1"), true, "172.16/12 start"},
      {V4("172.31.255.254"), true, "172.16/12 end"},
      {V4("172.32.0.1"), false, "just past 172.16/12"},
      {V4("8.8.8.8"), false, "public"},
      {V4("192.169.0.1"), false, "past 192.168/16"},
      {V6("::1"), true, "IPv6 loopback"},
      {V6("fd12:3456::1"), true, "unique local"},
      {V6("fe80::1"), true, "link local"},
      {V6("2001:db8::1"), false, "global IPv6"},
      {V6("::ffff:192.168.1.5"), true, "mapped private IPv4"},
      {V6("::ffff:8.8.8.8"), false, "mapped public IPv4"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lineup::Allowed(nets, reinterpret_cast<const sockaddr*>(&c.addr)), c.allowed) << c.what;
}

TEST(Networks, MalformedItemsAreRefusedByName) {
  for (const char* bad : {"192.168.1.0/33", "192.168.1.1/24", "300.1.1.1", "10.0.0.0/", "fe80::/129",
                          "home", "10.0.0.0/8x", "10.0.0.0/-1"}) {
    std::vector<lineup::Network> nets;
    std::string item;
    EXPECT_FALSE(lineup::ParseNetworks(std::string("127.0.0.0/8, ") + bad, &nets, &item)) << bad;
    EXPECT_EQ(item, bad);
  }
  std::vector<lineup::Network> nets;
  EXPECT_TRUE(lineup::ParseNetworks(" 10.0.0.0/8,,192.168.1.7\n::1 ", &nets, nullptr));
  EXPECT_EQ(nets.size(), 3u);
}

const char kList[] =
    "Orvo One:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_NONE:QAM_16:TRANSMISSION_MODE_8K:GUARD_INTERVAL_1_8:HIERARCHY_NONE:256:257:1101\n"
    "\n"
    "no colon here\n"
    "Broken:abc:X:X:1102\n"
    "Orvo Radio \"Jazz\":522000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_NONE:QAM_16:TRANSMISSION_MODE_8K:GUARD_INTERVAL_1_8:HIERARCHY_NONE:0:513:2201\n"
    "Orvo HD:570000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_NONE:QAM_16:TRANSMISSION_MODE_8K:GUARD_INTERVAL_1_8:HIERARCHY_NONE:256:257:3301";

TEST(Channels, ListNumbersRadioAndHd) {
  auto list = lineup::ReadChannels(
      kList, R"([{"service_id":3301,"frequency":570000000,"width":1280,"height":720,"ish264":true},
                 {"service_id":1101,"frequency":522000000,"height":1080}])");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].key(), "1101@506000000");
  EXPECT_FALSE(list[0].radio);
  EXPECT_FALSE(list[0].hd) << "the 1080-line entry is of another frequency";
  EXPECT_TRUE(list[1].radio);
  EXPECT_TRUE(list[2].hd);
  EXPECT_EQ(list[2].number, 3);

  struct Case { const char* text; int number; } cases[] = {
      {"1", 1}, {"3", 3}, {"4", 0}, {"0", 0}, {"", 0}, {"1.1", 0}, {"+1", 0}, {"-1", 0},
      {"1a", 0}, {" 1", 0}, {"99999999999999999999", 0}, {"%31", 0}};
  for (const Case& c : cases) {
    const lineup::Channel* ch = lineup::ByNumber(list, c.text);
    EXPECT_EQ(ch ? ch->number : 0, c.number) << "'" << c.text << "'";
  }
}

// Numbers as the scan writes them (a VCHANNEL_<n> field after the tuning
// fields, T2 lines too), a number sent twice, and channels without one.
TEST(Channels, NumbersAreTheBroadcastersAndUniqueTheRestFollow) {
  const std::string t = ":INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_NONE:QAM_16:TRANSMISSION_MODE_8K:GUARD_INTERVAL_1_8:HIERARCHY_NONE:";
  const std::string t2 = ":INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_AUTO:FEC_AUTO:QAM_256:TRANSMISSION_MODE_32K:GUARD_INTERVAL_19_256:HIERARCHY_NONE:DELIVERY_SYSTEM_DVBT2:STREAM_ID_0:";
  const std::string list =
      "Five:506000000" + t + "VCHANNEL_5:256:257:1101\n" +
      "Plain:506000000" + t + "256:257:1102\n" +
      "Two HD:658000000" + t2 + "VCHANNEL_2:256:257:1401\n" +
      "Five Regional:522000000" + t + "VCHANNEL_5:256:257:1201\n" +
      "Radio:522000000" + t + "0:513:1202\n" +
      "Hand made:570000000:1301\n";
  auto channels = lineup::ReadChannels(list, "");
  struct Want { const char* title; int number; } want[] = {
      {"Two HD", 2}, {"Five", 5}, {"Plain", 6}, {"Five Regional", 7}, {"Radio", 8}, {"Hand made", 9}};
  ASSERT_EQ(channels.size(), sizeof want / sizeof want[0]);
  for (size_t i = 0; i < channels.size(); ++i) {
    EXPECT_EQ(channels[i].title, want[i].title) << i;
    EXPECT_EQ(channels[i].number, want[i].number) << want[i].title;
  }
  EXPECT_TRUE(channels[4].radio);
  EXPECT_FALSE(channels[5].radio) << "a line without PIDs says nothing of its kind";
  const lineup::Channel* two = lineup::ByNumber(channels, "2");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->key(), "1401@658000000");
  EXPECT_EQ(lineup::ByNumber(channels, "1"), nullptr);

  // The same numbers in every document a client reads.
  std::string m3u = lineup::M3u(channels, "http://h:1", "");
  EXPECT_NE(m3u.find("tvg-id=\"1401.658000000.orvodtv\" tvg-chno=\"2\""), std::string::npos) << m3u;
  EXPECT_LT(m3u.find("tvg-chno=\"2\""), m3u.find("tvg-chno=\"5\"")) << "in number order";
  Json::Value lineup_json;
  ASSERT_TRUE(jsonx::Parse(lineup::LineupJson(channels, "http://h:1"), lineup_json));
  ASSERT_EQ(jsonx::Size(lineup_json), 6u);
  EXPECT_EQ(jsonx::StrAt(jsonx::At(lineup_json, 0), "GuideNumber"), "2");
  EXPECT_EQ(jsonx::StrAt(jsonx::At(lineup_json, 0), "URL"), "http://h:1/auto/v2");
  EXPECT_EQ(jsonx::StrAt(jsonx::At(lineup_json, 3), "GuideName"), "Five Regional");
  EXPECT_EQ(jsonx::StrAt(jsonx::At(lineup_json, 3), "GuideNumber"), "7");

  // An unnumbered channel that goes leaves every numbered one where it was.
  std::string shorter = list;
  shorter.erase(shorter.find("Plain:"), shorter.find("Two HD:") - shorter.find("Plain:"));
  std::map<std::string, int> numbers;
  for (const lineup::Channel& c : lineup::ReadChannels(shorter, "")) numbers[c.title] = c.number;
  EXPECT_EQ(numbers["Five"], 5);
  EXPECT_EQ(numbers["Two HD"], 2);
  EXPECT_EQ(numbers["Five Regional"], 6);
}

TEST(Channels, PlaylistCarriesTheAttributesAndTheLogin) {
  auto list = lineup::ReadChannels(kList, "");
  std::string m3u = lineup::M3u(list, "http://192.168.1.2:5004",
                                lineup::BasicUserinfo("Basic dXNlcjpwQHNzOndvcmQ="));  // user:p@ss:word
  EXPECT_EQ(m3u.compare(0, 8, "#EXTM3U\n"), 0);
  EXPECT_NE(m3u.find("#EXTINF:-1 tvg-id=\"2201.522000000.orvodtv\" tvg-chno=\"2\" tvg-name=\"Orvo Radio 'Jazz'\" group-title=\"Radio\" radio=\"true\",Orvo Radio 'Jazz'\n"
                     "http://user:p%40ss%3Aword@192.168.1.2:5004/stream/2201@522000000\n"),
            std::string::npos) << m3u;
  EXPECT_EQ(lineup::BasicUserinfo("Bearer abc"), "");
  EXPECT_EQ(lineup::BasicUserinfo("Basic !!!"), "");
}

TEST(Xml, TextIsEscapedAndBrokenUtf8Replaced) {
  EXPECT_EQ(lineup::XmlText("Tom & Jerry <3 \"x\""), "Tom &amp; Jerry &lt;3 &quot;x&quot;");
  EXPECT_EQ(lineup::XmlText("Caf\xc3\xa9"), "Caf\xc3\xa9");
  EXPECT_EQ(lineup::XmlText("a\x01" "b"), "a b");
  EXPECT_EQ(lineup::XmlText("\xc3"), "\xEF\xBF\xBD");
  EXPECT_EQ(lineup::XmlText("\xc0\xaf"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong '/'
  EXPECT_EQ(lineup::XmlText("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST(Discovery, AnswersOnlyWholeRequestsForItself) {
  auto packet = [](uint32_t type, uint32_t id) {
    std::vector<uint8_t> p = {0x00, 0x02, 0x00, 12, 0x01, 4, uint8_t(type >> 24), uint8_t(type >> 16),
                              uint8_t(type >> 8), uint8_t(type), 0x02, 4, uint8_t(id >> 24),
                              uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
    uint32_t crc = lineup::Crc32(p.data(), p.size());
    for (int i = 0; i < 4; ++i) p.push_back(uint8_t(crc >> (8 * i)));
    return p;
  };
  const uint32_t me = 0x10AA5474u;
  std::string reply;
  auto wild = packet(0xFFFFFFFFu, 0xFFFFFFFFu);
  ASSERT_TRUE(lineup::DiscoveryReply(wild.data(), wild.size(), me, "http://10.0.0.2:5004", &reply));
  EXPECT_EQ(uint8_t(reply[0]), 0x00);
  EXPECT_EQ(uint8_t(reply[1]), 0x03);
  EXPECT_NE(reply.find("http://10.0.0.2:5004/lineup.json"), std::string::npos);
  auto mine = packet(1, me);
  EXPECT_TRUE(lineup::DiscoveryReply(mine.data(), mine.size(), me, "http://x", &reply));
  auto other = packet(1, 0x10AA5475u);
  EXPECT_FALSE(lineup::DiscoveryReply(other.data(), other.size(), me, "http://x", &reply));
  auto storage = packet(5, 0xFFFFFFFFu);
  EXPECT_FALSE(lineup::DiscoveryReply(storage.data(), storage.size(), me, "http://x", &reply));
  auto damaged = wild;
  damaged[9] ^= 1;
  EXPECT_FALSE(lineup::DiscoveryReply(damaged.data(), damaged.size(), me, "http://x", &reply));
  EXPECT_FALSE(lineup::DiscoveryReply(wild.data(), 7, me, "http://x", &reply));
}

}  // namespace
