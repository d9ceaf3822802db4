// The child table in-process: where `state` goes when each kind of child
// ends, and how StopChild waits.  Real sleeping children stand in for the
// programs, so that signals sent by the exit handling reach real processes.
#include "daemon/tuner/children.h"
#include "daemon/tuner/child_exits.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "daemon/core/state.h"
#include "tests/support/harness.h"

namespace orvodtv {

namespace {

using namespace std::chrono_literals;

// A child that sleeps until it is signalled; `deaf` ignores SIGINT.
int Sleeper(bool deaf = false) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGINT, deaf ? SIG_IGN : SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    for (;;) pause();
  }
  return pid;
}

// 128 + signal when it was killed by one, else its exit code.
int Reap(int pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
}

class ChildTable : public ::testing::Test {
 protected:
  ChildTable() : scoped_(root_.path()) {
    DaemonStateReset(0);
    RegisterChildExitHandler();
  }
  ~ChildTable() override { DaemonStateReset(0); }
  std::string log() const { return root_.read("/var/log/orvodtv.log"); }

  th::TempRoot root_;
  th::ScopedRoot scoped_;
};

TEST_F(ChildTable, EndOfEachKindMovesStateBack) {
  struct Case {
    const char* what;
    uint32_t before;
    int ended;         // slot whose child ends
    int also_running;  // another occupied slot, or -1
    uint32_t after;
    const char* line;
  };
  const Case cases[] = {
      {"scanner", STATE_SCANNING, SLOT_SCAN, -1, STATE_IDLE, "[16]--scan stopped--> "},
      {"guide grabber", STATE_UPDATING, SLOT_UPDATE, -1, STATE_IDLE, "[8]--update stopped--> "},
      {"plain stream alone", STATE_STREAMING, SLOT_STREAM, -1, STATE_IDLE,
       "[4]--http stream stopped--> "},
      {"plain stream beside the live one", STATE_STREAMING, SLOT_STREAM, SLOT_LIVEHTTPSTREAM,
       STATE_STREAMING, "[4]--http stream stopped--> "},
      {"plain stream beside a recording", 6, SLOT_STREAM, SLOT_RECORD, STATE_RECORDING,
       "[6]--http stream stopped--> "},
      {"live stream alone", STATE_STREAMING, SLOT_LIVEHTTPSTREAM, -1, STATE_IDLE,
       "[4]--live-http stream stopped--> "},
      {"probe", STATE_STREAMING, SLOT_PROBE, SLOT_STREAM, STATE_STREAMING, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonStateReset(0);
    DaemonState& st = State();
    int child = Sleeper();
    int other = c.also_running >= 0 ? Sleeper() : 0;
    st.state = c.before;
    st.process_table[c.ended] = child;
    if (other) st.process_table[c.also_running] = other;

    HandleChildExit(child, 0);
    EXPECT_EQ(st.state.load(), c.after);
    EXPECT_EQ(st.process_table[c.ended].load(), 0);
    if (other) {
      EXPECT_EQ(st.process_table[c.also_running].load(), other);
    }
    if (*c.line) {
      EXPECT_NE(log().find(c.line), std::string::npos);
    }
    kill(child, SIGKILL);
    Reap(child);
    if (other) {
      kill(other, SIGKILL);
      Reap(other);
    }
  }
}

TEST_F(ChildTable, TunerEndTerminatesTheStreamNotTheRecording) {
  DaemonState& st = State();
  int tune = Sleeper(), stream = Sleeper(), live = Sleeper(), record = Sleeper();
  st.state = STATE_RECORDING | STATE_STREAMING;
  st.process_table[SLOT_TUNE] = tune;
  st.process_table[SLOT_STREAM] = stream;
  st.process_table[SLOT_LIVEHTTPSTREAM] = live;
  st.process_table[SLOT_RECORD] = record;
  st.tuned_channel_id = 4171;
  st.tuned_frequency = 506000000;

  HandleChildExit(tune, 0);
  EXPECT_EQ(st.state.load(), static_cast<uint32_t>(STATE_IDLE));
  EXPECT_EQ(st.process_table[SLOT_TUNE].load(), 0);
  EXPECT_EQ(st.tuned_channel_id.load(), 0);
  EXPECT_EQ(st.tuned_frequency.load(), 0);
  EXPECT_EQ(Reap(stream), 128 + SIGTERM);
  // Only the plain stream is told; the others keep running and their slots.
  EXPECT_TRUE(th::ProcessAlive(live));
  EXPECT_TRUE(th::ProcessAlive(record));
  EXPECT_EQ(st.process_table[SLOT_RECORD].load(), record);

  // Recording alone: the recording player is the one told.
  st.state = STATE_RECORDING;
  int tune2 = Sleeper();
  st.process_table[SLOT_TUNE] = tune2;
  HandleChildExit(tune2, 0);
  EXPECT_EQ(Reap(record), 128 + SIGTERM);
  for (int pid : {tune, live, tune2}) {
    kill(pid, SIGKILL);
    Reap(pid);
  }
}

TEST_F(ChildTable, UnknownPidsAreIgnoredSilently) {
  State().state = STATE_SCANNING;
  State().process_table[SLOT_SCAN] = 999999;
  HandleChildExit(123456, 0);
  HandleChildExit(0, 0);
  HandleChildExit(-1, 0);
  EXPECT_EQ(State().state.load(), static_cast<uint32_t>(STATE_SCANNING));
  EXPECT_EQ(log(), "");
}

TEST_F(ChildTable, StopChildWaitsForTheEndToBeProcessed) {
  DaemonState& st = State();
  EXPECT_EQ(StopChild(SLOT_SCAN), 701) << "nothing to stop";
  EXPECT_EQ(StopChild(12), 701);
  EXPECT_EQ(StopStreams(), 0) << "no stream is no failure";

  int scanner = Sleeper();
  st.state = STATE_SCANNING;
  st.process_table[SLOT_SCAN] = scanner;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(StopChild(SLOT_SCAN), 0);
  auto took = std::chrono::steady_clock::now() - t0;
  // Two one-second pauses; the upper bound allows a loaded machine and
  // still catches a third pause.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 2900ms);
  EXPECT_EQ(st.process_table[SLOT_SCAN].load(), 0);
  EXPECT_EQ(st.state.load(), static_cast<uint32_t>(STATE_IDLE));
  EXPECT_EQ(st.stopping_pid.load(), scanner);
  EXPECT_NE(log().find("Binary(0)[pid=" + std::to_string(scanner) + "] exited value:130"),
            std::string::npos);
  EXPECT_EQ(waitpid(scanner, nullptr, WNOHANG), -1) << "reaped";

  // Both stream kinds, the last stop's result.
  int plain = Sleeper(), live = Sleeper();
  st.state = STATE_STREAMING;
  st.process_table[SLOT_STREAM] = plain;
  st.process_table[SLOT_LIVEHTTPSTREAM] = live;
  EXPECT_EQ(StopStreams(), 0);
  EXPECT_EQ(st.state.load(), static_cast<uint32_t>(STATE_IDLE));
  EXPECT_EQ(st.process_table[SLOT_STREAM].load(), 0);
  EXPECT_EQ(st.process_table[SLOT_LIVEHTTPSTREAM].load(), 0);
}

// A switch's stops: the same outcomes as StopChild's, the end processed
// before they return.
TEST_F(ChildTable, PromptStopsProcessTheEndBeforeReturning) {
  DaemonState& st = State();
  EXPECT_EQ(StopChildPromptly(SLOT_STREAM), 701) << "nothing to stop";
  EXPECT_EQ(StopChildPromptly(12), 701);
  EXPECT_EQ(StopStreamsPromptly(), 0) << "no stream is no failure";

  int tune = Sleeper(), plain = Sleeper(), live = Sleeper();
  st.state = STATE_STREAMING;
  st.process_table[SLOT_TUNE] = tune;
  st.process_table[SLOT_STREAM] = plain;
  st.process_table[SLOT_LIVEHTTPSTREAM] = live;
  // The tuner's end sends the plain stream SIGTERM; its end comes later.
  EXPECT_EQ(StopChildPromptly(SLOT_TUNE), 0);
  EXPECT_EQ(st.process_table[SLOT_TUNE].load(), 0);
  EXPECT_NE(log().find("Binary(4)[pid=" + std::to_string(tune) + "] exited value:130"),
            std::string::npos);
  EXPECT_EQ(StopStreamsPromptly(), 0);
  EXPECT_EQ(st.process_table[SLOT_STREAM].load(), 0);
  EXPECT_EQ(st.process_table[SLOT_LIVEHTTPSTREAM].load(), 0);
  EXPECT_EQ(st.state.load(), static_cast<uint32_t>(STATE_IDLE));
  for (int pid : {tune, plain, live}) EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "reaped";

  // A child that ignores SIGINT keeps its slot: a failed stop, not a
  // success claimed before the end came.
  int deaf = Sleeper(true);
  // Only once it ignores SIGINT: a signal that beats the child's own set-up
  // would end it.
  ASSERT_TRUE(th::WaitFor(
      [deaf] {
        std::ifstream in("/proc/" + std::to_string(deaf) + "/status");
        std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t at = status.find("SigIgn:");
        return at != std::string::npos &&
               (std::stoull(status.substr(at + 7), nullptr, 16) & (1ull << (SIGINT - 1))) != 0;
      },
      10s));
  st.state = STATE_STREAMING;
  st.process_table[SLOT_STREAM] = deaf;
  EXPECT_EQ(StopChildPromptly(SLOT_STREAM), 701);
  EXPECT_EQ(st.process_table[SLOT_STREAM].load(), deaf);
  kill(deaf, SIGKILL);
  EXPECT_EQ(Reap(deaf), 128 + SIGKILL);
  st.process_table[SLOT_STREAM] = 0;
}

}  // namespace

}  // namespace orvodtv
