// scan_start, scan_query and scan_stop, run in-process against a stand-in
// main loop.
#include <gtest/gtest.h>

#include <memory>

#include "daemon/api/actions.h"
#include "tests/api/actions_fixture.h"

namespace orvodtv {

namespace {

// writeProgress writes the progress file that scanQuery reads, inside the temporary root.
class ScanActions : public ActionsTest {
 protected:
  void writeProgress(const std::string& text) { root_.write("/tmp/orvodtvscan.progress", text); }
};

// The main loop's side of the two stops: the activity bit goes when it answers.
void ClearOnStop(int code) {
  // 8 clears the streaming bit and 7 the recording bit; when no bit is left the state becomes
  // STATE_IDLE instead of 0.
  uint32_t s = State().state;
  if (code == 8) s &= ~uint32_t(STATE_STREAMING);
  if (code == 7) s &= ~uint32_t(STATE_RECORDING);
  State().state = s ? s : uint32_t(STATE_IDLE);
}

TEST_F(ScanActions, StartStopsStreamThenRecordingThenStartsScan) {
  // Both bits set: the stream stop (8) must come first, then the recording stop (7), and only then
  // the scan start (3).
  State().state = STATE_RECORDING | STATE_STREAMING;
  CommandStub stub;
  stub.onCommand(ClearOnStop);
  Json::Value reply;
  EXPECT_TRUE(scanStart(reply));
  EXPECT_FALSE(reply.isMember("errno"));
  EXPECT_EQ(stub.codes(), (std::vector<int>{8, 7, 3}));
}

struct ScanStartCase {
  const char* name;
  uint32_t state;
  bool dongle;
  std::map<int, int> answers;
  bool verdict;
  int errnoWant;
  std::vector<int> sent;
};

TEST_F(ScanActions, StartRefusals) {
  // answers maps a command code to the stub's reply, and sent is the exact order of codes
  // expected; when a stop gets 701, nothing after it is sent and the reply is 655.
  const std::vector<ScanStartCase> cases = {
      {"stream cannot be stopped", STATE_STREAMING | STATE_RECORDING, true, {{8, 701}}, false, 655, {8}},
      {"recording cannot be stopped", STATE_RECORDING, true, {{7, 701}}, false, 655, {7}},
      {"no dongle", STATE_IDLE, false, {}, false, 507, {}},
      {"scan already runs", STATE_SCANNING, true, {}, false, 504, {}},
      {"main loop refuses", STATE_UPDATING, true, {{3, 505}}, false, 505, {3}},
      {"no scan region", STATE_IDLE, true, {{3, 551}}, false, 551, {3}},
      // A busy dongle is the main loop's to judge; its 0 is a success here.
      {"idle", STATE_IDLE, true, {}, true, 0, {3}},
  };
  // Each case gets its own state, dongle setting and stub, so the recorded codes are this case's
  // alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State().state = c.state;
    setDongle(c.dongle);
    CommandStub stub;
    stub.onCommand(ClearOnStop);
    for (const auto& a : c.answers) stub.answer(a.first, a.second);
    Json::Value reply;
    EXPECT_EQ(scanStart(reply), c.verdict);
    if (c.errnoWant)
      EXPECT_EQ(M(reply, "errno"), c.errnoWant);
    else
      EXPECT_FALSE(reply.isMember("errno"));
    EXPECT_EQ(stub.codes(), c.sent);
  }
}

// No CommandStub exists here, so nothing answers the command and scanStart fails with errno -1.
TEST_F(ScanActions, StartWithoutMainLoop) {
  Json::Value reply;
  EXPECT_FALSE(scanStart(reply));
  EXPECT_EQ(M(reply, "errno"), -1);
}

struct QueryCase {
  const char* name;
  bool scanning;
  const char* file;  // null: no progress file
  int errnoWant;     // 0: success
  std::string want;  // the success members, compact
};

TEST_F(ScanActions, Query) {
  // A refused query leaves only errno in the reply; a scanner that wrote 100 while the scan state
  // is still set is reported as 99, progress must be an integer, -1 maps to 507, and name or count
  // members of the wrong type read as "" and 0.
  const std::vector<QueryCase> cases = {
      {"no file, no scan", false, nullptr, 553, ""},
      {"no file while scanning", true, nullptr, 553, ""},
      {"unfinished scan, none running", false, "{\"progress\":40}", 553, ""},
      {"finished scan stays queryable", false,
       "{\"progress\":100,\"service_name\":\"News 24\",\"scaned_count\":12}", 0,
       "{\"progress\":100,\"scaned_count\":12,\"service_name\":\"News 24\"}"},
      {"scanner wrote 100 but is not collected yet", true,
       "{\"progress\":100,\"service_name\":\"News 24\",\"scaned_count\":12}", 0,
       "{\"progress\":99,\"scaned_count\":12,\"service_name\":\"News 24\"}"},
      {"progress as text", true, "{\"progress\":\"40\"}", 553, ""},
      {"progress as real", true, "{\"progress\":40.5}", 553, ""},
      {"dongle lost", true, "{\"progress\":-1}", 507, ""},
      {"scanner failed", true, "{\"progress\":-2}", 553, ""},
      {"not JSON", true, "{\"progress\":", 553, ""},
      {"root is an array", true, "[1,2]", 553, ""},
      {"name trimmed", true, "{\"progress\":40,\"service_name\":\"  BBC One \",\"scaned_count\":3}", 0,
       "{\"progress\":40,\"scaned_count\":3,\"service_name\":\"BBC One\"}"},
      {"blank name", true, "{\"progress\":40,\"service_name\":\"   \"}", 0,
       "{\"progress\":40,\"scaned_count\":0,\"service_name\":\"\"}"},
      {"odd member types", true, "{\"progress\":0,\"service_name\":7,\"scaned_count\":\"9\"}", 0,
       "{\"progress\":0,\"scaned_count\":0,\"service_name\":\"\"}"},
      {"initial content", true, "{\"progress\":0, \"service_name\":\"\",\"scaned_count\":0}", 0,
       "{\"progress\":0,\"scaned_count\":0,\"service_name\":\"\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State().state = c.scanning ? STATE_SCANNING : STATE_IDLE;
    // The file is removed before every case, so a previous case's progress never carries over.
    unlink(root_.at("/tmp/orvodtvscan.progress").c_str());
    if (c.file) writeProgress(c.file);
    Json::Value reply;
    bool ok = scanQuery(reply);
    if (c.errnoWant) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(jsonx::Compact(reply), "{\"errno\":" + std::to_string(c.errnoWant) + "}");
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(jsonx::Compact(reply), c.want);
    }
  }
}

struct StopCase {
  const char* name;
  uint32_t state;
  bool listening;
  int answer;
  bool verdict;
  int errnoWant;
};

TEST_F(ScanActions, Stop) {
  // Only 701 is a failed stop (552); any other answer, or no main loop at all, counts as stopped.
  const std::vector<StopCase> cases = {
      {"no scan", STATE_IDLE, true, 0, false, 553},
      {"stopped", STATE_SCANNING, true, 0, true, 0},
      {"scanner would not stop", STATE_SCANNING, true, 701, false, 552},
      {"other answer", STATE_SCANNING, true, 505, true, 0},
      {"main loop unreachable", STATE_SCANNING, false, 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State().state = c.state;
    std::unique_ptr<CommandStub> stub;
    if (c.listening) {
      stub.reset(new CommandStub);
      stub->answer(9, c.answer);
    }
    Json::Value reply;
    EXPECT_EQ(scanStop(reply), c.verdict);
    if (c.errnoWant)
      EXPECT_EQ(M(reply, "errno"), c.errnoWant);
    else
      EXPECT_FALSE(reply.isMember("errno"));
    if (stub) {
      // Command 9 is sent only while a scan is running; with no scan the refusal comes before any
      // command.
      EXPECT_EQ(stub->codes(), c.state == STATE_SCANNING ? std::vector<int>{9} : std::vector<int>{});
    }
  }
}

}  // namespace

}  // namespace orvodtv
