// Start-up house-keeping: which leftover processes are ours, and the guide
// file migration.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "daemon/main/startup.h"
#include "platform/common/jsonx.h"
#include "tests/support/harness.h"

namespace orvodtv {

namespace {

// Starts `program` with `argv0` as its first argument, sleeping for a while.
pid_t Spawn(const std::string& program, const std::string& argv0) {
  // The child execs program with argv0 as its first argument and "30", so a copy of sleep lives
  // long enough to be found.
  pid_t pid = fork();
  if (pid == 0) {
    execl(program.c_str(), argv0.c_str(), "30", static_cast<char*>(nullptr));
    // _exit ends a child whose exec failed without running the test process's exit handlers or
    // flushing its buffers twice.
    _exit(127);
  }
  // Returns -1 if fork fails; the caller asserts a positive pid before it signals or waits on it.
  return pid;
}

// argv[0] from /proc/<pid>/cmdline, cut at the first NUL; the tests use it to tell that a child's
// exec has taken effect.
std::string FirstArg(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "r");
  if (!f) return "";
  char buf[4096] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  return std::string(buf, strnlen(buf, n));
}

bool Contains(const std::vector<pid_t>& v, pid_t p) {
  return std::find(v.begin(), v.end(), p) != v.end();
}

// ASSERT_EQ inside a void helper only returns from the helper, so the calling test goes on even if
// the copy failed.
void CopyExecutable(const std::string& from, const std::string& to) {
  th::RunResult r = th::Run({"/bin/cp", from, to});
  ASSERT_EQ(r.status, 0);
  // chmod makes the copy executable whatever the umask.
  chmod(to.c_str(), 0755);
}

TEST(LeftoverChildren, OnlyThePackagesOwnProgramsAreSignalled) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  const std::string bin = "/var/packages/Vidara/target/bin";
  root.mkdirs(bin);
  const std::string sleep_path = "/bin/sleep";
  CopyExecutable(sleep_path, root.at(bin + "/scan"));
  CopyExecutable(sleep_path, root.at(bin + "/orvodvbepg"));
  th::TempRoot other;  // another package root: its "tune" is not ours
  other.mkdirs(bin);
  CopyExecutable(sleep_path, other.at(bin + "/tune"));

  // Each process tests one rule: an executable path under this root, an argv[0] naming a program
  // under this root, a bare matching name, the same path under another root, and a program under
  // this root that is not one of the children looked for.
  pid_t ours_by_exe = Spawn(root.at(bin + "/scan"), "scan");
  pid_t ours_by_arg = Spawn(sleep_path, root.at(bin + "/cvlc"));
  pid_t same_name_elsewhere = Spawn(sleep_path, "vlc");
  pid_t other_root = Spawn(other.at(bin + "/tune"), other.at(bin + "/tune"));
  pid_t not_a_child_name = Spawn(root.at(bin + "/orvodvbepg"), root.at(bin + "/orvodvbepg"));
  const std::pair<pid_t, std::string> all[] = {
      {ours_by_exe, "scan"},
      {ours_by_arg, root.at(bin + "/cvlc")},
      {same_name_elsewhere, "vlc"},
      {other_root, other.at(bin + "/tune")},
      {not_a_child_name, root.at(bin + "/orvodvbepg")}};
  // exec has happened once /proc shows the new first argument.
  for (const auto& p : all) {
    // A failed fork leaves -1 here, and kill(-1, ...) below would signal every process the test
    // may signal.
    ASSERT_GT(p.first, 0);
    ASSERT_TRUE(th::WaitFor([&] { return FirstArg(p.first) == p.second; })) << p.second;
  }

  // FindLeftoverChildren only lists pids; InterruptLeftoverChildren signals them and returns how
  // many it signalled, 2 here.
  std::vector<pid_t> found = FindLeftoverChildren();
  EXPECT_TRUE(Contains(found, ours_by_exe));
  EXPECT_TRUE(Contains(found, ours_by_arg));
  EXPECT_FALSE(Contains(found, same_name_elsewhere));
  EXPECT_FALSE(Contains(found, other_root));
  EXPECT_FALSE(Contains(found, not_a_child_name));

  EXPECT_EQ(InterruptLeftoverChildren(), 2);
  for (pid_t p : {ours_by_exe, ours_by_arg}) {
    int st = 0;
    // A blocking waitpid both reaps the child and proves that it ended, and by SIGINT.
    ASSERT_EQ(waitpid(p, &st, 0), p);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT);
  }
  for (pid_t p : {same_name_elsewhere, other_root, not_a_child_name}) {
    EXPECT_TRUE(th::ProcessAlive(p));
    // The survivors are killed and reaped so that no sleeper outlives the test.
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
}

TEST(MigrateGuideFiles, OldNamesWithoutFrequencyAreRemovedOthersLeftAlone) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  const std::string epg = "/var/packages/Vidara/etc/EPG/";
  const std::string current = R"({"unique_id":"5@474000","eventdata":[]})";
  root.write(epg + "epg.5@474000", current);
  root.write(epg + "epg.5", R"({"eventdata":[]})");           // old naming: no frequency
  root.write(epg + "epg.garbage", "not json");
  root.write(epg + "README", "no dot: not a guide file");
  root.mkdirs(epg + "epg.7");                                  // not a regular file

  // Expected outcome: the current sid@freq file is kept byte for byte, the two regular files with
  // dotted names lacking '@' are removed whatever they hold, and a name without a dot and a
  // directory stay.
  MigrateGuideFiles();

  EXPECT_EQ(root.read(epg + "epg.5@474000"), current);
  EXPECT_FALSE(root.exists(epg + "epg.5"));
  EXPECT_FALSE(root.exists(epg + "epg.garbage"));
  EXPECT_TRUE(root.exists(epg + "README"));
  EXPECT_TRUE(root.exists(epg + "epg.7"));

  // No guide directory at all: nothing to do, nothing breaks.
  th::TempRoot bare;
  th::ScopedRoot scoped2(bare.path());
  MigrateGuideFiles();
}

}  // namespace

}  // namespace orvodtv
