// get_guide and dtv_channels, in-process.
#include <gtest/gtest.h>

#include "daemon/api/actions.h"
#include "tests/api/actions_fixture.h"

namespace orvodtv {

namespace {

// The guide tests address one channel as "service id@frequency"; kChannel is that spelling of kSid
// and kFreq, which is also the name writeGuide gives the guide file ("epg.5@506000000"), so every
// getGuide call below finds it.
constexpr int kSid = 5;
constexpr int kFreq = 506000000;
const char* const kChannel = "5@506000000";

class GuideActions : public ActionsTest {
 protected:
  // kNow is noon UTC and SetUp sets TZ to UTC, so subtracting twelve hours lands on local
  // midnight: 1710417600 - 43200 = 1710374400.
  static constexpr time_t kMidnight = kNow - 12 * 3600;  // 14 March 2024, 00:00 UTC
  static constexpr time_t kHour = 3600;

  // One day of programmes around noon, one the evening before that runs into
  // today, one tonight that runs into tomorrow, and the last one tomorrow.
  void writeDay() {
    // The events straddle both of the day's edges and the present moment: "Ends now" ends exactly
    // at kNow and "On air" spans it, so the status tests can tell ended, on-air and later
    // programmes apart.
    writeGuide(kSid, kFreq,
               {guideEvent(kMidnight - kHour / 2, kHour, "Late film"),       // 13th 23:30
                guideEvent(kMidnight + 9 * kHour, kHour, "Ended"),            // 09:00-10:00
                guideEvent(kNow - kHour, kHour, "Ends now"),                  // 11:00-12:00
                guideEvent(kNow - kHour / 2, kHour, "On air"),                // 11:30-12:30
                guideEvent(kNow + kHour / 2, kHour / 2, "Later"),             // 12:30-13:00
                guideEvent(kMidnight + 23 * kHour + kHour / 2, kHour, "Night"),  // 23:30-00:30
                guideEvent(kMidnight + 30 * kHour, kHour, "Tomorrow")});      // 15th 06:00
  }

  // title -> status of one reply.
  static std::map<std::string, int> statuses(const Json::Value& reply) {
    // A map keyed by title loses the reply's order and folds duplicate titles together, so the
    // tests check order separately through data[0].
    std::map<std::string, int> out;
    const Json::Value& data = M(reply, "data");
    for (Json::ArrayIndex i = 0; i < jsonx::Size(data); ++i)
      out[jsonx::StrAt(data[i], "title")] = jsonx::IntAt(data[i], "status");
    return out;
  }
};

TEST_F(GuideActions, OneDayWithStatuses) {
  writeDay();
  // The schedule's statuses (11 for the programme that ends now, 4 for the later one) are expected
  // to come through unchanged on those two guide entries.
  Json::Value ends = recording(kNow - kHour, kHour, kSid, kFreq, 11);
  Json::Value later = recording(kNow + kHour / 2, kHour / 2, kSid, kFreq, 4);
  writeSchedule({ends, later});
  // Streaming the guide's own channel is what turns the on-air programme's status into 2; "Ended"
  // gets 1 and "Night", which has no recording, gets 0.
  State().state = STATE_STREAMING;
  State().tuned_channel_id = kSid;
  State().tuned_frequency = kFreq;
  State().streamed_channel_id = kSid;
  State().streamed_frequency = kFreq;

  Json::Value reply;
  ASSERT_TRUE(getGuide(reply, kChannel, "20240314"));
  // File order, today's starts only: the late film of yesterday and the
  // programme of tomorrow are left out, tonight's crosses midnight but
  // belongs to today.
  std::map<std::string, int> want = {
      {"Ended", 1}, {"Ends now", 11}, {"On air", 2}, {"Later", 4}, {"Night", 0}};
  EXPECT_EQ(statuses(reply), want);
  // The first entry is "Ended", not "Late film", so yesterday's start is skipped; the reply
  // carries description from text_name and drops event_id, with members in sorted key order.
  const Json::Value& first = M(reply, "data")[0];
  EXPECT_EQ(jsonx::Compact(first),
            "{\"description\":\"Ended (description)\",\"duration\":3600,\"finalprogram\":false,"
            "\"start_time\":" + std::to_string(kMidnight + 9 * kHour) +
                ",\"status\":1,\"title\":\"Ended\"}");
  // remain_days counts calendar days from today through the day of the last programme, inclusive:
  // the 14th and 15th give 2.
  EXPECT_EQ(M(reply, "remain_days"), 2);  // the last programme starts tomorrow at 06:00
}

TEST_F(GuideActions, OnAirTakesTheRecordingsStatusUnlessStreamed) {
  writeDay();
  Json::Value onAir = recording(kNow - kHour / 2, kHour, kSid, kFreq, 3);
  onAir.removeMember("frequency");  // an entry without frequency matches any
  writeSchedule({onAir});
  // Only the streamed channel decides: on air reads 2 when streamed sid and frequency both equal
  // the guide's channel, whatever was tuned; otherwise the recording's status 3 shows.
  struct Case {
    const char* name;
    uint32_t state;
    int tunedSid, tunedFreq;
    int streamedSid, streamedFreq;
    int want;
  } cases[] = {
      {"nothing streams", STATE_RECORDING, kSid, kFreq, 0, 0, 3},
      {"another channel streams", STATE_STREAMING | STATE_RECORDING, 7, kFreq, 7, kFreq, 3},
      {"same service, other frequency", STATE_STREAMING | STATE_RECORDING, kSid, 1, kSid, 1, 3},
      {"this channel streams", STATE_STREAMING | STATE_RECORDING, kSid, kFreq, kSid, kFreq, 2},
      // One tuner, two channels of its multiplex: the tuner was started for
      // the recording, the stream plays another channel.
      {"recorded here, another of the multiplex streams", STATE_STREAMING | STATE_RECORDING, kSid,
       kFreq, 7, kFreq, 3},
      {"recording elsewhere in the multiplex, this one streams", STATE_STREAMING | STATE_RECORDING,
       7, kFreq, kSid, kFreq, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State().state = c.state;
    State().tuned_channel_id = c.tunedSid;
    State().tuned_frequency = c.tunedFreq;
    State().streamed_channel_id = c.streamedSid;
    State().streamed_frequency = c.streamedFreq;
    Json::Value reply;
    ASSERT_TRUE(getGuide(reply, kChannel, "20240314"));
    EXPECT_EQ(statuses(reply)["On air"], c.want);
  }
}

// State is left at its reset value here, and a recording of service 7 does not count for service
// 5, so the on-air programme reads 0.
TEST_F(GuideActions, OnAirWithARecordingOnAnotherChannelIsZero) {
  writeDay();
  writeSchedule({recording(kNow - kHour / 2, kHour, 7, kFreq, 3)});
  Json::Value reply;
  ASSERT_TRUE(getGuide(reply, kChannel, "20240314"));
  EXPECT_EQ(statuses(reply)["On air"], 0);
}

// 2012 is a leap year and "20120230" names no real day; it is expected to roll over to 1 March, so
// only the event at 1 March 10:00 UTC is listed.
TEST_F(GuideActions, ImpossibleDayIsNormalised) {
  ClockSet(1330430400);  // 28 February 2012, 12:00 UTC
  writeGuide(kSid, kFreq,
             {guideEvent(1330509600, 60, "29 Feb"), guideEvent(1330596000, 60, "1 Mar"),
              guideEvent(1330682400, 60, "2 Mar")});
  Json::Value reply;
  ASSERT_TRUE(getGuide(reply, kChannel, "20120230"));
  EXPECT_EQ(statuses(reply), (std::map<std::string, int>{{"1 Mar", 0}}));
  // From 28 February to the last programme on 2 March counts 28, 29, 1 and 2: 4 days.
  EXPECT_EQ(M(reply, "remain_days"), 4);
}

TEST_F(GuideActions, EmptyGuide) {
  writeGuide(kSid, kFreq, {});
  Json::Value reply;
  ASSERT_TRUE(getGuide(reply, kChannel, "20240314"));
  EXPECT_EQ(M(reply, "data"), Json::Value(Json::arrayValue));
  // With no programme the last day is taken as day 0 of the epoch: kMidnight / 86400 = 19796, so 0
  // - 19796 + 1 = -19795.
  EXPECT_EQ(M(reply, "remain_days"), Json::Int64(-(kMidnight / 86400) + 1));
}

// A title that is a number, a missing duration, text_name or finalprogram, and an array element
// that is not an object are all tested; the non-object is dropped and the rest read as "", 0 and
// null.
TEST_F(GuideActions, MissingMembersReadAsZeroOrEmpty) {
  Json::Value odd;
  odd["start_time"] = Json::Int64(kNow + kHour);
  odd["event_name"] = 12;
  writeGuide(kSid, kFreq, {odd, Json::Value("not an event")});
  Json::Value reply;
  ASSERT_TRUE(getGuide(reply, kChannel, "20240314"));
  EXPECT_EQ(jsonx::Compact(M(reply, "data")),
            "[{\"description\":\"\",\"duration\":0,\"finalprogram\":null,\"start_time\":" +
                std::to_string(kNow + kHour) + ",\"status\":0,\"title\":\"\"}]");
}

// The calendar day is the local one, daylight saving included: in winter, a
// summer day still starts at its own midnight, and the switch day is 23 hours.
TEST_F(GuideActions, DaysFollowLocalMidnightAcrossDaylightSaving) {
  // Berlin switches to summer time on Sunday 31 March 2024, so Sunday runs from 30 March 23:00 UTC
  // to 31 March 22:00 UTC, 82800 seconds; each 00:30 event must land on the day after its 23:30
  // neighbour.
  setTimeZone("Europe/Berlin");
  ClockSet(1711623600);  // Thursday 28 March 2024, 12:00 CET
  writeGuide(kSid, kFreq,
             {guideEvent(1711837800, 60, "Sat 23:30"), guideEvent(1711841400, 60, "Sun 00:30"),
              guideEvent(1711920600, 60, "Sun 23:30"), guideEvent(1711924200, 60, "Mon 00:30")});
  Json::Value sunday, monday;
  ASSERT_TRUE(getGuide(sunday, kChannel, "20240331"));
  ASSERT_TRUE(getGuide(monday, kChannel, "20240401"));
  EXPECT_EQ(statuses(sunday), (std::map<std::string, int>{{"Sun 00:30", 0}, {"Sun 23:30", 0}}));
  EXPECT_EQ(statuses(monday), (std::map<std::string, int>{{"Mon 00:30", 0}}));
}

// Guide files come from the air: a programme's end is its start plus a
// duration nobody checked.  An end past the int64 range is the far future
// (still on air), one below it long past; a wrapped sum would swap the two.
TEST_F(GuideActions, ExtremeDurationsKeepTheirSide) {
  // The guide's channel is streamed, so an event the code treats as on air reads 2, an ended one 1
  // and a later one 0.
  State().state = STATE_STREAMING;
  State().tuned_channel_id = kSid;
  State().tuned_frequency = kFreq;
  State().streamed_channel_id = kSid;
  State().streamed_frequency = kFreq;
  struct Case {
    const char* name;
    int64_t start;
    int64_t duration;
    int want;  // 2 on air and streamed, 1 ended, 0 later
  } cases[] = {
      {"largest duration, on air", kNow - kHour, INT64_MAX, 2},
      {"end one past the range", kNow - kHour, INT64_MAX - (kNow - kHour) + 1, 2},
      {"end exactly at the range's top", kNow - kHour, INT64_MAX - (kNow - kHour), 2},
      {"most negative duration", kNow - kHour, INT64_MIN, 1},
      {"later today, largest duration", kNow + kHour, INT64_MAX, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeGuide(kSid, kFreq, {guideEvent(c.start, c.duration, "Odd")});
    Json::Value reply;
    ASSERT_TRUE(getGuide(reply, kChannel, "20240314"));
    const Json::Value& data = M(reply, "data");
    ASSERT_EQ(jsonx::Size(data), 1u);
    EXPECT_EQ(M(data[0], "status"), c.want);
    EXPECT_EQ(M(data[0], "duration"), Json::Int64(c.duration));  // shown as stored
  }
}

// Error codes in the reply: 402 for a service argument that is missing or not "positive
// number@number", 403 for a date that is not eight digits of a real date, 604 when no guide file
// exists for a well-formed id.
TEST_F(GuideActions, Refusals) {
  writeDay();
  struct Case {
    const char* name;
    const char* serviceId;
    const char* date;
    int want;
  } cases[] = {
      {"service missing", nullptr, "20240314", 402},
      {"service empty", "", "20240314", 402},
      {"no frequency", "5", "20240314", 402},
      {"service 0", "0@506000000", "20240314", 402},
      {"only the at sign", "@", "20240314", 402},
      {"frequency missing", "5@", "20240314", 402},
      {"service missing before at", "@5", "20240314", 402},
      {"letters", "abc@def", "20240314", 402},
      {"overflowing service", "99999999999@1", "20240314", 402},
      {"frequency not a number", "5@abc", "20240314", 402},
      {"commas", ",,,", "20240314", 402},
      {"date missing", kChannel, nullptr, 403},
      {"date empty", kChannel, "", 403},
      {"seven digits", kChannel, "2024031", 403},
      {"nine digits", kChannel, "202403140", 403},
      {"letters date", kChannel, "abcdefgh", 403},
      {"zero date", kChannel, "00000000", 403},
      {"signed date", kChannel, "-2024031", 403},
      {"blank in date", kChannel, " 2024031", 403},
      {"no guide file", "6@506000000", "20240314", 604},
      {"negative service without guide", "-5@506000000", "20240314", 604},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value reply;
    EXPECT_FALSE(getGuide(reply, c.serviceId, c.date));
    EXPECT_EQ(jsonx::Compact(reply), "{\"errno\":" + std::to_string(c.want) + "}");
  }
  // With valid arguments and an existing guide, a scan in progress alone gives 504.
  State().state = STATE_SCANNING;
  Json::Value reply;
  EXPECT_FALSE(getGuide(reply, kChannel, "20240314"));
  EXPECT_EQ(M(reply, "errno"), 504);
}

TEST_F(GuideActions, UnreadableGuideIs604) {
  // A guide file that does not parse is refused with the same 604 as a missing one.
  root_.write("/var/packages/Vidara/etc/EPG/epg.5@506000000", "{\"eventdata\":[");
  Json::Value reply;
  EXPECT_FALSE(getGuide(reply, kChannel, "20240314"));
  EXPECT_EQ(M(reply, "errno"), 604);
}

class ChannelActions : public ActionsTest {
 protected:
  void writeChannels(const std::string& text) {
    root_.write("/var/packages/Vidara/etc/channels.conf", text);
  }
};

// Each listed id is the service id after the last colon joined to the frequency after the first;
// the empty line and the line without a colon are skipped, a malformed middle field ("x") is not,
// and "number" appears only for a VCHANNEL field.
TEST_F(ChannelActions, ListsChannelsInFileOrder) {
  writeChannels(
      "News 24:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_AUTO:QAM_64:"
      "TRANSMISSION_MODE_8K:GUARD_INTERVAL_1_32:HIERARCHY_NONE:101:102:4171\n"
      "Unknown 0x1f:514000000:INVERSION_AUTO:4172\n"
      "\n"
      "no colon here\n"
      "Unknow:522000000:x:4173\n"
      // A channel the broadcaster numbers: its number comes along.
      "TF1:474000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_NONE:QAM_64:"
      "TRANSMISSION_MODE_8K:GUARD_INTERVAL_1_8:HIERARCHY_NONE:VCHANNEL_1:120:130:1537");
  Json::Value reply;
  ASSERT_TRUE(dtvChannels(reply));
  EXPECT_EQ(jsonx::Compact(reply),
            "{\"data\":[{\"id\":\"4171@506000000\",\"title\":\"News 24\"},"
            "{\"id\":\"4172@514000000\",\"title\":\"Unknown\"},"
            "{\"id\":\"4173@522000000\",\"title\":\"Unknow\"},"
            "{\"id\":\"1537@474000000\",\"number\":1,\"title\":\"TF1\"}]}");
}

// When no line qualifies, data is null rather than an empty array, unlike an empty guide in
// get_guide.
TEST_F(ChannelActions, NoQualifyingChannelGivesNull) {
  writeChannels("\nno colon\n");
  Json::Value reply;
  ASSERT_TRUE(dtvChannels(reply));
  EXPECT_EQ(jsonx::Compact(reply), "{\"data\":null}");
}

// A missing channels.conf gives 602; once the file exists, a running scan gives 504.
TEST_F(ChannelActions, Refusals) {
  Json::Value missing;
  EXPECT_FALSE(dtvChannels(missing));
  EXPECT_EQ(M(missing, "errno"), 602);
  writeChannels("News:1:2\n");
  State().state = STATE_SCANNING;
  Json::Value scanning;
  EXPECT_FALSE(dtvChannels(scanning));
  EXPECT_EQ(M(scanning, "errno"), 504);
}

}  // namespace

}  // namespace orvodtv
