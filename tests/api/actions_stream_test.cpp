// broadcast_start, broadcast_stop, broadcast_connect and record_stop, run
// in-process against a stand-in main loop.
#include <gtest/gtest.h>

#include <memory>

#include "daemon/api/actions.h"
#include "tests/api/actions_fixture.h"

namespace orvodtv {

namespace {

// Adds helpers that write stream.conf under the fixture's root, so each case sets the settings the
// start and connect actions read.
class StreamActions : public ActionsTest {
 protected:
  // The text is written unchanged, so cases can hand over JSON of the wrong type or text that
  // isn't JSON at all.
  void writeStream(const std::string& json) {
    root_.write("/var/packages/Vidara/etc/stream.conf", json);
  }
  // Besides channel_id these settings carry M3U8URL, profile and temppath; the "live without live
  // settings" row shows that a bare channel_id makes a livehttp start fail with 607.
  static std::string liveSettings(int channel) {
    return "{\"channel_id\":" + std::to_string(channel) +
           ",\"M3U8URL\":\"http://nas/live\",\"profile\":\"mobile\",\"temppath\":\"/tmp/live\"}";
  }
};

// One row of the start table: daemon state, process-table pids, dongle presence, requested
// protocol, the stub's answer to a start command, and the expected verdict, errno and list of
// command codes sent.
struct StartCase {
  const char* name;
  std::string settings;  // stream.conf, "" for none
  uint32_t state;
  int streamPid, livePid;
  bool dongle;
  const char* protocol;
  int answer;  // the main loop's answer to a start
  bool verdict;
  int errnoWant;  // 0: no "errno" expected
  std::vector<int> sent;
};

// The rows fix the order of the guards: scanning is refused with 504 before the settings are read,
// missing or unusable settings give 402, no dongle gives 507, and channel 0 or -1 succeeds without
// a command before the protocol is looked at. "https" is taken as plain (code 2), "livehttp" sends
// 10, and a running stream of the asked kind means success without a command.
TEST_F(StreamActions, BroadcastStartGuardsAndKinds) {
  const std::string plain = "{\"channel_id\":5}";
  const std::vector<StartCase> cases = {
      {"scanning", plain, STATE_SCANNING, 0, 0, true, "http", 0, false, 504, {}},
      {"no settings file", "", STATE_IDLE, 0, 0, true, "http", 0, false, 402, {}},
      {"channel id as text", "{\"channel_id\":\"5\"}", STATE_IDLE, 0, 0, true, "http", 0, false, 402, {}},
      {"settings not JSON", "{channel", STATE_IDLE, 0, 0, true, "http", 0, false, 402, {}},
      {"no dongle", plain, STATE_IDLE, 0, 0, false, "http", 0, false, 507, {}},
      {"no channel configured", "{\"channel_id\":0}", STATE_IDLE, 0, 0, true, "http", 0, true, 0, {}},
      {"channel -1, odd protocol", "{\"channel_id\":-1}", STATE_IDLE, 0, 0, true, "ftp", 0, true, 0, {}},
      {"protocol missing", plain, STATE_IDLE, 0, 0, true, nullptr, 0, false, 405, {}},
      {"protocol unknown", plain, STATE_IDLE, 0, 0, true, "rtsp", 0, false, 405, {}},
      {"protocol upper case", plain, STATE_IDLE, 0, 0, true, "HTTP", 0, false, 405, {}},
      {"plain with suffix", plain, STATE_IDLE, 0, 0, true, "https", 0, true, 0, {2}},
      {"live without live settings", plain, STATE_IDLE, 0, 0, true, "livehttp", 0, false, 607, {}},
      {"live", liveSettings(5), STATE_IDLE, 0, 0, true, "livehttp", 0, true, 0, {10}},
      {"plain already runs", plain, STATE_STREAMING, 300, 0, true, "http", 0, true, 0, {}},
      {"only live runs, plain asked", plain, STATE_STREAMING, 0, 301, true, "http", 0, true, 0, {2}},
      {"live already runs", liveSettings(5), STATE_STREAMING | STATE_RECORDING, 0, 301, true,
       "livehttp", 0, true, 0, {}},
      {"stale pid without streaming", plain, STATE_IDLE, 300, 0, true, "http", 0, true, 0, {2}},
      {"main loop refuses", plain, STATE_IDLE, 0, 0, true, "http", 623, false, 623, {2}},
      {"tuner busy", liveSettings(5), STATE_RECORDING, 0, 0, true, "livehttp", 506, false, 506, {10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the daemon state so fields set by the previous row don't carry over.
    DaemonStateReset(0);
    State().state = c.state;
    State().process_table[SLOT_STREAM] = c.streamPid;
    State().process_table[SLOT_LIVEHTTPSTREAM] = c.livePid;
    setDongle(c.dongle);
    // Removes the file first, so a row with empty settings really has none.
    unlink(root_.etc("stream.conf").c_str());
    if (!c.settings.empty()) writeStream(c.settings);
    CommandStub stub;
    // Both start codes get the row's answer; a nonzero answer comes back as the reply's errno, as
    // the "main loop refuses" and "tuner busy" rows show.
    stub.answer(2, c.answer);
    stub.answer(10, c.answer);

    Json::Value reply;
    EXPECT_EQ(broadcastStart(reply, c.protocol), c.verdict);
    if (c.errnoWant)
      EXPECT_EQ(M(reply, "errno"), c.errnoWant);
    else
      EXPECT_FALSE(reply.isMember("errno")) << jsonx::Compact(reply);
    // An empty list means the action decided without asking the main loop.
    EXPECT_EQ(stub.codes(), c.sent);
  }
}

// A refused livehttp start is logged with its kind, and the main loop's code 627 is the errno.
TEST_F(StreamActions, FailedStartIsLoggedWithItsKind) {
  writeStream(liveSettings(5));
  CommandStub stub;
  stub.answer(10, 627);
  Json::Value reply;
  EXPECT_FALSE(broadcastStart(reply, "livehttp"));
  EXPECT_EQ(M(reply, "errno"), 627);
  EXPECT_NE(root_.read("/var/log/orvodtv.log").find("Can't start livehttp stream"), std::string::npos);
}

// No CommandStub listens here, so the exchange itself fails and its -1 becomes the errno.
TEST_F(StreamActions, StartWithoutMainLoopReportsFailedExchange) {
  writeStream("{\"channel_id\":5}");
  Json::Value reply;
  EXPECT_FALSE(broadcastStart(reply, "http"));
  EXPECT_EQ(M(reply, "errno"), -1);
}

// When listening is false no stub is created, so the action finds nobody to ask.
struct StopCase {
  const char* name;
  bool record;  // record_stop, else broadcast_stop
  uint32_t state;
  bool listening;
  int answer;
  bool verdict;
  int errnoWant;
  std::vector<int> sent;
};

// broadcast_stop needs the streaming bit (else 624) and sends 8; record_stop needs the recording
// bit (else 654) and sends 7. A nonzero answer such as 701 and a missing main loop both end as
// 655.
TEST_F(StreamActions, StopActions) {
  const std::vector<StopCase> cases = {
      {"stream stop, nothing streams", false, STATE_RECORDING, true, 0, false, 624, {}},
      {"stream stop", false, STATE_STREAMING, true, 0, true, 0, {8}},
      {"stream stop fails", false, STATE_STREAMING | STATE_RECORDING, true, 701, false, 655, {8}},
      {"stream stop, no main loop", false, STATE_STREAMING, false, 0, false, 655, {}},
      {"record stop while only streaming", true, STATE_STREAMING, true, 0, false, 654, {}},
      {"record stop", true, STATE_RECORDING | STATE_STREAMING, true, 0, true, 0, {7}},
      {"record stop fails", true, STATE_RECORDING, true, 701, false, 655, {7}},
      {"record stop, no main loop", true, STATE_RECORDING, false, 0, false, 655, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State().state = c.state;
    std::unique_ptr<CommandStub> stub;
    if (c.listening) {
      stub.reset(new CommandStub);
      stub->answer(7, c.answer);
      stub->answer(8, c.answer);
    }
    Json::Value reply;
    EXPECT_EQ(c.record ? recordStop(reply) : broadcastStop(reply), c.verdict);
    if (c.errnoWant)
      EXPECT_EQ(M(reply, "errno"), c.errnoWant);
    else
      EXPECT_FALSE(reply.isMember("errno"));
    // Without a stub there are no sent codes to compare.
    if (stub) {
      EXPECT_EQ(stub->codes(), c.sent);
    }
  }
}

// tuned and streamed differ when a recording holds the tuner and the stream shares it.
struct ConnectCase {
  const char* name;
  std::string settings;
  uint32_t state;
  int tuned;
  int streamed;  // the channel the running stream plays
  int streamPid;
  const char* protocol;
  bool verdict;
  int errnoWant;
  std::vector<int> sent;
};

// Connect compares the configured channel with the streamed channel, not the tuned one. The same
// channel does nothing, another channel sends stop (8) then start (2), and with nothing streaming
// the stop's 624 stays in the reply beside success.
TEST_F(StreamActions, BroadcastConnect) {
  const std::vector<ConnectCase> cases = {
      {"no channel id", "{}", STATE_IDLE, 0, 0, 0, "http", false, 402, {}},
      {"channel -1 stops the stream", "{\"channel_id\":-1}", STATE_STREAMING, 5, 5, 300, "http", true, 0, {8}},
      {"channel -1 with nothing streaming", "{\"channel_id\":-1}", STATE_IDLE, 0, 0, 0, "http", false, 624, {}},
      {"same channel, stream runs", "{\"channel_id\":5}", STATE_STREAMING, 5, 5, 300, "http", true, 0, {}},
      {"other channel, nothing streams", "{\"channel_id\":5}", STATE_IDLE, 0, 0, 0, "http", true, 624, {2}},
      {"other channel while streaming", "{\"channel_id\":5}", STATE_STREAMING, 7, 7, 300, "http", true, 0, {8, 2}},
      {"bad protocol leaves the stream alone", "{\"channel_id\":5}", STATE_STREAMING, 7, 7, 300, "rtmp",
       false, 405, {}},
      {"no channel configured", "{\"channel_id\":0}", STATE_STREAMING, 7, 7, 300, nullptr, true, 0, {8}},
      // The tuner started for a recording of 7 serves the stream's 5 beside it.
      {"same channel, tuned for another's recording", "{\"channel_id\":5}",
       STATE_STREAMING | STATE_RECORDING, 7, 5, 300, "http", true, 0, {}},
      {"other channel, the stream shares a recording's tuner", "{\"channel_id\":7}",
       STATE_STREAMING | STATE_RECORDING, 7, 5, 300, "http", true, 0, {8, 2}},
      {"recording's channel, nothing streams", "{\"channel_id\":7}", STATE_RECORDING, 7, 0, 0,
       "http", true, 0, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonStateReset(0);
    State().state = c.state;
    State().tuned_channel_id = c.tuned;
    State().streamed_channel_id = c.streamed;
    State().process_table[SLOT_STREAM] = c.streamPid;
    writeStream(c.settings);
    CommandStub stub;
    // The main loop's side of a stop: the stream child is gone when it answers.
    stub.onCommand([](int code) {
      if (code == 8) {
        State().process_table[SLOT_STREAM] = 0;
        State().streamed_channel_id = 0;
        // A running recording keeps its bit; otherwise the state drops to idle.
        State().state = (State().state & STATE_RECORDING) ? STATE_RECORDING : STATE_IDLE;
      }
    });
    Json::Value reply;
    EXPECT_EQ(broadcastConnect(reply, c.protocol), c.verdict);
    if (c.errnoWant)
      EXPECT_EQ(M(reply, "errno"), c.errnoWant);
    else
      EXPECT_FALSE(reply.isMember("errno")) << jsonx::Compact(reply);
    EXPECT_EQ(stub.codes(), c.sent);
  }
}

// Without a dongle connect fails with 507, records that code in dongle_status and sends nothing.
TEST_F(StreamActions, ConnectWithoutDongle) {
  writeStream("{\"channel_id\":5}");
  setDongle(false);
  CommandStub stub;
  Json::Value reply;
  EXPECT_FALSE(broadcastConnect(reply, "http"));
  EXPECT_EQ(M(reply, "errno"), 507);
  EXPECT_EQ(State().dongle_status, 507);
  EXPECT_TRUE(stub.codes().empty());
}

}  // namespace

}  // namespace orvodtv
