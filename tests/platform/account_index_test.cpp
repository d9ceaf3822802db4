// Users, shares, write-access lists and the indexer queue of the platform layer.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "platform/account/orvoaccount.h"
#include "platform/common/paths.h"
#include "platform/index/orvoindex.h"
#include "tests/support/harness.h"

namespace {

TEST(Account, UserByUidGivesNameAndPrimaryGroup) {
  ORVOUser* u = nullptr;
  ASSERT_EQ(ORVOUserGetByUID(0, &u), 0);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->name, "root");
  EXPECT_EQ(u->gid, 0u);
  ORVOUserFree(u);

  u = reinterpret_cast<ORVOUser*>(1);
  EXPECT_EQ(ORVOUserGetByUID(3999999, &u), -1);
  EXPECT_EQ(u, nullptr);
}

TEST(Account, SharesFromTheShareFile) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());

  ORVOShare* s = nullptr;
  EXPECT_EQ(ORVOShareGet("video", &s), -1) << "no share file";

  root.write("/etc/orvo/shares.json", R"({
    "video": {"path": "/vol1/video", "disabled": false, "writers": ["alice", 7, "@users"]},
    "old":   {"path": "/vol1/old", "disabled": true},
    "rel":   {"path": "vol1/rel"},
    "nopath": {"disabled": false},
    "list":  [1, 2]
  })");
  ASSERT_EQ(ORVOShareGet("video", &s), 0);
  EXPECT_EQ(s->name, "video");
  EXPECT_EQ(s->path, "/vol1/video");
  EXPECT_FALSE(s->disabled);
  EXPECT_EQ(s->writers, (std::vector<std::string>{"alice", "@users"}));
  ORVOShareFree(s);

  ASSERT_EQ(ORVOShareGet("old", &s), 0);
  EXPECT_TRUE(s->disabled);
  EXPECT_TRUE(s->writers.empty());
  ORVOShareFree(s);

  for (const char* unusable : {"rel", "nopath", "list", "missing", "", "VIDEO"}) {
    SCOPED_TRACE(unusable);
    s = nullptr;
    EXPECT_EQ(ORVOShareGet(unusable, &s), -1);
    EXPECT_EQ(s, nullptr);
  }

  root.write("/etc/orvo/shares.json", "{\"video\": {\"path\": ");
  EXPECT_EQ(ORVOShareGet("video", &s), -1) << "malformed share file";
}

TEST(Account, WriteAccessListWithGroups) {
  // root's primary group is root, and the group database lists no members
  // for it: only the primary-group rule can find root in "@root".
  struct Case { const char* user; std::vector<std::string> list; int in; };
  const Case cases[] = {
      {"root", {"root"}, 1},
      {"root", {"alice", "@root"}, 1},
      {"root", {"roo", "@nosuchgroup", "@", ""}, 0},
      {"nobody", {"@root"}, 0},
      {"", {""}, 0},
      {"root", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(BlSDKUserIsInList(c.user, c.list) != 0, c.in != 0);
  }

  // A supplementary member: whichever group of this machine lists one.
  setgrent();
  std::string group, member;
  while (struct group* g = getgrent()) {
    if (g->gr_mem && g->gr_mem[0]) {
      group = g->gr_name;
      member = g->gr_mem[0];
      break;
    }
  }
  endgrent();
  if (group.empty()) GTEST_SKIP() << "no group with listed members on this machine";
  EXPECT_NE(BlSDKUserIsInList(member.c_str(), {"@" + group}), 0) << member << " in " << group;
}

TEST(Index, SubPathByWholeComponents) {
  struct Case { const char* path; const char* folder; bool sub; };
  const Case cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b/c.ts", "/a/b", true},
      {"/a/b/", "/a/b", true},
      {"/a//b/c", "/a/b/", true},
      {"/a/bc", "/a/b", false},
      {"/a/bc/d", "/a/b", false},
      {"/a", "/a/b", false},
      {"/a/b/../c", "/a/b", false},
      {"/a/./b/x", "/a/b", true},
      {"a/b", "/a/b", false},
      {"/x", "/", true},
      {"", "/a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
    EXPECT_EQ(ORVOIndexUtils::IsEqualOrSubPath(c.path, c.folder), c.sub);
  }
  EXPECT_FALSE(ORVOIndexUtils::IsEqualOrSubPath(nullptr, "/a"));
}

TEST(Index, CallsWriteTheirQueues) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  EXPECT_EQ(OLIBOrvoFileIndexAdd("/v/rec.ts", 0, 1), 0);
  EXPECT_EQ(OLIBOrvoFileIndexAdd("/v/old.ts", 0, 6), 0);
  EXPECT_EQ(OLIBOrvoIndexAdd("/v/rec.ts", 1), 0);
  EXPECT_EQ(OLIBOrvoIndexAdd("/v/old.ts", 2), 0);
  EXPECT_EQ(OLIBOrvoIndexAdd("/v/x.ts", 9), -1);
  EXPECT_EQ(OLIBOrvoFileIndexAdd("/v/x.ts", 0, 3), -1);
  // A line break would forge a second job for the indexer.
  EXPECT_EQ(OLIBOrvoIndexAdd("/v/a\nA:/etc", 1), -1);
  EXPECT_EQ(OLIBOrvoIndexAdd("", 1), -1);

  EXPECT_EQ(root.read("/var/spool/orvo_video_metadata.queue"), "A:/v/rec.ts\nD:/v/old.ts\n");
  EXPECT_EQ(root.read("/var/spool/orvo_indexing_queue"), "A:/v/rec.ts\nD:/v/old.ts\n");
}

TEST(Index, ConcurrentWritersLoseNoLine) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  const int kProcs = 4, kLines = 200;
  const std::string path(300, 'p');  // long lines show interleaving
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i)
        if (OLIBOrvoIndexAdd(("/" + std::to_string(p) + path).c_str(), 1) != 0) _exit(1);
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::istringstream in(root.read("/var/spool/orvo_indexing_queue"));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.size(), 2 + 2 + path.size()) << line.substr(0, 20);
    ASSERT_EQ(line.substr(line.size() - path.size()), path);
  }
  EXPECT_EQ(count, kProcs * kLines);
}

TEST(Index, MetadataRemovalNeverFollowsLinks) {
  th::TempRoot root;
  const std::string dir = root.at("/v");
  root.write("/v/@metadir/rec.ts/ORVOVIDEO:TV_RECORD", "{}");
  root.write("/v/@metadir/rec.ts/sub/thumb", "x");
  root.write("/keep/precious", "data");
  ASSERT_EQ(symlink(root.at("/keep").c_str(), root.at("/v/@metadir/rec.ts/link").c_str()), 0);
  root.write("/v/@metadir/other.ts/ORVOVIDEO:TV_RECORD", "{}");

  EXPECT_EQ(ORVOEARemove((dir + "/rec.ts").c_str(), -1, 0), 0);
  EXPECT_FALSE(root.exists("/v/@metadir/rec.ts"));
  EXPECT_TRUE(root.exists("/v/@metadir/other.ts/ORVOVIDEO:TV_RECORD"));
  EXPECT_EQ(root.read("/keep/precious"), "data");
  // Nothing to remove is not a failure.
  EXPECT_EQ(ORVOEARemove((dir + "/rec.ts").c_str(), -1, 0), 0);
  EXPECT_EQ(ORVOEARemove(root.at("/nowhere/x.ts").c_str(), -1, 0), 0);
}

}  // namespace
