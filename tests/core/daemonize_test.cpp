// The pid file and the running-daemon check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "daemon/main/daemonize.h"
#include "tests/support/harness.h"

namespace orvodtv {

namespace {

TEST(PidFile, HoldsThePidAndAZeroByte) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  // Longer old content shows that the write truncates: afterwards only the decimal pid and one
  // zero byte remain.
  root.write("/var/run/orvodtv.pid", "a much longer old content\n");
  ASSERT_EQ(WritePidFile("orvodtv"), 0);
  EXPECT_EQ(root.read("/var/run/orvodtv.pid"), std::to_string(getpid()) + std::string(1, '\0'));
  EXPECT_EQ(ReadPidFile("orvodtv"), getpid());
  EXPECT_EQ(RunningPid("orvodtv"), getpid());
}

TEST(PidFile, UnreadableOrGarbageMeansNotRunning) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  // With no file, ReadPidFile gives -1 and RunningPid gives 0, and the log line names the path it
  // tried.
  EXPECT_EQ(ReadPidFile("orvodtv"), -1);
  EXPECT_EQ(RunningPid("orvodtv"), 0);
  EXPECT_NE(root.read("/var/log/orvodtv.log").find("can't open " + root.at("/var/run/orvodtv.pid")),
            std::string::npos);

  struct Case {
    std::string content;
    long pid;
  };
  // Leading decimal digits are read, so "12ab" gives 12. Text without digits, an empty file or a
  // number no process can have all give 0.
  const Case cases[] = {
      {"garbage", 0},
      {std::string("\0\0\0", 3), 0},
      {"12ab", 12},
      {"99999999999999999999", 0},  // no process has such an id
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    root.write("/var/run/orvodtv.pid", c.content);
    EXPECT_EQ(ReadPidFile("orvodtv"), c.pid);
  }
  root.write("/var/run/orvodtv.pid", "garbage");
  EXPECT_EQ(RunningPid("orvodtv"), 0);

  // No run directory: writing fails with a log line, nothing crashes.
  th::TempRoot bare;
  th::ScopedRoot scoped2(bare.path());
  // With the run directory removed, the pid file cannot be created.
  rmdir(bare.at("/var/run").c_str());
  EXPECT_EQ(WritePidFile("orvodtv"), -1);
  EXPECT_NE(bare.read("/var/log/orvodtv.log").find("can't open"), std::string::npos);
}

TEST(PidFile, EndedProcessIsNotRunningEvenBeforeItIsCollected) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  // The child only waits in pause until the test kills it.
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  root.write("/var/run/orvodtv.pid", std::to_string(child) + std::string(1, '\0'));
  EXPECT_EQ(RunningPid("orvodtv"), child);

  kill(child, SIGKILL);
  // Now a zombie until waited for: it counts as gone.
  EXPECT_TRUE(th::WaitFor([&] { return RunningPid("orvodtv") == 0; }));
  // After the child is reaped it still counts as not running.
  waitpid(child, nullptr, 0);
  EXPECT_EQ(RunningPid("orvodtv"), 0);
}

}  // namespace

}  // namespace orvodtv
