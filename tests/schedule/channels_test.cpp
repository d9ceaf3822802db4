// The channel list: the line shapes the scanner (or a damaged file) can
// produce, and the two lookups.
#include "daemon/schedule/data.h"
#include "platform/common/paths.h"
#include "tests/schedule/fixture.h"

namespace orvodtv {

namespace {

using schedtest::ParseJson;

// Each Parse call writes the given text as channels.conf under the test root and loads it into a
// fresh DtvData, so no case sees another's list; the load must succeed and set channelsLoaded even
// when no line yields a channel.
class Channels : public schedtest::ScheduleTest {
 protected:
  Json::Value Parse(const std::string& content) {
    root_.write(etc("channels.conf"), content);
    DtvData data;
    EXPECT_TRUE(data.loadChannels(paths::ChannelsFile()));
    EXPECT_TRUE(data.channelsLoaded);
    return data.channels;
  }
};

TEST_F(Channels, LineShapes) {
  const std::string news = "News 24:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:QAM_16:4171";
  const Json::Value entry = ParseJson(R"([{"title":"News 24","frequency":506000000,"id":4171}])");
  struct Case {
    const char* name;
    std::string content;
    Json::Value expected;
  };
  // A DVB-T2 line with a 96-byte name and a channel number: 285
  // characters, read whole (its service id is the one after the last colon).
  std::string name;
  for (int i = 0; i < 48; ++i) name += "\xc3\xa9";  // "é", two bytes each
  // The expected entry takes its id, 1401, from the last field and its title from all 96 name
  // bytes, so a parser that stopped early in the line would lose one or both.
  const std::string longLine =
      name + ":658000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_AUTO:FEC_AUTO:QAM_AUTO:"
             "TRANSMISSION_MODE_AUTO:GUARD_INTERVAL_AUTO:HIERARCHY_AUTO:DELIVERY_SYSTEM_DVBT2:"
             "STREAM_ID_0:VCHANNEL_1001:1001:1002:1401\n";
  Json::Value longEntry = ParseJson(R"([{"frequency":658000000,"id":1401,"number":1001}])");
  longEntry[0]["title"] = name;
  // With only one number after the title, that number is both frequency and id; numbers beyond 32
  // bits clamp to the int limits, 99999999999 to 2147483647 and -99999999999 to -2147483648.
  const Case cases[] = {
      {"full line", news + "\n", entry},
      {"no line end", news, entry},
      {"CRLF", news + "\r\n", entry},
      {"one colon", "Radio:818000000\n",
       ParseJson(R"([{"title":"Radio","frequency":818000000,"id":818000000}])")},
      {"empty and colonless lines", "\n\nno colon here\n" + news + "\n\n", entry},
      {"title kept as is", " Spaced  :1:2\n", ParseJson(R"([{"title":" Spaced  ","frequency":1,"id":2}])")},
      {"empty fields", ":::\n", ParseJson(R"([{"title":"","frequency":0,"id":0}])")},
      {"huge numbers", "Big:99999999999:-99999999999\n",
       ParseJson(R"([{"title":"Big","frequency":2147483647,"id":-2147483648}])")},
      {"long T2 line whole", longLine + news + "\n", [&] {
         // The long line comes first in the file, so its entry precedes the news entry in the
         // expected array.
         Json::Value v = longEntry;
         v.append(entry[0]);
         return v;
       }()},
      {"nothing usable", "\n\n", Json::Value(Json::arrayValue)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parse(c.content), c.expected);
  }
}

TEST_F(Channels, BinaryBytesDoNotCrash) {
  std::string content;
  // 37 is odd and so coprime with 256, which means the first 256 bytes hit every byte value once,
  // colons, newlines and NUL included.
  for (int i = 0; i < 4096; ++i) content += static_cast<char>((i * 37 + 11) % 256);
  // The explicit length of 13 keeps the leading NUL; the last well-formed line must still give the
  // final channel.
  content += std::string("\x00:1:2\n\xff\xfe:3:4\n", 13);
  const Json::Value channels = Parse(content);
  ASSERT_GE(channels.size(), 1u);
  const Json::Value& last = channels[channels.size() - 1];
  EXPECT_EQ(last["frequency"].asInt(), 3);
  EXPECT_EQ(last["id"].asInt(), 4);
  // The titles, whatever bytes they hold, still go out as JSON.
  EXPECT_FALSE(jsonx::Compact(channels).empty());
}

// No channels.conf is written here, so loading fails but keeps the list already held; an empty
// path fails too.
TEST_F(Channels, MissingFileKeepsThePreviousList) {
  DtvData data;
  data.channels = ParseJson(R"([{"title":"old","frequency":1,"id":2}])");
  EXPECT_FALSE(data.loadChannels(paths::ChannelsFile()));
  EXPECT_FALSE(data.channelsLoaded);
  EXPECT_EQ(data.channels.size(), 1u);
  EXPECT_FALSE(data.loadChannels(""));
}

TEST_F(Channels, Lookups) {
  // Three lines share service id 101, two of them on 506000000, to test both the frequency match
  // and the first-match rule.
  root_.write(etc("channels.conf"),
              "First:506000000:a:101\nSecond:818000000:b:101\nDup:506000000:c:101\nOther:1:202\n");
  DtvData data;
  Json::Value out;
  // Frequency 0 takes the first entry with the id; a nonzero frequency must match exactly, so 1
  // finds nothing.
  EXPECT_EQ(data.findChannel(101, 0, out), 0);
  EXPECT_EQ(out["title"].asString(), "First");
  EXPECT_TRUE(data.channelsLoaded);
  EXPECT_EQ(data.findChannel(101, 818000000, out), 0);
  EXPECT_EQ(out["title"].asString(), "Second");
  EXPECT_EQ(data.findChannel(101, 1, out), -1);
  EXPECT_EQ(data.findChannel(303, 0, out), -1);

  std::string title;
  // The key is "id@frequency"; a key without both numbers, or a null one, returns -1 and leaves
  // the title alone.
  EXPECT_EQ(channelTitle("101@506000000", title), 0);
  EXPECT_EQ(title, "First");  // duplicates: the first
  title = "kept";
  EXPECT_EQ(channelTitle("101@1", title), 0);  // not listed: untouched
  EXPECT_EQ(title, "kept");
  EXPECT_EQ(channelTitle("101", title), -1);
  EXPECT_EQ(channelTitle("abc@def", title), -1);
  EXPECT_EQ(channelTitle(nullptr, title), -1);
  EXPECT_EQ(title, "kept");
}

}  // namespace

}  // namespace orvodtv
