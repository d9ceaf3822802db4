// The program, file, share and text helpers, in-process.
#include "daemon/core/files.h"
#include "daemon/core/process.h"
#include "daemon/core/shares.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "daemon/core/state.h"
#include "tests/support/harness.h"
#include "tests/support/proc_view.h"

namespace orvodtv {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SanitizeFileName, ReplacesSeparatorsAsTheRecordingNamesExpect) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"News/Weather", "News_Weather"},
      {"/lead", "/lead"},  // a separator at the scan position stays
      {"a/b:c", "a_b_c"},
      {"a:b/c", "a:b_c"},  // a colon before the last slash is never replaced
      {"a//b", "a_/b"},    // in a run of slashes only the first changes
      {"x:y:z", "x_y_z"},
      {"a::b", "a_:b"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    SanitizeFileName(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(TrimSpaces, OnlySpacesAtBothEnds) {
  EXPECT_EQ(TrimSpaces("  a b  "), "a b");
  EXPECT_EQ(TrimSpaces("\ta "), "\ta");
  EXPECT_EQ(TrimSpaces("    "), "");
  EXPECT_EQ(TrimSpaces(""), "");
}

TEST(MakeDirs, CreatesEachLevelAndStepsOverDoubledSlashes) {
  th::TempRoot root;
  const std::string base = root.path();
  EXPECT_EQ(MakeDirs(base + "/a//b/c", 0777), 0);
  struct stat st;
  EXPECT_EQ(stat((base + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(MakeDirs(base + "/a//b/c", 0777), 0) << "existing directories are fine";
  root.write("/f", "file");
  EXPECT_EQ(MakeDirs(base + "/f/x", 0777), -1);
  EXPECT_EQ(MakeDir(base + "/f", 0777), -1);
}

TEST(FileHelpers, ExistsAndSize) {
  th::TempRoot root;
  root.write("/x", "12345");
  uint64_t size = 99;
  EXPECT_TRUE(FileExists(root.at("/x")));
  EXPECT_EQ(FileSize(root.at("/x"), &size), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_FALSE(FileExists(root.at("/missing")));
  EXPECT_EQ(FileSize(root.at("/missing"), &size), -1);
  EXPECT_EQ(size, 0u);
}

TEST(RemoveHelpers, NeverFollowLinks) {
  th::TempRoot root;
  root.write("/keep/precious", "mine");
  root.write("/dir/sub/file", "x");
  root.write("/dir/.hidden", "h");
  root.write("/dir/plain", "p");
  symlink(root.at("/keep").c_str(), root.at("/dir/linkdir").c_str());
  symlink(root.at("/keep/precious").c_str(), root.at("/dir/linkfile").c_str());

  EXPECT_EQ(RemoveDirEntries(root.at("/dir")), 0);
  EXPECT_TRUE(root.exists("/dir"));
  EXPECT_TRUE(root.exists("/dir/.hidden"));
  for (const char* gone : {"/dir/sub", "/dir/plain", "/dir/linkdir", "/dir/linkfile"})
    EXPECT_FALSE(root.exists(gone)) << gone;
  EXPECT_EQ(root.read("/keep/precious"), "mine");
  EXPECT_EQ(RemoveDirEntries(root.at("/nope")), -1);

  symlink(root.at("/keep").c_str(), root.at("/tree").c_str());
  EXPECT_EQ(RemovePathNoFollow(root.at("/tree")), 0);
  EXPECT_FALSE(root.exists("/tree"));
  EXPECT_EQ(root.read("/keep/precious"), "mine");
  EXPECT_EQ(RemovePathNoFollow(root.at("/keep")), 0);
  EXPECT_FALSE(root.exists("/keep"));
  EXPECT_EQ(RemovePathNoFollow(root.at("/keep")), 0) << "missing is no error";
}

TEST(ChildPrograms, StartProgramKeepsOnlyProgramsThatOutliveTheirFirstSecond) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  DaemonStateReset(0);

  // Only the lower bound is checked: a loaded machine makes any wait
  // longer, never shorter, so an upper bound would fail on a busy machine.
  EXPECT_EQ(StartProgram("/nonexistent/prog", {"/nonexistent/prog"}), -1);
  EXPECT_EQ(StartProgram("/bin/true", {"/bin/true"}), -1);

  auto t0 = Clock::now();
  int pid = StartProgram("/bin/sleep", {"/bin/sleep", "30"});
  auto took = Clock::now() - t0;
  ASSERT_GT(pid, 0);
  EXPECT_GE(took, 950ms);
  EXPECT_TRUE(th::ProcessAlive(pid));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // Nothing else of ours is left unreaped.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// A program the daemon starts holds what it is given and nothing of the
// daemon's: the tuner's requests on standard input, /dev/null on the other
// two, none of its other descriptors, and no signal ignored or blocked,
// whatever the daemon's own starter left (its children are stopped with
// SIGINT and SIGTERM).
TEST(ChildPrograms, AStartedProgramHoldsOnlyWhatItIsGiven) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  DaemonStateReset(0);
  int link[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link), 0);
  int stray = open("/dev/zero", O_RDONLY);  // without close-on-exec, as a leaked socket
  struct sigaction ign = {}, old_int = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old_int);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &old_mask);

  // The probe says on its standard input (our link) that it runs.
  auto said = [&](pid_t) {
    pollfd p = {link[0], POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  };
  int pid = StartProgramReady(th::SpawnProbe(), {th::SpawnProbe(), "0"}, said, link[1]);
  sigaction(SIGINT, &old_int, nullptr);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(th::AwaitProbe(link[0]));
  th::ProcView v = th::LookAtProcess(pid);
  EXPECT_EQ(v.fds, (std::map<int, std::string>{
                       {0, th::FdTarget(link[1])}, {1, "/dev/null"}, {2, "/dev/null"}}));
  EXPECT_EQ(v.ignored, 0u);
  EXPECT_EQ(v.blocked, 0u);
  th::KillAndWait(pid);
  close(stray);
  close(link[0]);
  close(link[1]);
}

TEST(ChildPrograms, RemoveTreeAndRunAndReadLine) {
  th::TempRoot root;
  root.write("/t/a/b", "x");
  EXPECT_EQ(RemoveTree(root.at("/t")), 0);
  EXPECT_FALSE(root.exists("/t"));

  char out[16] = "unchanged";
  EXPECT_EQ(RunAndReadLine("printf 'abc\\ndef\\n'", out, sizeof out), 4);
  EXPECT_STREQ(out, "abc\n");
  EXPECT_EQ(RunAndReadLine("printf 'abcdef'", out, 4), 3);
  EXPECT_STREQ(out, "abc");
  strcpy(out, "unchanged");
  EXPECT_EQ(RunAndReadLine("true", out, sizeof out), -1);
  EXPECT_STREQ(out, "unchanged");
}

TEST(Shares, WriteAccessCodes) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  root.write("/etc/orvo/shares.json",
             "{\"tv\":{\"path\":\"/vol1/tv\",\"disabled\":false,\"writers\":[\"root\"]},"
             "\"grp\":{\"path\":\"/vol1/grp\",\"disabled\":false,\"writers\":[\"@nogroup\"]},"
             "\"off\":{\"path\":\"/vol1/off\",\"disabled\":true,\"writers\":[\"nobody\"]}}");
  struct Case {
    int uid;
    const char* share;
    int code;
    const char* path;
    const char* line;
  };
  const Case cases[] = {
      {0, "tv", 0, "/vol1/tv", ""},
      {65534, "grp", 0, "/vol1/grp", ""},  // a member of the named group
      {48611, "tv", 658, "", ""},
      {0, "nosuch", 659, "", "Failed to get share folder:nosuch"},
      {65534, "off", 660, "", "Share [off] is disable."},
      {65534, "tv", 661, "", "User [nobody] does not have write permission on share [tv]."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + " " + c.share);
    std::string path;
    EXPECT_EQ(CheckShareWritable(c.uid, c.share, path), c.code);
    EXPECT_EQ(path, c.path);
    if (*c.line) {
      EXPECT_NE(root.read("/var/log/orvodtv.log").find(c.line), std::string::npos);
    }
  }
  EXPECT_EQ(GetUserGid(65534), 65534u);
  EXPECT_EQ(GetUserGid(0), 0u);
  EXPECT_EQ(GetUserGid(48611), 0u);
}

}  // namespace

}  // namespace orvodtv
