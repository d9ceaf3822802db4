// The user's story on a machine without a tuner, through the daemon's HTTP
// API only: scan, channel list, guide, the plain stream on port 9006, the
// segmented live stream, a recording scheduled from the guide, and the web
// status behind lighttpd.  Real VLC and ffmpeg do the work, so the waits are
// the system's own (seconds); each has a deadline.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "tests/cgi/cgi_support.h"
#include "tests/e2e/system.h"

namespace {

using e2e::kFrequency;
using e2e::milliseconds;

// Today's local date in `format`.
std::string Today(const char* format) {
  char b[32];
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  strftime(b, sizeof b, format, &tm);
  return b;
}

std::string ChannelId(int sid) { return std::to_string(sid) + "@" + std::to_string(kFrequency); }

// Scans and waits for the guide update that follows; the common first half
// of both stories.
void ScanAndGuide(e2e::System& sys, Json::Value* guide) {
  const int sid = sys.options().h264_sid;
  ASSERT_EQ(sys.mkroot().status, 0) << sys.mkroot().out;
  ASSERT_TRUE(sys.StartDaemon()) << sys.LogTail();

  Json::Value progress;
  const time_t scanned_at = time(nullptr);
  ASSERT_TRUE(sys.Scan(&progress)) << jsonx::Compact(progress) << sys.LogTail();
  EXPECT_EQ(jsonx::IntAt(progress, "scaned_count"), 2) << jsonx::Compact(progress);

  Json::Value channels = sys.Ask("action=dtv_channels");
  // With the numbers the definition gives them (System), in their order.
  Json::Value want;
  jsonx::Parse("[{\"id\":\"" + ChannelId(sid) + "\",\"number\":1,\"title\":\"E2E One " + std::to_string(sid) +
                   "\"},{\"id\":\"" + ChannelId(sys.options().mpeg2_sid) + "\",\"number\":2,\"title\":\"E2E Two " +
                   std::to_string(sys.options().mpeg2_sid) + "\"}]",
               want);
  EXPECT_EQ(jsonx::Get(channels, "data"), want) << jsonx::Compact(channels);

  // The guide update was due at start; it runs once the scan has left the
  // daemon idle with a channel list, and the daemon counts it as started.
  ASSERT_TRUE(sys.WaitGuide(sid, e2e::Date(time(nullptr)), milliseconds(40000), guide))
      << jsonx::Compact(*guide) << sys.LogTail();
  // The daemon logs the start right after the grabber runs; a fast grabber
  // may have written the guide before that line.
  EXPECT_TRUE(th::WaitFor(
      [&] { return sys.daemon().log().find("--Start update--> ok") != std::string::npos; },
      milliseconds(10000)))
      << sys.LogTail();
  // A stream or a recording would stop the grabber before it is through.
  EXPECT_TRUE(th::WaitFor(
      [&] { return jsonx::IntAt(sys.Ask("action=dtv_status"), "update_process") == 0; },
      milliseconds(30000)));
  const Json::Value& data = jsonx::Get(*guide, "data");
  ASSERT_GT(jsonx::Size(data), 0u);
  // Programmes that had ended when the grabber read the broadcast are not in
  // the guide: the first is the one on air then.  The channel alternates its
  // two programmes from local midnight on, "Short News" first.
  const Json::Value& first = jsonx::At(data, 0);
  const int64_t start = jsonx::Int64At(first, "start_time");
  const int length = sys.options().programme_seconds;
  EXPECT_EQ(jsonx::IntAt(first, "duration"), length);
  EXPECT_LE(start, static_cast<int64_t>(time(nullptr)));
  EXPECT_GT(start + length, static_cast<int64_t>(scanned_at)) << "ended before the guide was read";
  struct tm day;
  time_t start_t = static_cast<time_t>(start);
  localtime_r(&start_t, &day);
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;
  const int64_t midnight = static_cast<int64_t>(mktime(&day));
  const int64_t slot = (start - midnight) / length;
  // The broadcaster sends a week of these short programmes, more than a
  // guide keeps: the grabber keeps a channel's 4,096 programmes nearest in
  // time, so the last one starts 4,095 programmes after the one on air, and
  // "remain_days" counts the days from today's midnight to its start.
  EXPECT_EQ(jsonx::IntAt(*guide, "remain_days"), (start + 4095LL * length - midnight) / 86400 + 1)
      << "the nearest 4,096 programmes of the week sent";
  if (slot % 2 == 0) {
    EXPECT_EQ(jsonx::StrAt(first, "title"), "Short News");
    EXPECT_EQ(jsonx::StrAt(first, "description"), "The news of " + Today("%Y-%m-%d") + " in brief.");
  } else {
    EXPECT_EQ(jsonx::StrAt(first, "title"), "Short Film");
    EXPECT_EQ(jsonx::StrAt(first, "description"),
              "A very short film on E2E One " + std::to_string(sid) + ".");
  }
}

TEST(EndToEnd, ScanGuideRecordingFromTheGuideAndWebStatus) {
  e2e::SystemOptions opt;
  opt.h264_sid = 25101;
  opt.mpeg2_sid = 25102;
  // The lead must outlast the tuner lock for the programme to be whole.
  opt.pre_recording = 6;
  e2e::System sys(opt);
  ASSERT_GE(sys.record_uid(), 0) << "no user nobody";
  Json::Value guide;
  ScanAndGuide(sys, &guide);
  if (HasFatalFailure()) return;

  // A programme far enough ahead that the daemon plans its start ahead of
  // time, as for any recording scheduled from the guide.
  const time_t now = time(nullptr);
  Json::Value programme = sys.ProgrammeFrom(opt.h264_sid, now + opt.pre_recording + 4);
  ASSERT_TRUE(programme.isObject());
  const int64_t start = jsonx::Int64At(programme, "start_time");
  const int duration = jsonx::IntAt(programme, "duration");
  Json::Value added = sys.Ask("action=schedule_add&service_id=" + ChannelId(opt.h264_sid) +
                              "&start_time=" + std::to_string(start) +
                              "&uid=" + std::to_string(sys.record_uid()));
  ASSERT_EQ(jsonx::Compact(added), "{\"success\":true}");
  sys.Note("programme at " + std::to_string(start) + " scheduled at " + std::to_string(time(nullptr)));
  Json::Value entry = sys.ScheduleEntry(start);
  EXPECT_EQ(jsonx::IntAt(entry, "status"), 4) << jsonx::Compact(entry);
  EXPECT_EQ(jsonx::StrAt(entry, "title"), jsonx::StrAt(programme, "title"));

  // Recording (3) from the pre-recording lead on, then done (11).
  const int whole = opt.pre_recording + duration + opt.post_recording;
  ASSERT_TRUE(th::WaitFor([&] { return jsonx::IntAt(sys.ScheduleEntry(start), "status") == 3; },
                          milliseconds((start - now + 15) * 1000)))
      << jsonx::Compact(sys.ScheduleEntry(start)) << sys.LogTail();
  sys.Note("recording");
  ASSERT_TRUE(th::WaitFor([&] { return jsonx::IntAt(sys.ScheduleEntry(start), "status") != 3; },
                          milliseconds((whole + 30) * 1000)))
      << sys.LogTail();
  sys.Note("recording over");
  EXPECT_EQ(jsonx::IntAt(sys.ScheduleEntry(start), "status"), 11) << sys.LogTail();

  // The file: in the recordings folder, named after start, channel and
  // programme, owned by the user who scheduled it, with the whole
  // programme and its margins in it.
  Json::Value index;
  ASSERT_TRUE(jsonx::Parse(sys.root().read("/var/packages/Vidara/etc/dtvrecord.idx"), index));
  const std::string file = jsonx::StrAt(index, "filepath");
  char stamp[32];
  time_t st = static_cast<time_t>(start);
  struct tm tm;
  localtime_r(&st, &tm);
  strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M", &tm);
  EXPECT_EQ(file, sys.share() + "/Recordings/" + stamp + "_E2E One " + std::to_string(opt.h264_sid) +
                      "_" + jsonx::StrAt(programme, "title") + ".ts");
  struct stat sb;
  ASSERT_EQ(stat(file.c_str(), &sb), 0) << file;
  EXPECT_EQ(static_cast<int>(sb.st_uid), sys.record_uid());
  Json::Value probe = e2e::Probe(file);
  const Json::Value& video = e2e::StreamOf(probe, "video");
  EXPECT_EQ(jsonx::StrAt(video, "codec_name"), "h264") << jsonx::Compact(probe);
  EXPECT_EQ(jsonx::IntAt(video, "width"), 640);
  // The player records from the tuner lock on (the lead shrinks by the
  // lock's start-up) to the end of the margin after the programme: it gets
  // the seconds that remain then, and a file that ends there and lasts the
  // programme and the margin after it began before the programme did.
  const double seconds = atof(jsonx::StrAt(jsonx::Get(probe, "format"), "duration").c_str());
  const std::string log = sys.daemon().log();
  const size_t at = log.find("(remain second:");
  ASSERT_NE(at, std::string::npos) << sys.LogTail();
  const int remain = atoi(log.c_str() + at + strlen("(remain second:"));
  // The tuner's output hands the player what it holds buffered first, so
  // the file may begin a few seconds before the player did.
  EXPECT_GE(seconds, remain - 2.0) << sys.LogTail();
  EXPECT_LE(seconds, remain + 4.0) << sys.LogTail();
  EXPECT_GE(seconds, duration + opt.post_recording) << "programme " << duration << " s with "
                                                    << opt.pre_recording << " s before and "
                                                    << opt.post_recording << " s after";
  // The seconds given never reach past the schedule's window: at most the
  // whole window and the tuner's buffered head.
  EXPECT_LE(seconds, whole + 4.0);

  // Its metadata file beside it, and the file handed to the media indexer.
  const std::string name = file.substr(file.rfind('/') + 1);
  Json::Value meta;
  std::string meta_text;
  const std::string meta_path = sys.share() + "/Recordings/@metadir/" + name + "/ORVOVIDEO:TV_RECORD";
  // Written after the entry's status: waited for, never read at once.
  ASSERT_TRUE(th::WaitFor([&] { return fileio::ReadFile(meta_path, meta_text) && jsonx::Parse(meta_text, meta); },
                          std::chrono::milliseconds(30000)))
      << meta_path << ": " << meta_text;
  EXPECT_EQ(jsonx::StrAt(meta, "filepath"), file);
  EXPECT_EQ(jsonx::StrAt(meta, "title"), jsonx::StrAt(programme, "title"));
  EXPECT_EQ(jsonx::StrAt(meta, "description"), jsonx::StrAt(programme, "description"));
  EXPECT_EQ(jsonx::StrAt(meta, "channel"), "E2E One " + std::to_string(opt.h264_sid));
  EXPECT_EQ(jsonx::IntAt(meta, "channel_id"), opt.h264_sid);
  EXPECT_EQ(jsonx::IntAt(meta, "frequency"), kFrequency);
  EXPECT_EQ(jsonx::Int64At(meta, "start"), start);
  EXPECT_EQ(jsonx::IntAt(meta, "duration"), duration);
  EXPECT_NE(sys.root().read("/var/spool/orvo_video_metadata.queue").find("A:" + file),
            std::string::npos);

  // The tuner is given back once the recording is over, and the web page's
  // status program, behind a web server with a login, shows an idle daemon.
  EXPECT_TRUE(th::WaitFor(
      [&] { return jsonx::IntAt(sys.Ask("action=dtv_status"), "tune_process") == 0; },
      milliseconds(10000)));
  sys.Note("checked the file, its metadata and the tuner");
  cgit::Lighttpd web(sys.root(), {{"root", "e2e-pw"}}, sys.daemon().port());
  ASSERT_TRUE(web.started()) << web.error_log();
  th::RunResult r = web.curl("/protected/tvstatus.cgi?action=getinfo", "root:e2e-pw");
  Json::Value status;
  jsonx::Parse(r.out, status);
  Json::Value want;
  jsonx::Parse(R"({"success":true,"scan_ready":true,"stream_ready":false,"record_ready":true,)"
               R"("dongle_ready":true,"state":1})",
               want);
  EXPECT_EQ(status, want) << r.out << web.error_log();
}

// The plain stream on the fixed port 9006, then the segmented live stream
// beside it on the same tuner, then both stopped.
TEST(EndToEnd, Port9006PlainAndLiveStreams) {
  e2e::SystemOptions opt;
  opt.h264_sid = 25201;
  opt.mpeg2_sid = 25202;
  e2e::System sys(opt);
  Json::Value guide;
  ScanAndGuide(sys, &guide);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(e2e::Listening(9006)) << "port 9006 is taken by something else";
  sys.SelectStreamChannel(opt.h264_sid);

  Json::Value reply = sys.Ask("action=broadcast_start&protocol=http");
  ASSERT_EQ(jsonx::Compact(reply), "{\"success\":true}") << sys.LogTail();
  Json::Value probe = e2e::Probe("http://127.0.0.1:9006/");
  const Json::Value& video = e2e::StreamOf(probe, "video");
  EXPECT_EQ(jsonx::StrAt(video, "codec_name"), "h264") << jsonx::Compact(probe) << sys.LogTail();
  EXPECT_EQ(jsonx::IntAt(video, "width"), 640);
  EXPECT_EQ(jsonx::IntAt(video, "height"), 360);
  EXPECT_EQ(jsonx::StrAt(e2e::StreamOf(probe, "audio"), "codec_name"), "mp2");

  // The guide shows the programme on air on the streamed channel (2).
  Json::Value now_guide;
  ASSERT_TRUE(sys.WaitGuide(opt.h264_sid, e2e::Date(time(nullptr)), milliseconds(5000), &now_guide));
  int on_air = 0;
  const Json::Value& data = jsonx::Get(now_guide, "data");
  for (Json::ArrayIndex i = 0; i < jsonx::Size(data); ++i)
    if (jsonx::IntAt(jsonx::At(data, i), "status") == 2) ++on_air;
  EXPECT_EQ(on_air, 1);

  // The live stream of profile "sd_medium" (mkroot's setting): a playlist of
  // numbered segments, transcoded to at most 600x320.
  const std::string dir = sys.root().at("/var/packages/Vidara/tmp/livestream");
  reply = sys.Ask("action=broadcast_start&protocol=livehttp");
  ASSERT_EQ(jsonx::Compact(reply), "{\"success\":true}") << sys.LogTail();
  std::string playlist;
  ASSERT_TRUE(th::WaitFor(
      [&] {
        playlist = sys.root().read("/var/packages/Vidara/tmp/livestream/livestream.m3u8");
        return playlist.find("livestream-002.ts") != std::string::npos;
      },
      milliseconds(40000)))
      << playlist << sys.LogTail();
  EXPECT_NE(playlist.find("#EXTINF:"), std::string::npos) << playlist;
  EXPECT_NE(playlist.find("http://127.0.0.1/Vidara/livestream/livestream-001.ts"), std::string::npos)
      << playlist;
  // The transcoder's first segment may hold only sound on a busy machine
  // (the picture starts with the first key frame it has encoded); the
  // second is a whole one.
  Json::Value segment = e2e::Probe(dir + "/livestream-002.ts");
  const Json::Value& small = e2e::StreamOf(segment, "video");
  EXPECT_EQ(jsonx::StrAt(small, "codec_name"), "h264") << jsonx::Compact(segment);
  EXPECT_GT(jsonx::IntAt(small, "width"), 0);
  EXPECT_LE(jsonx::IntAt(small, "width"), 600);
  EXPECT_LE(jsonx::IntAt(small, "height"), 320);
  Json::Value status = sys.Ask("action=dtv_status");
  EXPECT_EQ(jsonx::IntAt(status, "state"), 4) << jsonx::Compact(status);
  EXPECT_GT(jsonx::IntAt(status, "stream_process"), 0);
  EXPECT_GT(jsonx::IntAt(status, "livehttpstream_process"), 0);

  // One stop ends both players: 9006 closes, the segment directory is
  // emptied (it stays, owned by the player user), the tuner is given back.
  reply = sys.Ask("action=broadcast_stop");
  EXPECT_EQ(jsonx::Compact(reply), "{\"success\":true}") << sys.LogTail();
  EXPECT_TRUE(th::WaitFor([] { return !e2e::Listening(9006); }, milliseconds(10000)));
  EXPECT_TRUE(th::WaitFor([&] { return th::Run({"/bin/ls", "-A", dir}).out.empty(); },
                          milliseconds(10000)))
      << th::Run({"/bin/ls", "-A", dir}).out;
  EXPECT_TRUE(sys.root().exists("/var/packages/Vidara/tmp/livestream"));
  EXPECT_TRUE(th::WaitFor(
      [&] { return jsonx::IntAt(sys.Ask("action=dtv_status"), "tune_process") == 0; },
      milliseconds(10000)))
      << sys.LogTail();
  EXPECT_EQ(jsonx::IntAt(sys.Ask("action=dtv_status"), "state"), 1);
}

}  // namespace
