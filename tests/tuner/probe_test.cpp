// The video probe: reading ffmpeg's report, the cache and its 14 days.
#include "daemon/tuner/probe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/common/clock.h"
#include "platform/common/jsonx.h"
#include "tests/support/harness.h"

namespace orvodtv {

namespace {

// fmemopen hands the string to ParseProbeOutput as a read-only stream, the way ffmpeg's piped
// report would arrive; the "r" mode means the const_cast buffer is never written.
ProbeFacts Parse(const std::string& text) {
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  ProbeFacts facts = ParseProbeOutput(f);
  fclose(f);
  return facts;
}

TEST(ProbeReport, SizeAndCodecFromTheVideoLine) {
  struct Case {
    const char* what;
    const char* report;
    int width, height;
    bool h264;
  };
  // By these cases the size is the first WxH after "Video:", and h264 is set by any "Video:" line
  // that names it before that size.
  const Case cases[] = {
      {"plain video line", "    Stream #0:0: Video: h264, yuv420p, 1280x720, 25 fps\n", 1280, 720,
       true},
      {"audio only", "    Stream #0:1: Audio: mp2, 48000 Hz, stereo\n", 0, 0, false},
      {"transport stream codec tag before the size",
       "  Stream #0:0[0x100]: Video: h264 (Main) ([27][0][0][0] / 0x001B), yuv420p(tv), 720x576 "
       "[SAR 16:15 DAR 4:3], 25 fps\n",
       720, 576, true},
      {"other codec", "  Stream #0:0: Video: mpeg2video (Main), yuv420p(tv, top first), 720x576\n",
       720, 576, false},
      {"h264 seen on an earlier video line stays",
       "  Stream #0:2: Video: h264\n  Stream #0:0: Video: mpeg2video, 544x576\n", 544, 576, true},
      {"h264 before the word Video does not count", "h264 stream: Video: mpeg2video, 352x288\n",
       352, 288, false},
      {"reading stops at the first size", "Video: mpeg2video, 720x576\nVideo: h264, 1920x1080\n",
       720, 576, false},
      {"unreachable stream", "http://127.0.0.126:4171: Connection refused\n", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeFacts f = Parse(c.report);
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
    EXPECT_EQ(f.h264, c.h264);
  }
}

TEST(ProbeCache, FindAndStore) {
  Json::Value cache;
  jsonx::Parse(
      "[{\"service_id\":1,\"frequency\":500},{\"service_id\":2},{\"service_id\":1,\"frequency\":"
      "600}]",
      cache);
  // A lookup frequency of 0 matches the first entry of the service id, and an entry without a
  // frequency matches any lookup: (2, 999) finds index 1.
  EXPECT_EQ(ProbeCacheFind(cache, 1, 0), 0) << "frequency 0 takes any";
  EXPECT_EQ(ProbeCacheFind(cache, 1, 600), 2);
  EXPECT_EQ(ProbeCacheFind(cache, 2, 999), 1) << "no frequency matches every one";
  EXPECT_EQ(ProbeCacheFind(cache, 3, 0), -1);

  // Facts with a zero width are refused and the cache is left as it was.
  EXPECT_FALSE(ProbeCacheStore(cache, 1, 600, ProbeFacts{0, 576, true}, 1000));
  // A matching entry is overwritten in place, so the size stays 3; an unknown service id is
  // appended, with the six keys shown below.
  EXPECT_TRUE(ProbeCacheStore(cache, 1, 600, ProbeFacts{720, 576, true}, 1000));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache[2]["width"].asInt(), 720);
  EXPECT_TRUE(cache[2]["ish264"].asBool());
  EXPECT_EQ(cache[2]["mtime"].asInt(), 1000);
  EXPECT_TRUE(ProbeCacheStore(cache, 5, 700, ProbeFacts{352, 288, false}, 2000));
  ASSERT_EQ(cache.size(), 4u);
  EXPECT_EQ(jsonx::Compact(cache[3]),
            "{\"frequency\":700,\"height\":288,\"ish264\":false,\"mtime\":2000,\"service_id\":5,"
            "\"width\":352}");
}

// ProbeStreamVideo with a fake ffmpeg first in PATH.
class ProbeRun : public ::testing::Test {
 protected:
  // scoped_ is built from root_.path(), so root_ must stay declared before it. The fake ffmpeg
  // appends its arguments to ffmpeg.log in the root, which is how probed() tells whether a probe
  // ran.
  ProbeRun() : scoped_(root_.path()) {
    root_.write("/bin/ffmpeg",
                "#!/bin/sh\necho \"$@\" >> \"$ORVODTV_ROOT/ffmpeg.log\"\n"
                "echo '  Stream #0:0: Video: h264, yuv420p, 1280x720, 25 fps'\n",
                0755);
    const char* p = getenv("PATH");
    old_path_ = p ? p : "";
    // Putting the root's /bin first makes the shell find the fake ffmpeg before any real one.
    setenv("PATH", (root_.at("/bin") + ":" + old_path_).c_str(), 1);
    // A fixed clock makes the 14-day age checks exact.
    ClockSet(kNow);
  }
  // PATH and the clock are process-wide, so they are restored here; otherwise later tests would
  // still run the fake.
  ~ProbeRun() override {
    setenv("PATH", old_path_.c_str(), 1);
    ClockReset();
  }
  void cache(const std::string& text) {
    root_.write("/var/packages/Vidara/etc/dtv_videoinfo.json", text);
  }
  Json::Value cache() const {
    Json::Value v;
    jsonx::Parse(root_.read("/var/packages/Vidara/etc/dtv_videoinfo.json"), v);
    return v;
  }
  bool probed() const { return root_.exists("/ffmpeg.log"); }

  static constexpr time_t kNow = 1800000000;
  th::TempRoot root_;
  th::ScopedRoot scoped_;
  std::string old_path_;
};

TEST_F(ProbeRun, FreshEntriesAreNotProbedAgain) {
  const long day = 86400;
  // 13 days old (kNow - 1123200) is fresh.
  cache("[{\"service_id\":7,\"frequency\":500,\"mtime\":" + std::to_string(kNow - 13 * day) + "}]");
  ProbeStreamVideo(7, 500);
  EXPECT_FALSE(probed());

  cache("[{\"service_id\":7,\"frequency\":500,\"mtime\":" + std::to_string(kNow - 14 * day) + "}]");
  ProbeStreamVideo(7, 500);
  EXPECT_EQ(root_.read("/ffmpeg.log"), "-i http://127.0.0.126:7\n");
  Json::Value c = cache();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["mtime"].asInt64(), kNow);
  EXPECT_EQ(c[0]["width"].asInt(), 1280);
  EXPECT_EQ(c[0]["height"].asInt(), 720);
  EXPECT_TRUE(c[0]["ish264"].asBool());
}

TEST_F(ProbeRun, EntryWithoutTimeAndMissingCache) {
  // An entry without an mtime counts as stale. Frequency 0 still matches this entry of frequency
  // 500, so it is updated rather than a new one appended.
  cache("[{\"service_id\":7,\"frequency\":500}]");
  ProbeStreamVideo(7, 0);
  EXPECT_TRUE(probed());
  EXPECT_EQ(cache()[0]["mtime"].asInt64(), kNow);

  // An unparseable cache is replaced by a list holding only the new entry.
  cache("not json");
  ProbeStreamVideo(9, 600);
  Json::Value c = cache();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["service_id"].asInt(), 9);
  EXPECT_EQ(c[0]["frequency"].asInt(), 600);
}

TEST_F(ProbeRun, NoPictureLeavesTheCacheAlone) {
  // A report without a video line stores nothing, so the file stays byte for byte "[]".
  root_.write("/bin/ffmpeg", "#!/bin/sh\necho 'Connection refused'\n", 0755);
  cache("[]");
  ProbeStreamVideo(7, 500);
  EXPECT_EQ(root_.read("/var/packages/Vidara/etc/dtv_videoinfo.json"), "[]");
}

}  // namespace

}  // namespace orvodtv
