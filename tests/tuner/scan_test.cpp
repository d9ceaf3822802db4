// Channel scan, guide update and the state machine's guards through the
// real daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/harness.h"
#include "tests/tuner/fixture.h"

namespace orvodtv {

namespace {

using tunertest::TunerRoot;
using namespace std::chrono_literals;

Json::Value Status(const th::Daemon& d) {
  return tunertest::ParseJson(d.post("action=dtv_status").body);
}

const char kInitialProgress[] = "{\"progress\":0, \"service_name\":\"\",\"scaned_count\":0}";

// A guide update entry as the daemon writes one, due at `start`.
Json::Value GuideUpdateEntry(int64_t start) {
  Json::Value upd;
  upd["start_time"] = static_cast<Json::Int64>(start);
  upd["duration"] = 1800;
  upd["command"] = 6;
  upd["status"] = 5;
  upd["service_id"] = 0;
  upd["channel"] = "";
  upd["event_id"] = 0;
  upd["event_name"] = "";
  upd["text_name"] = " ";
  return upd;
}

// A schedule with one recording and one guide update, both in the future.
Json::Value RecordingAndUpdate(const TunerRoot& r, int64_t now) {
  Json::Value list(Json::arrayValue);
  list.append(r.recordEvent(now + 7200, 1800, tunertest::kNobody, "Film"));
  list.append(GuideUpdateEntry(now + 86400));
  return list;
}

TEST(Scan, ScanRunsToItsEndAndClearsRecordingsAndGuide) {
  TunerRoot r;
  const int64_t now = time(nullptr);
  r.schedule(RecordingAndUpdate(r, now));
  r.root().write(r.etc("scan.conf"), "{\"select_country\":\"de\",\"select_region\":\"Berlin\"}");
  r.root().write(r.etc("EPG/epg.1@2"), "{}");
  r.standins({{"SCAN_EXIT_AFTER_MS", "2000"},
              {"SCAN_COUNT", "1"},
              {"SCAN_CHANNELS", "Das Erste:578000000:x:y:" + std::to_string(r.sid()) + "\\n"}});
  th::Daemon d(r.root(), r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, r));

  ASSERT_EQ(d.command(3), 0) << r.log();
  Json::Value st = Status(d);
  EXPECT_EQ(st["state"].asInt(), 16);
  EXPECT_GT(st["scan_process"].asInt(), 0);
  // The scanner notes its start once it runs; the daemon does not wait for it.
  ASSERT_TRUE(th::WaitFor([&] { return r.starts("scan").size() == 1u; })) << r.log();
  auto scans = r.starts("scan");
  EXPECT_EQ(scans[0], (std::vector<std::string>{
                          r.root().at("/var/packages/Vidara/target/bin/scan"), "-D", "UTF-8", "-F",
                          r.root().at(r.etc("channels.conf")),
                          r.root().at("/var/packages/Vidara/target/etc/orvodvb_t/de/Berlin")}));
  // While scanning, a stream start is refused without a result.
  EXPECT_EQ(d.command(2), 0);
  EXPECT_TRUE(r.starts("tune").empty());

  ASSERT_TRUE(th::WaitFor([&] { return Status(d)["state"].asInt() == 1; }, 10s)) << r.log();
  // The new list holds other channels: every recording entry went, the
  // guide update stayed and is due now instead of a day ahead; the guide of
  // the old list is gone.
  // (The update may already have begun, blanking its entry and planning
  // the next: only what holds either way is looked at.)
  for (const Json::Value& e : r.readSchedule()) EXPECT_NE(e["command"].asInt(), 5) << e;
  EXPECT_NE(r.log().find("new channel list: guide update due now"), std::string::npos);
  EXPECT_FALSE(r.root().exists(r.etc("EPG/epg.1@2")));
  EXPECT_EQ(Status(d)["scan_process"].asInt(), 0);
  EXPECT_NE(r.log().find("[16]--scan stopped--> "), std::string::npos);
  EXPECT_EQ(r.root().read("/tmp/orvodtvscan.progress"),
            "{\"progress\":100, \"service_name\":\"\",\"scaned_count\":1}");
  EXPECT_EQ(r.root().read(r.etc("channels.conf")),
            "Das Erste:578000000:x:y:" + std::to_string(r.sid()) + "\n");
  // The scanner ended by itself: stopping it now finds nothing.
  EXPECT_EQ(d.command(9), 701);
  // The main loop runs the update by itself: the new channel has a guide
  // today, not tomorrow.
  const std::string id = std::to_string(r.sid()) + "@578000000";
  ASSERT_TRUE(th::WaitFor([&] { return r.root().exists(r.etc("EPG/epg." + id)); }, 20s))
      << r.log();
  EXPECT_EQ(r.starts("epg").size(), 1u);
}

// A scan that finds the channels it found before leaves their guide and the
// planned update as they were: nothing is missing that an update would bring.
TEST(Scan, ScanThatFindsTheSameListKeepsGuideAndPlannedUpdate) {
  TunerRoot r;
  const int64_t now = time(nullptr);
  const std::string channels = r.root().read(r.etc("channels.conf"));
  Json::Value schedule(Json::arrayValue);
  schedule.append(RecordingAndUpdate(r, now)[1]);
  r.schedule(schedule);
  r.root().write(r.etc("scan.conf"), "{\"select_country\":\"de\",\"select_region\":\"Berlin\"}");
  r.root().write(r.etc("EPG/epg.1@2"), "{}");
  std::string escaped = channels;
  for (size_t p; (p = escaped.find('\n')) != std::string::npos;) escaped.replace(p, 1, "\\n");
  r.standins({{"SCAN_EXIT_AFTER_MS", "1500"}, {"SCAN_CHANNELS", escaped}});
  th::Daemon d(r.root(), r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, r));
  ASSERT_EQ(d.command(3), 0) << r.log();
  ASSERT_TRUE(th::WaitFor([&] { return r.log().find("--scan stopped--> ") != std::string::npos; },
                          10s))
      << r.log();
  ASSERT_TRUE(th::WaitFor([&] { return Status(d)["state"].asInt() == 1; }, 10s)) << r.log();
  EXPECT_EQ(r.root().read(r.etc("channels.conf")), channels);
  EXPECT_TRUE(r.root().exists(r.etc("EPG/epg.1@2")));
  EXPECT_EQ(r.readSchedule(), schedule);
  EXPECT_NE(r.log().find("guide kept"), std::string::npos);
}

// A scanner that runs and fails (a full disk, a tuner gone) is no failed
// start: the command succeeds and the scan ends as failed.  Its old channel
// list stays, and with it the recordings and the guide.  Only a scanner
// that cannot run at all is 555.
TEST(Scan, FailedScanKeepsListRecordingsAndGuide) {
  TunerRoot r;
  const int64_t now = time(nullptr);
  const Json::Value schedule = RecordingAndUpdate(r, now);
  r.schedule(schedule);
  r.root().write(r.etc("scan.conf"), "{\"select_country\":\"de\",\"select_region\":\"Berlin\"}");
  r.root().write(r.etc("EPG/epg.1@2"), "{}");
  const std::string channels = r.root().read(r.etc("channels.conf"));
  th::Daemon d(r.root(), r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, r));

  for (const char* how : {"SCAN_EXIT_AT_ONCE", "SCAN_EXIT_AFTER_MS"}) {
    SCOPED_TRACE(how);
    r.standins({{how, std::string(how) == "SCAN_EXIT_AT_ONCE" ? "1" : "1500"},
                {"SCAN_EXIT_STATUS", "1"},
                {"SCAN_FAILS", "1"}});
    ASSERT_EQ(d.command(3), 0) << r.log();
    ASSERT_TRUE(th::WaitFor([&] { return Status(d)["state"].asInt() == 1; }, 10s)) << r.log();
    EXPECT_EQ(Status(d)["scan_process"].asInt(), 0);
    EXPECT_EQ(r.readSchedule(), schedule);
    EXPECT_TRUE(r.root().exists(r.etc("EPG/epg.1@2")));
    EXPECT_EQ(r.root().read(r.etc("channels.conf")), channels);
  }
  // No scanner program at all.
  unlink(r.root().at("/var/packages/Vidara/target/bin/scan").c_str());
  EXPECT_EQ(d.command(3), 555);
  EXPECT_EQ(Status(d)["state"].asInt(), 1);
  EXPECT_EQ(r.readSchedule(), schedule);
}

TEST(Scan, RegionsThatAreNoPlainNameAreRefusedBeforeAnythingIsTouched) {
  const char* confs[] = {
      "{\"select_country\":\"de\",\"select_region\":\"../../etc\"}",
      "{\"select_country\":\"..\",\"select_region\":\"Berlin\"}",
      "{\"select_country\":\"de\"}",
      "{\"select_country\":\"de\",\"select_region\":\"\"}",
  };
  TunerRoot r;
  const int64_t now = time(nullptr);
  r.schedule(RecordingAndUpdate(r, now));
  r.root().write(r.etc("EPG/epg.1@2"), "{}");
  th::Daemon d(r.root(), r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, r));
  const std::string schedule = r.root().read(r.etc("dtv_schedule.json"));
  for (const char* conf : confs) {
    SCOPED_TRACE(conf);
    r.root().write(r.etc("scan.conf"), conf);
    r.root().write("/tmp/orvodtvscan.progress", "{\"progress\":100}");
    EXPECT_EQ(d.command(3), 551);
    EXPECT_EQ(r.root().read("/tmp/orvodtvscan.progress"), kInitialProgress);
    EXPECT_EQ(r.root().read(r.etc("dtv_schedule.json")), schedule);
    EXPECT_TRUE(r.root().exists(r.etc("EPG/epg.1@2")));
    EXPECT_EQ(Status(d)["state"].asInt(), 1);
  }
  EXPECT_TRUE(r.starts("scan").empty());
}

TEST(Scan, ScannerThatIgnoresTheStopKeepsItsSlot) {
  TunerRoot r;
  r.root().write(r.etc("scan.conf"), "{\"select_country\":\"de\",\"select_region\":\"Berlin\"}");
  r.standins({{"SCAN_IGNORE_SIGINT", "1"}});
  th::Daemon d(r.root(), r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, r));
  ASSERT_EQ(d.command(3), 0) << r.log();
  int scanner = Status(d)["scan_process"].asInt();
  ASSERT_GT(scanner, 0);
  // Started without a grace second, the scanner may not have made itself
  // deaf yet; its recorded start says it has.
  ASSERT_TRUE(th::WaitFor([&] { return !r.starts("scan").empty(); }, 10s));

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(d.command(9), 701);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 15500ms);
  EXPECT_LE(took, 20s);
  EXPECT_EQ(r.count("Stopping binaray(0)[pid=" + std::to_string(scanner) + "]..."), 15u);
  Json::Value st = Status(d);
  EXPECT_EQ(st["state"].asInt(), 16);
  EXPECT_EQ(st["scan_process"].asInt(), scanner);
  EXPECT_TRUE(th::ProcessAlive(scanner));

  // Once it does end, its end is processed like any other.
  kill(scanner, SIGKILL);
  ASSERT_TRUE(th::WaitFor([&] { return Status(d)["state"].asInt() == 1; }));
  EXPECT_NE(r.log().find("exited value:137"), std::string::npos);
}

// The scanner writes 100 a moment before it exits; the scan is over only
// once the daemon has collected it.  A client that polls the progress and
// asks for the channel list as soon as it reads 100 must get the list, not
// "scan running" (504).
TEST(Scan, ProgressReaches100OnlyOnceTheScanIsOver) {
  TunerRoot r;
  r.root().write(r.etc("scan.conf"), "{\"select_country\":\"de\",\"select_region\":\"Berlin\"}");
  // No end of its own: the scanner stays after writing 100 until told to go.
  r.standins({{"SCAN_COUNT", "1"},
              {"SCAN_CHANNELS", "Das Erste:578000000:x:y:" + std::to_string(r.sid()) + "\\n"}});
  th::Daemon d(r.root(), r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, r));
  ASSERT_EQ(jsonx::Compact(tunertest::ParseJson(d.post("action=scan_start").body)),
            "{\"success\":true}")
      << r.log();
  const int scanner = Status(d)["scan_process"].asInt();
  ASSERT_GT(scanner, 0);
  ASSERT_TRUE(th::WaitFor([&] {
    return r.root().read("/tmp/orvodtvscan.progress").find("\"progress\":100") != std::string::npos;
  })) << r.log();

  // Written, not yet over: the query says so, and the list is still refused.
  Json::Value q = tunertest::ParseJson(d.post("action=scan_query").body);
  EXPECT_EQ(q["success"], true) << q;
  EXPECT_EQ(q["progress"], 99) << q;
  EXPECT_EQ(q["scaned_count"], 1) << q;
  EXPECT_EQ(tunertest::ParseJson(d.post("action=dtv_channels").body)["errno"], 504);

  // The scanner exits (0 on SIGINT): from the first 100 on, the list answers.
  kill(scanner, SIGINT);
  ASSERT_TRUE(th::WaitFor([&] {
    return tunertest::ParseJson(d.post("action=scan_query").body)["progress"].asInt() == 100;
  })) << r.log();
  Json::Value channels = tunertest::ParseJson(d.post("action=dtv_channels").body);
  EXPECT_EQ(channels["success"], true) << channels;
}

// A grabber that needs a while, and one done at once (a small multiplex
// whose tables all came round quickly): both are updates that ran.
TEST(Scan, DueGuideUpdateRunsTheGrabberAndSchedulesTheNext) {
  for (const char* grabber_ms : {"2000", "0"}) {
    SCOPED_TRACE(std::string("grabber ends after ") + grabber_ms + " ms");
    TunerRoot r;
    const int64_t now = time(nullptr);
    Json::Value list(Json::arrayValue);
    list.append(GuideUpdateEntry(now - 1));
    r.schedule(list);
    r.standins({{"EPG_EXIT_AFTER_MS", grabber_ms}, {"EPG_EVENT_START", std::to_string(now + 600)}});
    th::Daemon d(r.root(), r.daemonEnv());
    ASSERT_TRUE(tunertest::Start(d, r));

    // The main loop fires it by itself.
    ASSERT_TRUE(
        th::WaitFor([&] { return r.log().find("--Start update--> ok") != std::string::npos; }, 15s))
        << r.log();
    EXPECT_EQ(r.log().find("Start orvodvbepg failed"), std::string::npos) << r.log();
    // The grabber notes its start once it runs; the daemon does not wait for it.
    ASSERT_TRUE(th::WaitFor([&] { return r.starts("epg").size() == 1u; })) << r.log();
    auto grabbers = r.starts("epg");
    EXPECT_EQ(grabbers[0],
              (std::vector<std::string>{r.root().at("/var/packages/Vidara/target/bin/orvodvbepg"),
                                        "-d", "none", "-a", "1"}));
    ASSERT_TRUE(th::WaitFor([&] {
      return r.log().find("[8]--update stopped--> ") != std::string::npos;
    })) << r.log();
    // The line comes before the state is set back.
    EXPECT_TRUE(th::WaitFor([&] { return Status(d)["state"].asInt() == 1; })) << r.log();
    const std::string id = std::to_string(r.sid()) + "@" + std::to_string(tunertest::kFrequency);
    Json::Value guide = tunertest::ParseJson(r.root().read(r.etc("EPG/epg." + id)));
    EXPECT_EQ(guide["unique_id"].asString(), id);

    // The due entry was deleted (no blank left) and a future update put in
    // its place.
    Json::Value after = r.readSchedule();
    bool left = false, future = false;
    for (const Json::Value& e : after) {
      if (!e.isObject() || e.empty() ||
          e["start_time"].asInt64() == list[0]["start_time"].asInt64())
        left = true;
      if (e["command"].asInt() == 6 && e["start_time"].asInt64() > now + 3600) future = true;
    }
    EXPECT_FALSE(left);
    EXPECT_TRUE(future);
  }
}

TEST(Scan, GuideUpdateGivesWayToAStream) {
  TunerRoot r;
  const int64_t now = time(nullptr);
  Json::Value list(Json::arrayValue);
  Json::Value upd;
  upd["start_time"] = static_cast<Json::Int64>(now - 1);
  upd["duration"] = 1800;
  upd["command"] = 6;
  upd["status"] = 5;
  list.append(upd);
  r.schedule(list);
  th::Daemon d(r.root(), r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, r));
  ASSERT_TRUE(th::WaitFor([&] { return Status(d)["state"].asInt() == 8; }, 15s)) << r.log();
  int grabber = Status(d)["update_process"].asInt();

  EXPECT_EQ(d.command(2), 0) << r.log();
  Json::Value st = Status(d);
  EXPECT_EQ(st["state"].asInt(), 4);
  EXPECT_EQ(st["update_process"].asInt(), 0);
  EXPECT_FALSE(th::ProcessAlive(grabber));
  EXPECT_NE(r.log().find("[8]--update stopped--> "), std::string::npos);
}

// Commands without an operation, and stops with nothing to stop.
TEST(Transition, CommandsWithNothingToDo) {
  TunerRoot r;
  th::Daemon d(r.root(), r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, r));
  struct Case {
    int command;
    int result;
  };
  const Case cases[] = {{0, 0}, {4, 0}, {11, 0}, {-5, 0}, {7, 0}, {8, 0}, {9, 701}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(d.command(c.command), c.result);
    EXPECT_NE(r.log().find("Trasition recevied " + std::to_string(c.command)), std::string::npos);
  }
  // The ones without an operation log that one line and nothing else of the
  // state machine.
  std::string log = r.log();
  std::string before_stops = log.substr(0, log.rfind('\n', log.find("Trasition recevied 7")));
  size_t machine_lines = 0;
  for (size_t p = before_stops.find("[daemon:"); p != std::string::npos;
       p = before_stops.find("[daemon:", p + 1))
    ++machine_lines;
  EXPECT_EQ(machine_lines, 4u) << before_stops;
  EXPECT_EQ(r.count("Stopping binaray"), 0u);
  EXPECT_EQ(Status(d)["state"].asInt(), 1);
}

TEST(Transition, StreamStartWithoutDongleStartsNothing) {
  TunerRoot r;
  unlink(r.root().at("/dev/dvb/adapter0/frontend0").c_str());
  th::Daemon d(r.root(), r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, r));
  EXPECT_EQ(d.command(2), 0);
  EXPECT_EQ(d.command(3), 0);
  EXPECT_TRUE(r.starts("tune").empty());
  EXPECT_TRUE(r.starts("scan").empty());
  EXPECT_NE(r.log().find("Event[2] trigger but dongle broken(507), return..."), std::string::npos);
  EXPECT_NE(r.log().find("Event[3] trigger but dongle broken(507), return..."), std::string::npos);
}

}  // namespace

}  // namespace orvodtv
