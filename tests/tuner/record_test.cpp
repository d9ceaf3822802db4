// Recordings through the real daemon: due events, the file created as the
// user in a share, the player's end settling status, metadata and index.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/tuner/fixture.h"

namespace orvodtv {

namespace {

using tunertest::ShareDir;
using tunertest::TunerRoot;
using namespace std::chrono_literals;

Json::Value Status(const th::Daemon& d) {
  return tunertest::ParseJson(d.post("action=dtv_status").body);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The file name a recording of "Ch 5" starting at `start` gets (the daemon
// runs with TZ=UTC).
std::string NameAt(int64_t start, const std::string& title_part) {
  time_t t = static_cast<time_t>(start);
  struct tm tm;
  gmtime_r(&t, &tm);
  char when[64];
  strftime(when, sizeof when, "%Y-%m-%d_%H%M", &tm);
  return std::string(when) + "_Ch 5_" + title_part;
}

// A root with a share "tv" at <share>/video writable by nobody, and one
// recording event of nobody's.
struct Recording {
  explicit Recording(const std::string& title = "News: Late//Night?", int64_t offset = 2,
                     int duration = 60)
      : folder(share.path() + "/video") {
    mkdir(folder.c_str(), 0777);
    chmod(folder.c_str(), 0777);
    r.share(folder, "[\"nobody\"]");
    r.recordConf("{\"pre_recording\":10,\"post_recording\":0}");
    start = time(nullptr) + offset;
    Json::Value list(Json::arrayValue);
    list.append(r.recordEvent(start, duration, tunertest::kNobody, title));
    r.schedule(list);
  }
  int status() const { return r.readSchedule()[0]["status"].asInt(); }
  bool waitStatus(int want, std::chrono::milliseconds t = 20s) const {
    return th::WaitFor([&] { return status() == want; }, t);
  }
  std::string queue(const char* name) const {
    return r.root().read(std::string("/var/spool/") + name);
  }

  TunerRoot r;
  ShareDir share;
  std::string folder;
  int64_t start = 0;
};

TEST(Record, DueEventRecordsByItselfEndToEnd) {
  Recording rec;
  rec.r.standins({{"CVLC_EXIT_AFTER_MS", "2500"}});
  th::Daemon d(rec.r.root(), rec.r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, rec.r));

  // Nothing is sent: the main loop fires the due event itself.
  ASSERT_TRUE(rec.waitStatus(3)) << rec.r.log();
  Json::Value st = Status(d);
  EXPECT_EQ(st["state"].asInt(), 2);
  EXPECT_GT(st["record_process"].asInt(), 0);

  const std::string path = rec.folder + "/" + NameAt(rec.start, "News_ Late__Night_") + ".ts";
  struct stat fst;
  ASSERT_EQ(stat(path.c_str(), &fst), 0) << path << "\n" << rec.r.log();
  EXPECT_EQ(fst.st_uid, static_cast<uid_t>(tunertest::kNobody)) << "created as the user";
  EXPECT_EQ(fst.st_gid, static_cast<gid_t>(tunertest::kNobody));
  // The entry names its file: the page plays and downloads a recording by
  // its entry, never by a path of its own.
  std::string named;
  for (const Json::Value& e : tunertest::ParseJson(rec.r.root().read(rec.r.etc("dtv_schedule.json"))))
    if (e["start_time"].asInt64() == rec.start) named = e["filepath"].asString();
  EXPECT_EQ(named, path);

  auto players = rec.r.starts("cvlc");
  ASSERT_EQ(players.size(), 1u);
  ASSERT_EQ(players[0].size(), 8u);
  EXPECT_EQ(players[0][1], std::to_string(rec.r.sid()));
  EXPECT_EQ(players[0][3], "#std{access=file,mux=ts,dst=\"" + path + "\"}");
  EXPECT_EQ(players[0][4], "-t");
  // The daemon names who the player writes as: the recording's user.
  EXPECT_EQ(players[0][6], "-u");
  EXPECT_EQ(players[0][7], std::to_string(tunertest::kNobody) + ":" + std::to_string(tunertest::kNobody));
  int remain = atoi(players[0][5].c_str());
  EXPECT_GT(remain, 45);
  EXPECT_LE(remain, 62);

  ASSERT_TRUE(rec.waitStatus(11)) << rec.r.log();
  // The indexer gets the file last, once its metadata is in place.
  ASSERT_TRUE(th::WaitFor([&] { return rec.queue("orvo_indexing_queue") == "A:" + path + "\n"; }))
      << rec.r.log();
  EXPECT_EQ(Status(d)["state"].asInt(), 1);
  ASSERT_EQ(stat(path.c_str(), &fst), 0);
  EXPECT_EQ(fst.st_size, 18800);

  // Readable for the media indexer, writable by nobody but the owner: the
  // recording, its metadata directories and file.
  const std::string metadir = rec.folder + "/@metadir";
  const std::string metafile = metadir + "/" + path.substr(rec.folder.size() + 1) + "/ORVOVIDEO:TV_RECORD";
  for (const std::string& p : {path, metadir, metafile.substr(0, metafile.rfind('/')), metafile}) {
    ASSERT_EQ(stat(p.c_str(), &fst), 0) << p;
    EXPECT_EQ(fst.st_mode & 0022, 0u) << p << " mode " << std::oct << (fst.st_mode & 07777);
    EXPECT_EQ(fst.st_mode & 0044, 0044u) << p << " mode " << std::oct << (fst.st_mode & 07777);
  }

  // The description of the recording, beside it in the metadata directory.
  Json::Value meta = tunertest::ParseJson(ReadFile(
      rec.folder + "/@metadir/" + path.substr(rec.folder.size() + 1) + "/ORVOVIDEO:TV_RECORD"));
  EXPECT_EQ(meta["filepath"].asString(), path);
  EXPECT_EQ(meta["title"].asString(), "News: Late//Night?");
  EXPECT_EQ(meta["channel"].asString(), "Ch 5");
  EXPECT_EQ(meta["channel_id"].asInt(), rec.r.sid());
  EXPECT_EQ(meta["frequency"].asInt(), tunertest::kFrequency);
  EXPECT_EQ(meta["start"].asInt64(), rec.start);
  EXPECT_EQ(meta["duration"].asInt(), 60);
  EXPECT_EQ(meta["description"].asString(), "About News: Late//Night?");
  EXPECT_EQ(tunertest::ParseJson(rec.r.root().read(rec.r.etc("dtvrecord.idx"))), meta);

  // Registered when created, and handed to the indexer when finished (the
  // second line follows the indexing queue's, so it is waited for too).
  EXPECT_TRUE(th::WaitFor([&] {
    return rec.queue("orvo_video_metadata.queue") == "A:" + path + "\nA:" + path + "\n";
  })) << rec.queue("orvo_video_metadata.queue");
  EXPECT_NE(rec.r.log().find("--Start record--> ok"), std::string::npos);
}

// The settings page stores any number; margins of 2^31-1 s must neither
// keep a due recording from starting nor make it run for 68 years.
TEST(Record, HugeMarginsAreReadAsADay) {
  Recording rec;
  rec.r.recordConf("{\"pre_recording\":2147483647,\"post_recording\":2147483647}");
  rec.r.standins({{"CVLC_EXIT_AFTER_MS", "60000"}});
  th::Daemon d(rec.r.root(), rec.r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, rec.r));
  ASSERT_TRUE(rec.waitStatus(3)) << rec.r.log();
  auto players = rec.r.starts("cvlc");
  ASSERT_EQ(players.size(), 1u);
  ASSERT_EQ(players[0].size(), 8u);
  const long seconds = atol(players[0][5].c_str());
  EXPECT_GT(seconds, 86400);        // the event's minute and a day after it
  EXPECT_LE(seconds, 86400 + 62);
}

TEST(Record, EmptyRecordingIsRemovedAndWithdrawn) {
  Recording rec("Empty");
  rec.r.standins({{"CVLC_EXIT_AFTER_MS", "1500"}, {"CVLC_RECORD_BYTES", "0"}});
  th::Daemon d(rec.r.root(), rec.r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, rec.r));
  ASSERT_EQ(d.command(5), 0) << rec.r.log();
  ASSERT_TRUE(rec.waitStatus(99)) << rec.r.log();
  const std::string path = rec.folder + "/" + NameAt(rec.start, "Empty") + ".ts";
  ASSERT_TRUE(th::WaitFor([&] { return access(path.c_str(), F_OK) != 0; }));
  EXPECT_NE(rec.r.log().find("unlink file:" + path), std::string::npos);
  ASSERT_TRUE(th::WaitFor([&] { return rec.queue("orvo_indexing_queue") == "D:" + path + "\n"; }));
  EXPECT_EQ(rec.queue("orvo_video_metadata.queue"), "A:" + path + "\nD:" + path + "\n");
  EXPECT_EQ(Status(d)["state"].asInt(), 1);
}

TEST(Record, StopCommandLetsThePlayersStatusDecide) {
  // A player that ends with status 2 when stopped: status 17, and its file
  // stays even though it is empty.
  Recording rec("Stopped");
  rec.r.standins({{"CVLC_SIGINT_STATUS", "2"}, {"CVLC_RECORD_BYTES", "0"}});
  th::Daemon d(rec.r.root(), rec.r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, rec.r));
  ASSERT_EQ(d.command(5), 0) << rec.r.log();
  ASSERT_EQ(rec.status(), 3);
  EXPECT_EQ(d.command(5), 0);  // a second start while recording is refused
  EXPECT_NE(rec.r.log().find("Transit[5] trigger but already recording, return..."),
            std::string::npos);
  EXPECT_EQ(d.command(7), 0);
  EXPECT_EQ(rec.status(), 17);
  Json::Value st = Status(d);
  EXPECT_EQ(st["state"].asInt(), 1);
  EXPECT_EQ(st["record_process"].asInt(), 0);
  const std::string path = rec.folder + "/" + NameAt(rec.start, "Stopped") + ".ts";
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  EXPECT_NE(rec.r.log().find("Record channel Ch 5 program Stopped interrupted."),
            std::string::npos);
  // Command 7 with nothing recording is no error.
  EXPECT_EQ(d.command(7), 0);
}

TEST(Record, PlayerEndingWith255GivesStatus18) {
  Recording rec("Broken");
  rec.r.standins({{"CVLC_EXIT_AFTER_MS", "1500"}, {"CVLC_EXIT_STATUS", "255"}});
  th::Daemon d(rec.r.root(), rec.r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, rec.r));
  ASSERT_EQ(d.command(5), 0) << rec.r.log();
  ASSERT_TRUE(rec.waitStatus(18)) << rec.r.log();
  EXPECT_NE(rec.r.log().find("exited value:255"), std::string::npos);
}

// A player whose output cannot be written ends with status 3.  Within its
// first second that is a failed start (653, status 99) and the empty file
// it was given stays; later it is an interrupted recording (status 15)
// whose empty file goes.
TEST(Record, PlayerThatCannotWrite) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> standins;
    int result;
    int status;
    const char* line;
    bool file_stays;
  };
  const Case cases[] = {
      {"at once", {{"CVLC_EXIT_AT_ONCE", "3"}}, 653, 99, "Start record failed", true},
      {"after its start",
       {{"CVLC_EXIT_AFTER_MS", "1500"}, {"CVLC_EXIT_STATUS", "3"}, {"CVLC_RECORD_BYTES", "0"}},
       0,
       15,
       "Record channel Ch 5 program Unwritable interrupted.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recording rec("Unwritable");
    rec.r.standins(c.standins);
    th::Daemon d(rec.r.root(), rec.r.daemonEnv());
    ASSERT_TRUE(tunertest::Start(d, rec.r));
    EXPECT_EQ(d.command(5), c.result) << rec.r.log();
    EXPECT_TRUE(rec.waitStatus(c.status)) << rec.r.log();
    EXPECT_TRUE(th::WaitFor([&] {
      Json::Value st = Status(d);
      return st["state"].asInt() == 1 && st["record_process"].asInt() == 0 &&
             st["tune_process"].asInt() == 0;
    })) << rec.r.log();
    EXPECT_TRUE(th::WaitFor([&] { return rec.r.log().find(c.line) != std::string::npos; }))
        << rec.r.log();
    const std::string path = rec.folder + "/" + NameAt(rec.start, "Unwritable") + ".ts";
    EXPECT_EQ(access(path.c_str(), F_OK) == 0, c.file_stays) << rec.r.log();
    EXPECT_EQ(rec.r.log().find("--Start record--> ok") != std::string::npos, c.result == 0);
    EXPECT_EQ(d.command(0), 0);  // still serving
  }
}

TEST(Record, MetadataDirectoryThatCannotBeMadeLeavesTheFileUnindexed) {
  Recording rec("NoMeta");
  rec.r.standins({{"CVLC_EXIT_AFTER_MS", "1500"}});
  std::ofstream(rec.folder + "/@metadir") << "a file where the directory should be";
  th::Daemon d(rec.r.root(), rec.r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, rec.r));
  ASSERT_EQ(d.command(5), 0) << rec.r.log();
  ASSERT_TRUE(rec.waitStatus(11)) << rec.r.log();
  const std::string path = rec.folder + "/" + NameAt(rec.start, "NoMeta") + ".ts";
  ASSERT_TRUE(th::WaitFor(
      [&] { return rec.r.log().find("Coundn't creat @metadir path:") != std::string::npos; }));
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  EXPECT_EQ(rec.queue("orvo_indexing_queue"), "");
  EXPECT_EQ(rec.queue("orvo_video_metadata.queue"), "A:" + path + "\n");
}

// Start refusals: each writes its own status, creates no file and leaves
// nothing running.
struct Refusal {
  const char* what;
  int result;
  int status;
  std::function<void(Recording&)> arrange;
  const char* line;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.what; }

class RecordRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(RecordRefusal, WritesItsStatusAndLeavesNothing) {
  const Refusal& c = GetParam();
  Recording rec("Refused");
  c.arrange(rec);
  th::Daemon d(rec.r.root(), rec.r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, rec.r));
  EXPECT_EQ(d.command(5), c.result) << rec.r.log();
  EXPECT_EQ(rec.status(), c.status);
  Json::Value st = Status(d);
  EXPECT_EQ(st["state"].asInt(), 1);
  EXPECT_EQ(st["record_process"].asInt(), 0);
  EXPECT_TRUE(rec.r.starts("cvlc").empty());
  EXPECT_TRUE(th::WaitFor([&] { return Status(d)["tune_process"].asInt() == 0; }));
  EXPECT_EQ(access((rec.folder + "/" + NameAt(rec.start, "Refused") + ".ts").c_str(), F_OK), -1);
  if (*c.line) {
    EXPECT_NE(rec.r.log().find(c.line), std::string::npos) << rec.r.log();
  }
  EXPECT_EQ(d.command(0), 0);  // still serving
}

const Refusal kRefusals[] = {
    {"NoRecordFolder", 657, 16,
     [](Recording& r) {
       r.r.root().write(r.r.etc("folder.conf"), "[{\"section\":\"music\",\"share\":\"tv\"}]");
     },
     ""},
    // folder.conf is the web server's to write: a subpath leading out of
    // the share must not steer root's file creation (both land in the
    // writable recordings folder when followed).
    {"SubpathClimbingOut", 657, 16,
     [](Recording& r) {
       r.r.root().write(r.r.etc("folder.conf"),
                        "[{\"section\":\"tv_record\",\"share\":\"tv\",\"subpath\":\"../video\"}]");
     },
     "Record folder subpath refused:../video"},
    {"SubpathAbsolute", 657, 16,
     [](Recording& r) {
       r.r.root().write(r.r.etc("folder.conf"),
                        "[{\"section\":\"tv_record\",\"share\":\"tv\",\"subpath\":\"/\"}]");
     },
     "Record folder subpath refused:/"},
    // folder.conf is the web server's to name too: only a plain file under
    // the name counts, anything else is no record folder, as no file is.
    {"FolderSettingsMissing", 657, 16,
     [](Recording& r) { ASSERT_EQ(unlink(r.r.root().at(r.r.etc("folder.conf")).c_str()), 0); }, ""},
    {"FolderSettingsLinkToRootsFile", 657, 16,
     [](Recording& r) {
       const std::string name = r.r.root().at(r.r.etc("folder.conf"));
       r.r.root().write("/root-only/folder.conf", r.r.root().read(r.r.etc("folder.conf")), 0600);
       ASSERT_EQ(unlink(name.c_str()), 0);
       ASSERT_EQ(symlink(r.r.root().at("/root-only/folder.conf").c_str(), name.c_str()), 0);
     },
     ""},
    {"FolderSettingsFifo", 657, 16,
     [](Recording& r) {
       const std::string name = r.r.root().at(r.r.etc("folder.conf"));
       ASSERT_EQ(unlink(name.c_str()), 0);
       ASSERT_EQ(mkfifo(name.c_str(), 0666), 0);
     },
     ""},
    {"FolderSettingsDirectory", 657, 16,
     [](Recording& r) {
       const std::string name = r.r.root().at(r.r.etc("folder.conf"));
       ASSERT_EQ(unlink(name.c_str()), 0);
       ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
     },
     ""},
    {"UnknownShare", 659, 12,
     [](Recording& r) {
       r.r.root().write(r.r.etc("folder.conf"),
                        "[{\"section\":\"tv_record\",\"share\":\"nosuch\"}]");
     },
     "Failed to get share folder:nosuch"},
    {"DisabledShare", 660, 12, [](Recording& r) { r.r.share(r.folder, "[\"nobody\"]", true); },
     "Share [tv] is disable."},
    {"NoWriteAccess", 661, 12, [](Recording& r) { r.r.share(r.folder, "[\"root\"]"); },
     "User [nobody] does not have write permission on share [tv]."},
    {"UnknownUser", 658, 13,
     [](Recording& r) {
       Json::Value list = r.r.readSchedule();
       list[0]["uid"] = 48611;
       r.r.schedule(list);
     },
     ""},
    {"UserWithoutGroup", 658, 13,
     [](Recording& r) {
       r.r.share(r.folder, "[\"root\"]");
       Json::Value list = r.r.readSchedule();
       list[0]["uid"] = 0;
       r.r.schedule(list);
     },
     "Get guid error while record"},
    {"MissingDisk", 663, 9,
     [](Recording& r) { r.r.share(r.share.path() + "/gone/video", "[\"nobody\"]"); }, ""},
    {"TooLate", 652, 99,
     [](Recording& r) {
       Json::Value list = r.r.readSchedule();
       list[0]["start_time"] = static_cast<Json::Int64>(time(nullptr) - 55);
       r.r.schedule(list);
       r.start = time(nullptr) - 55;
     },
     ""},
    {"TooEarly", 651, 4,
     [](Recording& r) {
       Json::Value list = r.r.readSchedule();
       list[0]["start_time"] = static_cast<Json::Int64>(time(nullptr) + 40);
       r.r.schedule(list);
       r.start = time(nullptr) + 40;
     },
     ""},
};

INSTANTIATE_TEST_SUITE_P(Record, RecordRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& i) {
                           return std::string(i.param.what);
                         });

TEST(Record, MissingDongleMarksTheDueEvent) {
  Recording rec("NoDongle");
  unlink(rec.r.root().at("/dev/dvb/adapter0/frontend0").c_str());
  th::Daemon d(rec.r.root(), rec.r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, rec.r));
  EXPECT_EQ(d.command(5), 0);
  EXPECT_EQ(rec.status(), 8);
  EXPECT_TRUE(rec.r.starts("tune").empty());
  EXPECT_NE(rec.r.log().find("Transit[5] trigger but dongle not found, return..."),
            std::string::npos);
}

}  // namespace

namespace {

// A recording and a plain stream on one tuner; the tuner dies.  The stream
// player is told to end, state falls back to 1, and the recording player
// keeps its slot until it ends by itself.
TEST(Record, TunerDyingUnderARecordingAndAStream) {
  Recording rec("Shared");
  rec.r.standins({{"CVLC_EXIT_AFTER_MS", "7000"}});
  th::Daemon d(rec.r.root(), rec.r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, rec.r));
  ASSERT_EQ(d.command(5), 0) << rec.r.log();
  ASSERT_EQ(d.command(2), 0) << rec.r.log();
  Json::Value st = Status(d);
  ASSERT_EQ(st["state"].asInt(), 6);
  EXPECT_EQ(rec.r.starts("tune").size(), 1u);
  int tune = st["tune_process"].asInt();
  int stream = st["stream_process"].asInt();
  int recorder = st["record_process"].asInt();

  kill(tune, SIGKILL);
  ASSERT_TRUE(th::WaitFor([&] { return Status(d)["stream_process"].asInt() == 0; })) << rec.r.log();
  st = Status(d);
  EXPECT_EQ(st["state"].asInt(), 1);
  EXPECT_EQ(st["tune_process"].asInt(), 0);
  EXPECT_EQ(st["record_process"].asInt(), recorder);
  EXPECT_NE(rec.r.log().find("Binary(1)[pid=" + std::to_string(stream) + "] exited value:143"),
            std::string::npos);

  ASSERT_TRUE(rec.waitStatus(11)) << rec.r.log();
  ASSERT_TRUE(th::WaitFor([&] { return Status(d)["record_process"].asInt() == 0; }));
  EXPECT_EQ(Status(d)["state"].asInt(), 1);
}

// A recording of another channel while a stream runs: it takes the tuner
// only when the record settings allow it ("yes" in any letter case).
TEST(Record, RecordingTakesTheTunerFromAStreamOnlyWhenAllowed) {
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "closestreaming YES" : "closestreaming absent");
    Recording rec("Other");
    int other = tunertest::FreeServiceId();
    // Another multiplex: a channel of the tuned one would be served beside.
    rec.r.channels(
        "Ch 5:" + std::to_string(tunertest::kFrequency) + ":x:" + std::to_string(rec.r.sid()) +
        "\nCh 9:" + std::to_string(tunertest::kFrequency + 8000000) + ":x:" + std::to_string(other) +
        "\n");
    rec.r.streamConf("{\"channel_id\":" + std::to_string(other) + "}");
    if (allowed) rec.r.recordConf("{\"pre_recording\":10,\"closestreaming\":\"YES\"}");
    th::Daemon d(rec.r.root(), rec.r.daemonEnv());
    ASSERT_TRUE(tunertest::Start(d, rec.r));
    ASSERT_EQ(d.command(2), 0) << rec.r.log();
    int stream = Status(d)["stream_process"].asInt();

    if (!allowed) {
      EXPECT_EQ(d.command(5), 506);
      EXPECT_EQ(rec.status(), 10);
      Json::Value st = Status(d);
      EXPECT_EQ(st["state"].asInt(), 4);
      EXPECT_EQ(st["stream_process"].asInt(), stream);
      continue;
    }
    EXPECT_EQ(d.command(5), 0) << rec.r.log();
    EXPECT_EQ(rec.status(), 3);
    Json::Value st = Status(d);
    EXPECT_EQ(st["state"].asInt(), 2);
    EXPECT_EQ(st["stream_process"].asInt(), 0);
    EXPECT_FALSE(th::ProcessAlive(stream));
    auto tunes = rec.r.starts("tune");
    ASSERT_EQ(tunes.size(), 2u);
    EXPECT_EQ(tunes[1][1], "Ch 5");
  }
}


// Two channels of one multiplex, a recording and a stream, on one tuner:
// the second consumer has the running tuner serve its channel as well (no
// second tuner), and once the last consumer of that added channel is gone
// (or never started) the tuner is asked to drop it.  The channel the tuner
// was started for stays while the tuner runs.
TEST(Record, AChannelServedBesideIsDroppedWithItsLastConsumer) {
  enum Order { kRecordingJoinsStream, kStreamJoinsRecording, kRecordingFailsAfterTheLock };
  for (Order order : {kRecordingJoinsStream, kStreamJoinsRecording, kRecordingFailsAfterTheLock}) {
    SCOPED_TRACE(order == kRecordingJoinsStream   ? "recording joins a stream"
                 : order == kStreamJoinsRecording ? "stream joins a recording"
                                                  : "recording fails after the lock");
    Recording rec("Beside");
    const std::string recorded = std::to_string(rec.r.sid());
    const int other = tunertest::FreeServiceId();
    const std::string watched = std::to_string(other);
    rec.r.channels("Ch 5:" + std::to_string(tunertest::kFrequency) + ":x:" + recorded + "\nCh 9:" +
                   std::to_string(tunertest::kFrequency) + ":x:" + watched + "\n");
    rec.r.streamConf("{\"channel_id\":" + watched + "}");
    // Without a folder the recording is refused once it has the tuner.
    if (order == kRecordingFailsAfterTheLock) unlink(rec.r.root().at(rec.r.etc("folder.conf")).c_str());
    th::Daemon d(rec.r.root(), rec.r.daemonEnv());
    ASSERT_TRUE(tunertest::Start(d, rec.r));
    auto requests = [&] { return rec.r.root().read("/standin/tune.requests"); };

    if (order == kStreamJoinsRecording) {
      ASSERT_EQ(d.command(5), 0) << rec.r.log();
      ASSERT_EQ(d.command(2), 0) << rec.r.log();
      EXPECT_EQ(Status(d)["state"].asInt(), 6);
      EXPECT_EQ(requests(), "serve " + watched + "\n");
      // The stream goes; the recording goes on, on the same tuner.
      EXPECT_EQ(d.command(8), 0);
      EXPECT_TRUE(th::WaitFor([&] { return requests() == "serve " + watched + "\ndrop " + watched + "\n"; }))
          << requests();
      EXPECT_EQ(rec.status(), 3);
      // The channel the tuner was started for is not dropped while it runs.
      EXPECT_EQ(d.command(7), 0);
      EXPECT_TRUE(th::WaitFor([&] { return Status(d)["tune_process"].asInt() == 0; }, 10s));
      EXPECT_EQ(requests(), "serve " + watched + "\ndrop " + watched + "\n");
    } else {
      ASSERT_EQ(d.command(2), 0) << rec.r.log();
      const int tune = Status(d)["tune_process"].asInt();
      const int recorded_start = d.command(5);
      if (order == kRecordingFailsAfterTheLock) {
        EXPECT_NE(recorded_start, 0);
        EXPECT_TRUE(th::WaitFor([&] { return requests() == "serve " + recorded + "\ndrop " + recorded + "\n"; }))
            << requests();
      } else {
        ASSERT_EQ(recorded_start, 0) << rec.r.log();
        EXPECT_EQ(rec.status(), 3);
        EXPECT_EQ(Status(d)["state"].asInt(), 6);
        EXPECT_EQ(requests(), "serve " + recorded + "\n");
        EXPECT_EQ(d.command(7), 0);
        EXPECT_TRUE(th::WaitFor([&] { return requests() == "serve " + recorded + "\ndrop " + recorded + "\n"; }))
            << requests();
      }
      Json::Value st = Status(d);
      EXPECT_EQ(st["state"].asInt(), 4);
      EXPECT_EQ(st["tune_process"].asInt(), tune);
    }
    EXPECT_EQ(rec.r.starts("tune").size(), 1u);
  }
}
}  // namespace

namespace {

// A tuner deaf to SIGINT cannot be taken over: the recording is refused as
// with a busy tuner instead of the main loop trying for ever.
TEST(Record, TunerThatWillNotStopIsNotTakenOverForEver) {
  Recording rec("Deaf");
  int other = tunertest::FreeServiceId();
  // Another multiplex, so the recording needs the tuner to itself.
  rec.r.channels("Ch 5:" + std::to_string(tunertest::kFrequency) + ":x:" +
                 std::to_string(rec.r.sid()) + "\nCh 9:" +
                 std::to_string(tunertest::kFrequency + 8000000) + ":x:" + std::to_string(other) + "\n");
  rec.r.streamConf("{\"channel_id\":" + std::to_string(other) + "}");
  rec.r.recordConf("{\"pre_recording\":10,\"closestreaming\":\"yes\"}");
  rec.r.standins({{"TUNE_IGNORE_SIGINT", "1"}});
  th::Daemon d(rec.r.root(), rec.r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, rec.r));
  ASSERT_EQ(d.command(2), 0) << rec.r.log();
  int tune = Status(d)["tune_process"].asInt();

  EXPECT_EQ(d.command(5), 506);
  EXPECT_EQ(rec.status(), 10);
  EXPECT_EQ(rec.r.starts("tune").size(), 1u);
  EXPECT_EQ(Status(d)["tune_process"].asInt(), tune);
  kill(tune, SIGKILL);
  EXPECT_TRUE(th::WaitFor([&] { return Status(d)["tune_process"].asInt() == 0; }));
}

// The recording's checks, its file and its player are done while a new
// tuner tunes.  A tuner that fails still decides the outcome: its status,
// no player left running, no file left behind and nothing for the indexer.
TEST(Record, FailedTunerLeavesNoPlayerAndNoFile) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> standins;
    int result;
    int status;
  };
  const Case cases[] = {
      {"tuner ends at once", {{"TUNE_EXIT_AT_ONCE", "1"}}, 708, 99},
      {"tuner never serves", {{"TUNE_NO_LISTEN", "1"}}, 764, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recording rec("Untuned");
    rec.r.standins(c.standins);
    th::Daemon d(rec.r.root(), rec.r.daemonEnv());
    ASSERT_TRUE(tunertest::Start(d, rec.r));
    EXPECT_EQ(d.command(5), c.result) << rec.r.log();
    EXPECT_EQ(rec.status(), c.status);
    Json::Value st = Status(d);
    EXPECT_EQ(st["state"].asInt(), 1);
    EXPECT_EQ(st["record_process"].asInt(), 0);
    EXPECT_TRUE(th::WaitFor([&] { return Status(d)["tune_process"].asInt() == 0; }));
    EXPECT_LE(rec.r.starts("cvlc").size(), 1u);
    for (const char* role : {"tune", "cvlc"})
      for (int pid : rec.r.pids(role)) {
        struct stat gone;
        EXPECT_TRUE(th::WaitFor([&] {
          return stat(("/proc/" + std::to_string(pid)).c_str(), &gone) != 0;
        })) << role;
      }
    EXPECT_EQ(access((rec.folder + "/" + NameAt(rec.start, "Untuned") + ".ts").c_str(), F_OK), -1);
    EXPECT_EQ(rec.queue("orvo_video_metadata.queue"), "");
    EXPECT_EQ(rec.r.log().find("--Start record--> ok"), std::string::npos);
    EXPECT_EQ(d.command(0), 0);  // still serving
  }
}

// Broadcast titles that once kept a recording from its file or from the
// media index, or spoofed its name: longer than a name may be (ASCII, and
// Cyrillic at two bytes a letter), with the EIT's line break, with a
// right-to-left override.  Each records to the end, its metadata keeps the
// whole title, and the indexer takes the path.
TEST(Record, LongAndControlCharacterTitlesRecordAndAreIndexed) {
  std::string cyrillic;
  for (int i = 0; i < 250; ++i) cyrillic += "\xd0\x96";
  struct Case {
    const char* what;
    std::string title;
    const char* words;  // the title part of the name, when it is kept whole
  };
  const Case cases[] = {
      {"250-byte title", std::string(250, 'a'), nullptr},
      {"500-byte Cyrillic title", cyrillic, nullptr},
      {"line breaks", "News\nLate\xe2\x80\xa8Night", "News Late Night"},
      // RIGHT-TO-LEFT OVERRIDE ... POP DIRECTIONAL FORMATTING, then a
      // RIGHT-TO-LEFT MARK: dropped from the name, kept in the metadata.
      {"bidirectional overrides", "\xe2\x80\xaeTV evil\xe2\x80\xac \xe2\x80\x8fThree",
       "TV evil Three"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recording rec(c.title);
    rec.r.standins({{"CVLC_EXIT_AFTER_MS", "1500"}});
    th::Daemon d(rec.r.root(), rec.r.daemonEnv());
    ASSERT_TRUE(tunertest::Start(d, rec.r));
    ASSERT_EQ(d.command(5), 0) << rec.r.log();
    ASSERT_TRUE(rec.waitStatus(11)) << rec.r.log();
    std::string named;
    for (const Json::Value& e : tunertest::ParseJson(rec.r.root().read(rec.r.etc("dtv_schedule.json"))))
      if (e["start_time"].asInt64() == rec.start) named = e["filepath"].asString();
    ASSERT_EQ(named.compare(0, rec.folder.size() + 1, rec.folder + "/"), 0) << named;
    const std::string name = named.substr(rec.folder.size() + 1);
    EXPECT_LE(name.size(), 255u) << name;
    if (c.words) {
      EXPECT_EQ(name, NameAt(rec.start, c.words) + ".ts");
    }
    for (unsigned char ch : name) EXPECT_GE(ch, 0x20) << name;
    struct stat fst;
    ASSERT_EQ(stat(named.c_str(), &fst), 0) << named;
    EXPECT_EQ(fst.st_size, 18800);
    EXPECT_TRUE(th::WaitFor([&] { return rec.queue("orvo_indexing_queue") == "A:" + named + "\n"; }))
        << rec.queue("orvo_indexing_queue") << rec.r.log();
    Json::Value meta = tunertest::ParseJson(
        ReadFile(rec.folder + "/@metadir/" + name + "/ORVOVIDEO:TV_RECORD"));
    EXPECT_EQ(meta["title"].asString(), c.title);
    EXPECT_EQ(meta["filepath"].asString(), named);
  }
}

// A recording whose file vanished before the player ended gets no metadata
// directory and is not handed to the indexer.
TEST(Record, VanishedFileGetsNoMetadata) {
  Recording rec("Vanished");
  rec.r.standins({{"CVLC_EXIT_AFTER_MS", "3000"}});
  th::Daemon d(rec.r.root(), rec.r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, rec.r));
  ASSERT_EQ(d.command(5), 0) << rec.r.log();
  const std::string path = rec.folder + "/" + NameAt(rec.start, "Vanished") + ".ts";
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_TRUE(rec.waitStatus(11)) << rec.r.log();
  ASSERT_TRUE(th::WaitFor([&] { return rec.r.log().find("is missing") != std::string::npos; }));
  EXPECT_EQ(access((rec.folder + "/@metadir").c_str(), F_OK), -1);
  EXPECT_EQ(rec.queue("orvo_indexing_queue"), "");
}

}  // namespace

}  // namespace orvodtv
