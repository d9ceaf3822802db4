// The player's output chains built from the stream settings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "daemon/schedule/data.h"
#include "daemon/tuner/stream.h"
#include "tests/support/harness.h"

namespace orvodtv {

namespace {

std::string Live(int vb, const std::string& size, const std::string& audio, const std::string& temp,
                 const std::string& url) {
  return "#transcode{vcodec=h264, venc=x264{profile=baseline,preset=ultrafast,tune=zerolatency, "
         "keyint=30, min-keyint=5,deblock=-1:-2, vb=" +
         std::to_string(vb) + "}, " + size + " deinterlace,fps=15," + audio +
         "}:std{access=livehttp{seglen=5, ratecontrol, delsegs=true,numsegs=10,index=" + temp +
         "/livestream.m3u8,index-url=" + url + "},mux=ts{use-key-frames}, dst=" + temp +
         "/livestream-###.ts}";
}

const char kMp3[] = "acodec=mp3,ab=56";
const char kPass[] = " ab=56";

TEST(StreamChain, FromTheStreamSettings) {
  struct Case {
    const char* what;
    int kind;
    std::string conf;
    std::string cache;
    int result;
    std::string chain;
  };
  const std::string live = ",\"M3U8URL\":\"http://nas/hls\",\"temppath\":\"/tmp/Vidara\"";
  const Case cases[] = {
      {"no channel", 1, "{\"frequency\":5}", "", 627, ""},
      {"channel 0", 1, "{\"channel_id\":0}", "", 627, ""},
      {"channel as text", 1, "{\"channel_id\":\"7\"}", "", 627, ""},
      {"plain", 1, "{\"channel_id\":7}", "", 0, "#std{access=http,mux=ts,dst=:9006}"},
      {"login", 1,
       "{\"channel_id\":7,\"enableauth\":\"yes\",\"account\":\"bob\",\"passwd\":\"pw\"}", "", 0,
       "#std{access=http{user=bob},mux=ts,dst=:9006}"},  // the password goes by file
      {"login is case-sensitive, operator chain used", 1,
       "{\"channel_id\":7,\"enableauth\":\"Yes\",\"account\":\"bob\",\"passwd\":\"pw\","
       "\"outchain\":\"#std{x}\"}",
       "", 0, "#std{x}"},
      {"login without password", 1, "{\"channel_id\":7,\"enableauth\":\"yes\",\"account\":\"bob\"}",
       "", 0, "#std{access=http,mux=ts,dst=:9006}"},
      {"account that would close the option is quoted", 1,
       "{\"channel_id\":7,\"enableauth\":\"yes\",\"account\":\"b},dst=\\\"/"
       "etc\",\"passwd\":\"pw\"}",
       "", 0, "#std{access=http{user=\"b},dst=\\\"/etc\"},mux=ts,dst=:9006}"},
      {"live, capital profile", 2, "{\"channel_id\":7,\"profile\":\"SD_MEDIUM\"" + live + "}", "",
       0, Live(720, "maxwidth=600, maxheight=320,", kMp3, "/tmp/Vidara", "http://nas/hls")},
      {"live high", 2, "{\"channel_id\":7,\"profile\":\"hd_high\"" + live + "}", "", 0,
       Live(1200, "", kMp3, "/tmp/Vidara", "http://nas/hls")},
      {"live low", 2, "{\"channel_id\":7,\"profile\":\"sd_low\"" + live + "}", "", 0,
       Live(320, "maxwidth=400, maxheight=240,", kMp3, "/tmp/Vidara", "http://nas/hls")},
      {"live unknown profile", 2, "{\"channel_id\":7,\"profile\":\"ultra\"" + live + "}", "", 0,
       Live(320, "", kMp3, "/tmp/Vidara", "http://nas/hls")},
      {"live H.264 on any frequency", 2,
       "{\"channel_id\":7,\"frequency\":500,\"profile\":\"hd_high\"" + live + "}",
       "[{\"service_id\":7,\"ish264\":true}]", 0,
       Live(1200, "", kPass, "/tmp/Vidara", "http://nas/hls")},
      {"live H.264 known on another frequency", 2,
       "{\"channel_id\":7,\"frequency\":500,\"profile\":\"hd_high\"" + live + "}",
       "[{\"service_id\":7,\"frequency\":600,\"ish264\":true}]", 0,
       Live(1200, "", kMp3, "/tmp/Vidara", "http://nas/hls")},
      {"live flag as text is no H.264", 2, "{\"channel_id\":7,\"profile\":\"hd_high\"" + live + "}",
       "[{\"service_id\":7,\"ish264\":\"true\"}]", 0,
       Live(1200, "", kMp3, "/tmp/Vidara", "http://nas/hls")},
      {"live without URL", 2, "{\"channel_id\":7,\"profile\":\"hd_high\",\"temppath\":\"/t\"}", "",
       627, ""},
      {"live without profile", 2, "{\"channel_id\":7" + live + "}", "", 627, ""},
      {"unknown kind", 3, "{\"channel_id\":7}", "", 627, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    th::TempRoot root;
    th::ScopedRoot scoped(root.path());
    root.write("/var/packages/Vidara/etc/stream.conf", c.conf);
    if (!c.cache.empty()) root.write("/var/packages/Vidara/etc/dtv_videoinfo.json", c.cache);
    DtvData data;
    int sid = -1, freq = -1;
    std::string chain = "old";
    EXPECT_EQ(BuildStreamOutput(data, c.kind, &sid, &freq, chain), c.result);
    EXPECT_EQ(chain, c.chain);
    if (c.result == 0) {
      EXPECT_EQ(sid, 7);
    }
  }
}

// The login's password travels to the player in a file only root may read,
// never in the chain (every local user can read a command line).
TEST(StreamChain, LoginPasswordIsHandedOverInAnOwnerOnlyFile) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  const std::string secret = root.at("/var/run/orvodtv_stream.secret");
  root.write("/var/packages/Vidara/etc/stream.conf",
             R"({"channel_id":7,"enableauth":"yes","account":"bob","passwd":"s3cret \"x\""})");
  DtvData data;
  int sid = 0, freq = 0;
  std::string chain, file = "old";
  ASSERT_EQ(BuildStreamOutput(data, 1, &sid, &freq, chain, &file), 0);
  EXPECT_EQ(chain, "#std{access=http{user=bob},mux=ts,dst=:9006}");
  EXPECT_EQ(file, secret);
  EXPECT_EQ(root.read("/var/run/orvodtv_stream.secret"), "s3cret \"x\"\n");
  struct stat st;
  ASSERT_EQ(stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());

  // No login: no file named; a password the player's one line cannot hold
  // refuses the start.
  root.write("/var/packages/Vidara/etc/stream.conf", R"({"channel_id":7})");
  EXPECT_EQ(BuildStreamOutput(data, 1, &sid, &freq, chain, &file), 0);
  EXPECT_EQ(file, "");
  root.write("/var/packages/Vidara/etc/stream.conf",
             R"({"channel_id":7,"enableauth":"yes","account":"bob","passwd":"a\nb"})");
  EXPECT_EQ(BuildStreamOutput(data, 1, &sid, &freq, chain, &file), 627);
}

TEST(StreamChain, LiveStartRemovesTheOldPlaylistOnly) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  const std::string temp = root.at("/Vidara");
  root.write("/Vidara/livestream.m3u8/inner", "a playlist that became a directory");
  root.write("/Vidara/livestream-001.ts", "segment");
  root.write(
      "/var/packages/Vidara/etc/stream.conf",
      "{\"channel_id\":7,\"profile\":\"hd_high\",\"M3U8URL\":\"u\",\"temppath\":\"" + temp + "\"}");
  DtvData data;
  int sid = 0, freq = 0;
  std::string chain;
  EXPECT_EQ(BuildStreamOutput(data, 2, &sid, &freq, chain), 0);
  EXPECT_FALSE(root.exists("/Vidara/livestream.m3u8"));
  EXPECT_TRUE(root.exists("/Vidara/livestream-001.ts"));
}

}  // namespace

}  // namespace orvodtv
