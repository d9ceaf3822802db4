// guide_search and the guide update's actions (guide_state, guide_update),
// in-process.
#include <gtest/gtest.h>
#include <stdio.h>

#include "daemon/api/actions.h"
#include "daemon/api/guide_search.h"
#include "daemon/schedule/entry.h"
#include "tests/api/actions_fixture.h"

namespace orvodtv {

namespace {

// The frequency shared by both services of the channel list written in SetUp.
constexpr int kFreq = 506000000;
constexpr time_t kHour = 3600;

class SearchActions : public ActionsTest {
 protected:
  // Search state is cleared on both sides of each test so no test sees results cached by another.
  // The settle value is zero during the tests and set back to 2000000000 in TearDown.
  void SetUp() override {
    ActionsTest::SetUp();
    GuideSearchClear();
    GuideSearchSetSettle(0);
    root_.write("/var/packages/Vidara/etc/channels.conf",
                "One:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:1\n"
                "Two:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:2\n");
  }
  void TearDown() override {
    GuideSearchSetSettle(2000000000);
    GuideSearchClear();
    ActionsTest::TearDown();
  }

  // content holds one byte. The search's category is its high nibble: 0x14 >> 4 is 1 and 0x40 >> 4
  // is 4.
  static Json::Value withContent(Json::Value e, int content) {
    e["content"] = Json::Value(Json::arrayValue);
    e["content"].append(content);
    return e;
  }
  // A guide file replaced as the grabber replaces it: written aside, renamed.
  void replaceGuide(int sid, const std::vector<Json::Value>& events) {
    // The file is written under kFreq + 1 and then renamed onto epg.<sid>@kFreq, so the guide file
    // is replaced in one step and never appears half written.
    writeGuide(sid, kFreq + 1, events);
    const std::string dir = root_.at("/var/packages/Vidara/etc/EPG/epg.");
    ASSERT_EQ(rename((dir + std::to_string(sid) + "@" + std::to_string(kFreq + 1)).c_str(),
                     (dir + std::to_string(sid) + "@" + std::to_string(kFreq)).c_str()),
              0);
  }

  // "<id> <title>" of each hit, in reply order.
  static std::vector<std::string> hits(const Json::Value& reply) {
    // Each hit becomes "<id> <title>", which keeps expected lists short and in reply order.
    std::vector<std::string> out;
    const Json::Value& data = M(reply, "data");
    for (Json::ArrayIndex i = 0; i < jsonx::Size(data); ++i)
      out.push_back(jsonx::StrAt(data[i], "id") + " " + jsonx::StrAt(data[i], "title"));
    return out;
  }
};

TEST_F(SearchActions, WordsOfTitleOrTextAcrossChannelsAndDaysInStartOrder) {
  Json::Value film = guideEvent(kNow + 26 * kHour, kHour, "Der Film");
  // The text holds a capital umlaut, which the second case finds by its small form.
  film["text_name"] = "Ein Drama ÜBER Berlin";
  // kNow is 12:00, so "Old film" ended an hour ago and "Film on air" is still running. Only a
  // running or future programme is a hit.
  writeGuide(1, kFreq,
             {guideEvent(kNow - 2 * kHour, kHour, "Old film"),  // ended: never a hit
              guideEvent(kNow - kHour / 2, kHour, "Film on air"),
              withContent(guideEvent(kNow + 5 * 24 * kHour, kHour, "FILM night"), 0x10), film});
  writeGuide(2, kFreq,
             {withContent(guideEvent(kNow + 26 * kHour, kHour, "Sport"), 0x40),
              withContent(guideEvent(kNow + 26 * kHour, 2 * kHour, "Filmclub"), 0x14)});
  // A recording at FILM night's start on service 1, so that hit carries a schedule status.
  writeSchedule({recording(kNow + 5 * 24 * kHour, kHour, 1, kFreq)});

  struct Case {
    const char* text;
    const char* service;
    const char* type;
    std::vector<std::string> want;
  };
  // Hits are ordered by start. Der Film and Filmclub share a start and come in channel order, One
  // before Two. Words match inside longer ones, as "film" inside "Filmclub".
  const Case cases[] = {
      {"film", nullptr, nullptr,
       {"1@506000000 Film on air", "1@506000000 Der Film", "2@506000000 Filmclub",
        "1@506000000 FILM night"}},
      // Every word must appear, in the title or the text, any case; the
      // capital umlaut of the text is found by its small form.
      {"  über  film ", nullptr, nullptr, {"1@506000000 Der Film"}},
      {"drama berlin", nullptr, nullptr, {"1@506000000 Der Film"}},
      {"film", "2@506000000", nullptr, {"2@506000000 Filmclub"}},
      // Category: the content descriptor's first level (0x1_ film/drama).
      {"film", nullptr, "1", {"2@506000000 Filmclub", "1@506000000 FILM night"}},
      {"film", nullptr, "4", {}},
      {"description", nullptr, "4", {"2@506000000 Sport"}},
      {"nothing like it", nullptr, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Json::Value reply;
    ASSERT_TRUE(guideSearch(reply, c.text, c.service, c.type)) << reply;
    EXPECT_EQ(hits(reply), c.want);
    // total equals the number of hits returned.
    EXPECT_EQ(jsonx::Int(M(reply, "total")), static_cast<int>(c.want.size()));
  }
  // The scheduled one carries its status, the category its byte.
  Json::Value reply;
  ASSERT_TRUE(guideSearch(reply, "night", nullptr, nullptr));
  ASSERT_EQ(jsonx::Size(M(reply, "data")), 1u);
  // The scheduled programme reports status 4, the status scheduleAdd stores. category is the whole
  // content byte 0x10, not its nibble.
  EXPECT_EQ(jsonx::IntAt(M(reply, "data")[0], "status"), 4);
  EXPECT_EQ(jsonx::IntAt(M(reply, "data")[0], "category"), 0x10);
  EXPECT_EQ(jsonx::Int64At(M(reply, "data")[0], "start_time"), kNow + 5 * 24 * kHour);
}

TEST_F(SearchActions, AReplacedGuideShowsAtTheNextSearch) {
  writeGuide(1, kFreq, {guideEvent(kNow + kHour, kHour, "Morning news")});
  Json::Value reply;
  ASSERT_TRUE(guideSearch(reply, "news", nullptr, nullptr));
  EXPECT_EQ(hits(reply), std::vector<std::string>{"1@506000000 Morning news"});
  // The replaced file is read again at the next search: the old title disappears and both new
  // events appear.
  replaceGuide(1, {guideEvent(kNow + kHour, kHour, "Evening news"),
                   guideEvent(kNow + 2 * kHour, kHour, "Late news")});
  reply = Json::Value();
  ASSERT_TRUE(guideSearch(reply, "news", nullptr, nullptr));
  EXPECT_EQ(hits(reply),
            (std::vector<std::string>{"1@506000000 Evening news", "1@506000000 Late news"}));
  // A guide that is gone has no hits.
  unlink(root_.at("/var/packages/Vidara/etc/EPG/epg.1@506000000").c_str());
  reply = Json::Value();
  ASSERT_TRUE(guideSearch(reply, "news", nullptr, nullptr));
  EXPECT_TRUE(hits(reply).empty());
}

TEST_F(SearchActions, Refusals) {
  struct Case {
    const char* name;
    const char* text;
    const char* service;
    const char* type;
    uint32_t state;
    int code;
  };
  // 409 means no words, 410 a category above 15 or not a number, and 402 a channel without "@".
  // During a scan the search is refused with 504.
  const Case cases[] = {
      {"no words", nullptr, nullptr, nullptr, STATE_IDLE, 409},
      {"category past 15", "x", nullptr, "16", STATE_IDLE, 410},
      {"category not a number", "x", nullptr, "film", STATE_IDLE, 410},
      {"channel not a key", "x", "5", nullptr, STATE_IDLE, 402},
      {"scan rebuilds the list", "x", nullptr, nullptr, STATE_SCANNING, 504},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State().state = c.state;
    Json::Value reply;
    EXPECT_FALSE(guideSearch(reply, c.text, c.service, c.type));
    EXPECT_EQ(jsonx::Int(M(reply, "errno")), c.code);
  }
  // Back to idle so that only the missing channel list causes the 602 that follows.
  State().state = STATE_IDLE;
  unlink(root_.at("/var/packages/Vidara/etc/channels.conf").c_str());
  Json::Value reply;
  EXPECT_FALSE(guideSearch(reply, "x", nullptr, nullptr));
  EXPECT_EQ(jsonx::Int(M(reply, "errno")), 602);
}

// "Update the guide now" brings the waiting guide-update entry forward and
// tells the main loop; it adds no second entry and starts nothing itself.
TEST_F(SearchActions, UpdateNowMakesTheWaitingEntryDue) {
  // The guide-update entry is due twenty hours from now, behind a recording due in one hour.
  const Json::Value update = sched::GuideUpdateEntry(kNow + 20 * kHour);
  writeSchedule({recording(kNow + kHour, kHour, 1, kFreq), update});
  writeGuide(1, kFreq, {guideEvent(kNow + kHour, kHour, "News")});

  Json::Value state;
  ASSERT_TRUE(guideState(state));
  // channels counts the two channels.conf lines, guides the one guide file written.
  EXPECT_EQ(jsonx::Int64(M(state, "next_update")), kNow + 20 * kHour);
  EXPECT_EQ(jsonx::Int(M(state, "channels")), 2);
  EXPECT_EQ(jsonx::Int(M(state, "guides")), 1);
  EXPECT_FALSE(jsonx::Bool(M(state, "updating")));

  CommandStub stub;
  Json::Value reply;
  // The update entry keeps its place in the list, and its start is moved to kNow. No second entry
  // is added and one message is sent.
  ASSERT_TRUE(guideUpdate(reply)) << reply;
  EXPECT_EQ(stub.codes(), std::vector<int>{1});
  Json::Value list = readJson("dtv_schedule.json");
  ASSERT_EQ(jsonx::Size(list), 2u);
  EXPECT_EQ(jsonx::Int64At(list[1], "start_time"), kNow);
  EXPECT_EQ(jsonx::IntAt(list[1], "command"), 6);
  EXPECT_EQ(jsonx::Int64At(list[0], "start_time"), kNow + kHour);
  state = Json::Value();
  ASSERT_TRUE(guideState(state));
  EXPECT_EQ(jsonx::Int64(M(state, "next_update")), kNow);

  // Asked again while it is due: nothing moves.  While it runs: nothing is
  // sent.  Without an entry (an old list): one is added, due now.
  reply = Json::Value();
  // Asking again while the entry is due changes nothing on disk but sends a second message.
  ASSERT_TRUE(guideUpdate(reply));
  EXPECT_EQ(jsonx::Size(readJson("dtv_schedule.json")), 2u);
  EXPECT_EQ(stub.codes().size(), 2u);
  // While the update runs, the reply reports updating and no message is sent.
  State().state = STATE_UPDATING;
  reply = Json::Value();
  ASSERT_TRUE(guideUpdate(reply));
  EXPECT_TRUE(jsonx::Bool(M(reply, "updating")));
  EXPECT_EQ(stub.codes().size(), 2u);
  State().state = STATE_IDLE;
  // A list without an update entry gets one appended, due at kNow with status 5.
  writeSchedule({recording(kNow + kHour, kHour, 1, kFreq)});
  reply = Json::Value();
  ASSERT_TRUE(guideUpdate(reply));
  list = readJson("dtv_schedule.json");
  ASSERT_EQ(jsonx::Size(list), 2u);
  EXPECT_EQ(jsonx::Int64At(list[1], "start_time"), kNow);
  EXPECT_EQ(jsonx::IntAt(list[1], "status"), 5);

  // No channel list: nothing to grab a guide for.
  unlink(root_.at("/var/packages/Vidara/etc/channels.conf").c_str());
  reply = Json::Value();
  // Without a channel list the update is refused with 681.
  EXPECT_FALSE(guideUpdate(reply));
  EXPECT_EQ(jsonx::Int(M(reply, "errno")), 681);
}

// The programmes of a day that schedule_add would refuse, each naming the
// recording in the way; a programme's own entry, one that only touches and
// one that has ended are no conflict.
TEST_F(SearchActions, CheckNamesTheRecordingInTheWay) {
  // kNow is 12:00, so the day starts twelve hours earlier and its 20:00 is midnight + 20 * kHour.
  const time_t midnight = kNow - 12 * kHour;
  Json::Value film = recording(kNow + kHour, kHour, 1, kFreq);  // 13:00-14:00 on One
  film["event_name"] = "The Film";
  film["channel"] = "One";
  writeSchedule({film});
  Json::Value repeat;
  repeat["title"] = "Daily news";
  repeat["channel_name"] = "Two";
  repeat["id"] = 2;
  repeat["frequency"] = kFreq;
  repeat["start_time"] = Json::Int64(midnight + 20 * kHour);  // 20:00-20:30, every day
  repeat["duration"] = 1800;
  repeat["isweekly"] = false;
  repeat["weekdaystatus"] = "1,1,1,1,1,1,1";
  repeat["end_date"] = "1";
  Json::Value repeats(Json::arrayValue);
  repeats.append(repeat);
  writeJson("dtv_repeat_schedule.json", repeats);
  // On One, "The Film" is the recording's own programme and "After it" only touches its 14:00 end,
  // so neither is a conflict.
  writeGuide(1, kFreq, {guideEvent(kNow + kHour, kHour, "The Film"),
                        guideEvent(kNow + 2 * kHour, kHour, "After it")});
  // On Two, "Half past" overlaps the film and "Evening" (19:45-20:45) overlaps the daily
  // 20:00-20:30 repeat. "Noon" only touches, and "Tomorrow" falls outside the day asked for.
  writeGuide(2, kFreq, {guideEvent(kNow - 3 * kHour, 4 * kHour, "Ended at one"),
                        guideEvent(kNow + 30 * 60, kHour, "Half past"),   // 12:30-13:30
                        guideEvent(kNow, kHour, "Noon"),                  // 12:00-13:00: touches
                        guideEvent(midnight + 19 * kHour + 45 * 60, kHour, "Evening"),
                        guideEvent(midnight + 36 * kHour, kHour, "Tomorrow")});

  Json::Value reply;
  // The day is given as eight digits. The seven-digit "2024031" below is refused with 403.
  ASSERT_TRUE(scheduleCheck(reply, "20240314")) << reply;
  std::vector<std::string> got;
  // Each conflict becomes "<id> <start> <- <title> on <channel>", with " (repeat)" when the
  // blocking entry is a repeat schedule.
  for (const Json::Value& c : M(reply, "data"))
    got.push_back(jsonx::StrAt(c, "id") + " " + std::to_string(jsonx::Int64At(c, "start_time")) +
                  " <- " + jsonx::StrAt(c["with"], "title") + " on " +
                  jsonx::StrAt(c["with"], "channel_name") +
                  (jsonx::BoolAt(c["with"], "repeat") ? " (repeat)" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "2@506000000 " + std::to_string(kNow + 30 * 60) + " <- The Film on One",
                     "2@506000000 " + std::to_string(midnight + 19 * kHour + 45 * 60) +
                         " <- Daily news on Two (repeat)"}));
  // with also names the blocking recording's channel key and start, so a client can find it
  // without a second lookup.
  const Json::Value& with = M(reply, "data")[0]["with"];
  EXPECT_EQ(jsonx::StrAt(with, "id"), "1@506000000");
  EXPECT_EQ(jsonx::Int64At(with, "start_time"), kNow + kHour);

  reply = Json::Value();
  EXPECT_FALSE(scheduleCheck(reply, "2024031"));
  EXPECT_EQ(jsonx::Int(M(reply, "errno")), 403);
}

}  // namespace

}  // namespace orvodtv
