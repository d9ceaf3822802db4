// Recordings on a share that runs out of room, with the real chain: the
// daemon, tune and cvlc on Debian's VLC, writing into a small tmpfs mounted
// over the recordings folder.  A recording whose disk fills must end as an
// interrupted one and give the tuner back at once (not play on into nothing
// until the programme is over); one that is due while the disk is full fails
// cleanly; once there is room again the next recording records.
//
// The MPEG-2 channel's programmes last an hour, so a recording that is not
// ended by its full disk would still be running when the waits below give up.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "tests/e2e/system.h"
#include "tests/support/tmpfs.h"

namespace {

using e2e::kFrequency;
using e2e::milliseconds;

struct Share {
  e2e::System& sys;
  int sid;
  int64_t start = 0;

  std::string channelId() const { return std::to_string(sid) + "@" + std::to_string(kFrequency); }

  Json::Value entry() const {
    const Json::Value list = jsonx::Get(sys.Ask("action=schedule_list"), "list");
    for (Json::ArrayIndex i = 0; i < jsonx::Size(list); ++i)
      if (jsonx::Int64At(jsonx::At(list, i), "start_time") == start) return jsonx::At(list, i);
    return Json::Value();
  }
  int status() const { return jsonx::IntAt(entry(), "status"); }

  Json::Value add() const {
    return sys.Ask("action=schedule_add&service_id=" + channelId() +
                   "&start_time=" + std::to_string(start) +
                   "&uid=" + std::to_string(sys.record_uid()));
  }
  Json::Value remove() const {
    return sys.Ask("action=schedule_delete&start_time=" + std::to_string(start) +
                   "&channel_id=" + channelId());
  }

  // Nothing runs any more: no player, no tuner, the daemon idle.
  bool idle() const {
    return th::WaitFor(
        [&] {
          const Json::Value st = sys.Ask("action=dtv_status");
          return jsonx::IntAt(st, "state") == 1 && jsonx::IntAt(st, "record_process") == 0 &&
                 jsonx::IntAt(st, "tune_process") == 0;
        },
        milliseconds(30000));
  }

  // The file of the latest recording started.
  std::string file() const {
    Json::Value index;
    jsonx::Parse(sys.root().read("/var/packages/Vidara/etc/dtvrecord.idx"), index);
    return jsonx::StrAt(index, "filepath");
  }
};

off_t SizeOf(const std::string& path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0 ? sb.st_size : -1;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(FullShare, RecordingsOnAShareThatRunsOutOfRoom) {
  e2e::SystemOptions opt;
  opt.h264_sid = 25401;
  opt.mpeg2_sid = 25402;
  e2e::System sys(opt);
  ASSERT_GE(sys.record_uid(), 0) << "no user nobody";
  ASSERT_EQ(sys.mkroot().status, 0) << sys.mkroot().out;

  // The recordings folder becomes a disk of its own, owned as mkroot left it.
  const std::string folder = sys.share() + "/Recordings";
  struct stat was;
  ASSERT_EQ(stat(folder.c_str(), &was), 0) << folder;
  // About six seconds of the MPEG-2 channel (2.5 Mbit/s).
  th::SmallDisk disk(folder, 2048);
  if (!disk.available()) GTEST_SKIP() << disk.reason();
  ASSERT_EQ(chown(folder.c_str(), was.st_uid, was.st_gid), 0);
  ASSERT_EQ(chmod(folder.c_str(), was.st_mode & 07777), 0);

  ASSERT_TRUE(sys.StartDaemon()) << sys.LogTail();
  Json::Value progress;
  ASSERT_TRUE(sys.Scan(&progress)) << jsonx::Compact(progress) << sys.LogTail();
  Json::Value guide;
  ASSERT_TRUE(sys.WaitGuide(opt.mpeg2_sid, e2e::Date(time(nullptr)), milliseconds(40000), &guide))
      << jsonx::Compact(guide) << sys.LogTail();
  ASSERT_TRUE(th::WaitFor(
      [&] { return jsonx::IntAt(sys.Ask("action=dtv_status"), "update_process") == 0; },
      milliseconds(30000)));

  // The hour-long programme on air, or the next one when this one has only
  // a few minutes left; it is scheduled three times over.
  Share rec{sys, opt.mpeg2_sid};
  const time_t now = time(nullptr);
  for (time_t day : {now, now + 86400}) {
    Json::Value g;
    if (rec.start || !sys.WaitGuide(opt.mpeg2_sid, e2e::Date(day), milliseconds(5000), &g)) continue;
    const Json::Value& data = jsonx::Get(g, "data");
    for (Json::ArrayIndex i = 0; i < jsonx::Size(data) && !rec.start; ++i) {
      const Json::Value& p = jsonx::At(data, i);
      if (jsonx::Int64At(p, "start_time") + jsonx::IntAt(p, "duration") >= now + 180)
        rec.start = jsonx::Int64At(p, "start_time");
    }
  }
  ASSERT_GT(rec.start, 0) << jsonx::Compact(guide);
  const milliseconds until_due((std::max<int64_t>(rec.start - now, 0) + 30) * 1000);
  const std::string interrupted =
      "Record channel E2E Two " + std::to_string(opt.mpeg2_sid) + " program Long Show interrupted.";

  // 1. The disk fills while it records: an interrupted recording (the
  // player's "output not writable"), the tuner given back, the part that was
  // written kept as a playable file.
  ASSERT_EQ(jsonx::Compact(rec.add()), "{\"success\":true}");
  ASSERT_TRUE(th::WaitFor([&] { return rec.status() == 3; }, until_due))
      << jsonx::Compact(rec.entry()) << sys.LogTail();
  ASSERT_TRUE(th::WaitFor([&] { return rec.status() != 3; }, milliseconds(90000)))
      << "still recording onto a full disk\n" << sys.LogTail();
  EXPECT_EQ(rec.status(), 15) << sys.LogTail();
  EXPECT_TRUE(rec.idle()) << sys.LogTail();
  EXPECT_EQ(Count(sys.daemon().log(), interrupted), 1u) << sys.LogTail();
  const std::string first = rec.file();
  EXPECT_EQ(first.compare(0, folder.size() + 1, folder + "/"), 0) << first;
  EXPECT_GT(SizeOf(first), 0) << first;
  Json::Value probe = e2e::Probe(first);
  EXPECT_EQ(jsonx::StrAt(e2e::StreamOf(probe, "video"), "codec_name"), "mpeg2video")
      << jsonx::Compact(probe);
  // Its description may not fit beside it; if it was written, it is whole.
  const std::string meta = folder + "/@metadir/" + first.substr(folder.size() + 1) +
                           "/ORVOVIDEO:TV_RECORD";
  std::string meta_text;
  if (fileio::ReadFile(meta, meta_text)) {
    Json::Value m;
    EXPECT_TRUE(jsonx::Parse(meta_text, m)) << meta << ": " << meta_text;
    EXPECT_EQ(jsonx::StrAt(m, "filepath"), first);
  }
  const off_t first_size = SizeOf(first);

  // 2. Due while the disk is full to the last byte: the player cannot write
  // its first block.  It either ends inside its start (a failed start, 99)
  // or right after (an interrupted recording, 15); either way nothing runs.
  EXPECT_EQ(jsonx::IntAt(rec.remove(), "errno"), 0);
  disk.fill();
  ASSERT_EQ(jsonx::Compact(rec.add()), "{\"success\":true}");
  ASSERT_TRUE(th::WaitFor([&] { const int s = rec.status(); return s != 4 && s != 3; },
                          milliseconds(90000)))
      << jsonx::Compact(rec.entry()) << sys.LogTail();
  const int full_status = rec.status();
  std::printf("recording due on the full share ended with status %d\n", full_status);
  EXPECT_TRUE(full_status == 15 || full_status == 99) << full_status << sys.LogTail();
  if (full_status == 15) EXPECT_EQ(Count(sys.daemon().log(), interrupted), 2u) << sys.LogTail();
  else EXPECT_NE(sys.daemon().log().find("Start record failed"), std::string::npos);
  EXPECT_TRUE(rec.idle()) << sys.LogTail();
  EXPECT_EQ(SizeOf(first), first_size) << "the earlier recording is left alone";

  // 3. Room again (the disk grows; nothing on it is deleted): the next
  // recording records, and a user's stop ends it as such.
  ASSERT_TRUE(disk.resize(65536));
  EXPECT_EQ(jsonx::IntAt(rec.remove(), "errno"), 0);
  ASSERT_EQ(jsonx::Compact(rec.add()), "{\"success\":true}");
  ASSERT_TRUE(th::WaitFor([&] { return rec.status() == 3; }, milliseconds(60000)))
      << jsonx::Compact(rec.entry()) << sys.LogTail();
  const std::string third = rec.file();
  EXPECT_NE(third, first);
  EXPECT_TRUE(th::WaitFor([&] { return SizeOf(third) > first_size; }, milliseconds(60000)))
      << third << " " << SizeOf(third) << sys.LogTail();
  EXPECT_EQ(SizeOf(first), first_size);
  // A stopped recording (17) is listed to clients as 10.
  EXPECT_TRUE(jsonx::BoolAt(sys.Ask("action=record_stop"), "success")) << sys.LogTail();
  EXPECT_TRUE(th::WaitFor([&] { return rec.status() != 3; }, milliseconds(30000)))
      << jsonx::Compact(rec.entry()) << sys.LogTail();
  EXPECT_EQ(rec.status(), 10) << sys.LogTail();
  EXPECT_EQ(Count(sys.daemon().log(), "] exited value:2\n"), 1u) << sys.LogTail();
  EXPECT_TRUE(rec.idle()) << sys.LogTail();
  EXPECT_GT(SizeOf(third), first_size) << "a stopped recording keeps its file";
}

}  // namespace
