// The player's output chains built from the stream settings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <string>

#include "daemon/schedule/data.h"
#include "daemon/tuner/stream.h"
#include "tests/support/harness.h"

namespace orvodtv {

namespace {

// Builds the expected live chain byte for byte: vb is the bitrate, size is either width and height
// options ending in a comma or empty (empty leaves two spaces before "deinterlace"), audio follows
// "fps=15,", and temp and url fill in the playlist, index URL and segment names.
std::string Live(int vb, const std::string& size, const std::string& audio, const std::string& temp,
                 const std::string& url) {
  return "#transcode{vcodec=h264, venc=x264{profile=baseline,preset=ultrafast,tune=zerolatency, "
         "keyint=30, min-keyint=5,deblock=-1:-2, vb=" +
         std::to_string(vb) + "}, " + size + " deinterlace,fps=15," + audio +
         "}:std{access=livehttp{seglen=5, ratecontrol, delsegs=true,numsegs=10,index=" + temp +
         "/livestream.m3u8,index-url=" + url + "},mux=ts{use-key-frames}, dst=" + temp +
         "/livestream-###.ts}";
}

// Audio that is transcoded, used whenever the stream cache does not mark channel 7 as H.264 on the
// configured frequency.
const char kMp3[] = "acodec=mp3,ab=56";
// An absolute path inside the package's directory; root.at maps it into each test's TempRoot.
const char kSegments[] = "/var/packages/Vidara/tmp/livestream";

// Every "@SEG@" of a case's text becomes the root's segment directory.
std::string WithSegments(std::string text, const th::TempRoot& root) {
  // The search resumes after the inserted path, so a root path that itself held "@SEG@" could not
  // loop; text without the marker comes back unchanged, and 5 is the length of "@SEG@".
  const std::string seg = root.at(kSegments);
  for (size_t at = text.find("@SEG@"); at != std::string::npos; at = text.find("@SEG@", at + seg.size()))
    text.replace(at, 5, seg);
  return text;
}
// Audio passed through with its bitrate only, expected when the cache marks the channel as H.264;
// the leading space follows "fps=15,".
const char kPass[] = " ab=56";

TEST(StreamChain, FromTheStreamSettings) {
  struct Case {
    const char* what;
    int kind;
    // JSON for stream.conf, with "@SEG@" standing for the root's segment directory.
    std::string conf;
    // JSON for dtv_videoinfo.json; when empty, no cache file is written.
    std::string cache;
    int result;
    std::string chain;
  };
  const std::string live = ",\"M3U8URL\":\"http://nas/hls\",\"temppath\":\"@SEG@\"";
  // A result of 627 always comes with an empty chain, so the "old" chain must be cleared on
  // refusal. channel_id must be a nonzero JSON number. A cache entry switches the audio to kPass
  // only when ish264 is the boolean true and the entry has either no frequency or the configured
  // one. "Yes" is not "yes", so that login case falls back to the operator chain.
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
       0, Live(720, "maxwidth=600, maxheight=320,", kMp3, "@SEG@", "http://nas/hls")},
      {"live high", 2, "{\"channel_id\":7,\"profile\":\"hd_high\"" + live + "}", "", 0,
       Live(1200, "", kMp3, "@SEG@", "http://nas/hls")},
      {"live low", 2, "{\"channel_id\":7,\"profile\":\"sd_low\"" + live + "}", "", 0,
       Live(320, "maxwidth=400, maxheight=240,", kMp3, "@SEG@", "http://nas/hls")},
      {"live unknown profile", 2, "{\"channel_id\":7,\"profile\":\"ultra\"" + live + "}", "", 0,
       Live(320, "", kMp3, "@SEG@", "http://nas/hls")},
      {"live H.264 on any frequency", 2,
       "{\"channel_id\":7,\"frequency\":500,\"profile\":\"hd_high\"" + live + "}",
       "[{\"service_id\":7,\"ish264\":true}]", 0,
       Live(1200, "", kPass, "@SEG@", "http://nas/hls")},
      {"live H.264 known on another frequency", 2,
       "{\"channel_id\":7,\"frequency\":500,\"profile\":\"hd_high\"" + live + "}",
       "[{\"service_id\":7,\"frequency\":600,\"ish264\":true}]", 0,
       Live(1200, "", kMp3, "@SEG@", "http://nas/hls")},
      {"live flag as text is no H.264", 2, "{\"channel_id\":7,\"profile\":\"hd_high\"" + live + "}",
       "[{\"service_id\":7,\"ish264\":\"true\"}]", 0,
       Live(1200, "", kMp3, "@SEG@", "http://nas/hls")},
      {"live without URL", 2, "{\"channel_id\":7,\"profile\":\"hd_high\",\"temppath\":\"/t\"}", "",
       627, ""},
      {"live without profile", 2, "{\"channel_id\":7" + live + "}", "", 627, ""},
      {"live into a directory below the segment directory", 2,
       "{\"channel_id\":7,\"profile\":\"hd_high\",\"M3U8URL\":\"/Vidara/livestream/s-###.ts\","
       "\"temppath\":\"@SEG@/one/\"}",
       "", 0, Live(1200, "", kMp3, "@SEG@/one", "/Vidara/livestream/s-###.ts")},
      // The daemon empties and the player writes the segment directory: one
      // elsewhere would let the settings' writer choose what root deletes.
      {"segments outside the package's directory", 2,
       "{\"channel_id\":7,\"profile\":\"hd_high\",\"M3U8URL\":\"http://nas/hls\","
       "\"temppath\":\"/tmp/Vidara\"}", "", 627, ""},
      {"segments out through ..", 2,
       "{\"channel_id\":7,\"profile\":\"hd_high\",\"M3U8URL\":\"http://nas/hls\","
       "\"temppath\":\"@SEG@/../../etc\"}", "", 627, ""},
      {"segments through a link inside", 2,
       "{\"channel_id\":7,\"profile\":\"hd_high\",\"M3U8URL\":\"http://nas/hls\","
       "\"temppath\":\"@SEG@/out\"}", "", 627, ""},
      {"segments into a directory not there", 2,
       "{\"channel_id\":7,\"profile\":\"hd_high\",\"M3U8URL\":\"http://nas/hls\","
       "\"temppath\":\"@SEG@/none\"}", "", 627, ""},
      {"relative segment directory", 2,
       "{\"channel_id\":7,\"profile\":\"hd_high\",\"M3U8URL\":\"http://nas/hls\","
       "\"temppath\":\"livestream\"}", "", 627, ""},
      // The URL stands in the chain unquoted, and the player writes it into
      // the playlist: option ends and line breaks are refused.
      {"URL that closes the option", 2,
       "{\"channel_id\":7,\"profile\":\"hd_high\",\"M3U8URL\":\"http://nas/x},dst=/root/x\","
       "\"temppath\":\"@SEG@\"}", "", 627, ""},
      {"URL with a line break", 2,
       "{\"channel_id\":7,\"profile\":\"hd_high\",\"M3U8URL\":\"http://nas/x\\nrm -rf ~\","
       "\"temppath\":\"@SEG@\"}", "", 627, ""},
      {"URL with a quote", 2,
       "{\"channel_id\":7,\"profile\":\"hd_high\",\"M3U8URL\":\"http://nas/\\\"x\","
       "\"temppath\":\"@SEG@\"}", "", 627, ""},
      {"URL that is no URL", 2,
       "{\"channel_id\":7,\"profile\":\"hd_high\",\"M3U8URL\":\"file:x\","
       "\"temppath\":\"@SEG@\"}", "", 627, ""},
      {"unknown kind", 3, "{\"channel_id\":7}", "", 627, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own root, so the files, links and cache of one case never reach the next.
    th::TempRoot root;
    th::ScopedRoot scoped(root.path());
    // "one" exists so that "@SEG@/one/" is accepted, while "none" is left absent to be refused.
    root.mkdirs(std::string(kSegments) + "/one");
    root.mkdirs("/elsewhere");
    // "out" lies below the segment directory but leads to /elsewhere; the "link inside" case must
    // be refused although its path looks contained.
    ASSERT_EQ(symlink(root.at("/elsewhere").c_str(), root.at(std::string(kSegments) + "/out").c_str()), 0);
    // Markers become the absolute segment path inside this root before the settings are written.
    root.write("/var/packages/Vidara/etc/stream.conf", WithSegments(c.conf, root));
    if (!c.cache.empty()) root.write("/var/packages/Vidara/etc/dtv_videoinfo.json", c.cache);
    DtvData data;
    int sid = -1, freq = -1;
    // A refused build must still overwrite this, leaving "" as every 627 case expects.
    std::string chain = "old";
    // sid and freq start at -1, so a successful build has to set sid itself.
    EXPECT_EQ(BuildStreamOutput(data, c.kind, &sid, &freq, chain), c.result);
    // The expected chain carries "@SEG@" too, from the Live calls, and is replaced the same way.
    EXPECT_EQ(chain, WithSegments(c.chain, root));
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
  // The password file always lands at this one path inside the root, and BuildStreamOutput reports
  // that path through its last argument.
  const std::string secret = root.at("/var/run/orvodtv_stream.secret");
  root.write("/var/packages/Vidara/etc/stream.conf",
             R"({"channel_id":7,"enableauth":"yes","account":"bob","passwd":"s3cret \"x\""})");
  DtvData data;
  int sid = 0, freq = 0;
  // file starts as "old" so the test sees it replaced by the path, and later emptied.
  std::string chain, file = "old";
  ASSERT_EQ(BuildStreamOutput(data, 1, &sid, &freq, chain, &file), 0);
  EXPECT_EQ(chain, "#std{access=http{user=bob},mux=ts,dst=:9006}");
  EXPECT_EQ(file, secret);
  EXPECT_EQ(root.read("/var/run/orvodtv_stream.secret"), "s3cret \"x\"\n");
  struct stat st;
  ASSERT_EQ(stat(secret.c_str(), &st), 0);
  // The mask drops the file-type bits, so only the permission bits must be exactly 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());

  // No login: no file named; a password the player's one line cannot hold
  // refuses the start.
  root.write("/var/packages/Vidara/etc/stream.conf", R"({"channel_id":7})");
  // Without a login, the earlier path must not linger in file.
  EXPECT_EQ(BuildStreamOutput(data, 1, &sid, &freq, chain, &file), 0);
  EXPECT_EQ(file, "");
  // Inside the raw string "\n" is a JSON escape, so the decoded password holds a line break, which
  // one line cannot carry, and the start gets 627.
  root.write("/var/packages/Vidara/etc/stream.conf",
             R"({"channel_id":7,"enableauth":"yes","account":"bob","passwd":"a\nb"})");
  EXPECT_EQ(BuildStreamOutput(data, 1, &sid, &freq, chain, &file), 627);
}

TEST(StreamChain, LiveStartRemovesTheOldPlaylistOnly) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  const std::string seg = kSegments;
  // Writing a file inside livestream.m3u8 makes that name a directory; the start must still remove
  // it, while the segment beside it stays.
  root.write(seg + "/livestream.m3u8/inner", "a playlist that became a directory");
  root.write(seg + "/livestream-001.ts", "segment");
  root.write("/var/packages/Vidara/etc/stream.conf",
             "{\"channel_id\":7,\"profile\":\"hd_high\",\"M3U8URL\":\"/u\",\"temppath\":\"" +
                 root.at(seg) + "\"}");
  DtvData data;
  int sid = 0, freq = 0;
  std::string chain;
  EXPECT_EQ(BuildStreamOutput(data, 2, &sid, &freq, chain), 0);
  EXPECT_FALSE(root.exists(seg + "/livestream.m3u8"));
  EXPECT_TRUE(root.exists(seg + "/livestream-001.ts"));
}

// An operator's own chain decides what the player writes and where: it is
// taken only from stream settings that no one but root can have written.
TEST(StreamChain, OperatorChainOnlyFromSettingsOnlyRootWrites) {
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool link;  // the settings name is a link to a root-only file
    std::string chain;
  };
  const std::string plain = "#std{access=http,mux=ts,dst=:9006}";
  // Only root-owned settings that neither group nor others can write yield the operator chain;
  // otherwise the plain chain is used, and a link yields nothing.
  const Case cases[] = {
      {"root's, 0644", 0, 0644, false, "#std{access=file,mux=ts,dst=/srv/x.ts}"},
      {"root's, 0600", 0, 0600, false, "#std{access=file,mux=ts,dst=/srv/x.ts}"},
      {"the web user's", 33, 0600, false, plain},
      {"root's but group-writable", 0, 0664, false, plain},
      {"root's but writable by all", 0, 0646, false, plain},
      {"a link to root's file", 0, 0644, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    th::TempRoot root;
    th::ScopedRoot scoped(root.path());
    const std::string conf = "/var/packages/Vidara/etc/stream.conf";
    const std::string text = R"({"channel_id":7,"outchain":"#std{access=file,mux=ts,dst=/srv/x.ts}"})";
    // In the link case the real file sits outside etc, and stream.conf is only a link to it.
    if (c.link) {
      root.write("/elsewhere/stream.conf", text, c.mode);
      ASSERT_EQ(symlink(root.at("/elsewhere/stream.conf").c_str(), root.at(conf).c_str()), 0);
    } else {
      root.write(conf, text, c.mode);
      // chown sets owner and group to the same id, and chmod afterwards puts exactly the case's
      // mode bits in place, such as 0646's write bit for others.
      ASSERT_EQ(chown(root.at(conf).c_str(), c.owner, c.owner), 0);
      ASSERT_EQ(chmod(root.at(conf).c_str(), c.mode), 0);
    }
    DtvData data;
    int sid = 0, freq = 0;
    std::string chain = "old";
    // A link is not read at all: no channel, so no stream.
    EXPECT_EQ(BuildStreamOutput(data, 1, &sid, &freq, chain), c.link ? 627 : 0);
    EXPECT_EQ(chain, c.chain);
  }
}

// When the live stream ends, its playlist and segments go and nothing else:
// not what a link points to, not a directory, not another file, and nothing
// at all when "temppath" names any place but the segment directory.
TEST(StreamChain, LiveStreamEndRemovesOnlyItsOwnFilesFromTheSegmentDirectory) {
  struct Case {
    const char* what;
    std::string temppath;  // "@SEG@" is the segment directory
    bool cleaned;
  };
  // Cleaning happens only for the segment directory itself, with or without a trailing slash. A
  // path leaving it through "..", another package directory, or the "out" link pointing into etc
  // removes nothing anywhere.
  const Case cases[] = {
      {"the segment directory", "@SEG@", true},
      {"named with a trailing slash", "@SEG@/", true},
      {"a directory of the media application elsewhere", "@ROOT@/var/packages/Vidara/etc", false},
      {"out through ..", "@SEG@/../../../Vidara/etc", false},
      {"a link in the segment directory", "@SEG@/out", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    th::TempRoot root;
    th::ScopedRoot scoped(root.path());
    const std::string seg = kSegments;
    // Both directories get the same files, so the etc copies show that no case reaches past the
    // segment directory.
    for (const char* dir : {kSegments, "/var/packages/Vidara/etc"}) {
      const std::string d = dir;
      root.write(d + "/livestream.m3u8", "#EXTM3U\n");
      root.write(d + "/livestream-001.ts", "segment");
      root.write(d + "/livestream-1234.ts", "segment");
      root.write(d + "/.keep", "stays");
      root.write(d + "/dtv_schedule.json", "[]");
      root.write(d + "/sub/livestream-002.ts", "in a subdirectory");
    }
    root.write("/precious", "keep me");
    // livestream-009.ts matches the segment pattern but is a link: cleaning removes the link, and
    // /precious must keep its content.
    ASSERT_EQ(symlink(root.at("/precious").c_str(), root.at(seg + "/livestream-009.ts").c_str()), 0);
    ASSERT_EQ(symlink(root.at("/var/packages/Vidara/etc").c_str(), root.at(seg + "/out").c_str()), 0);
    std::string temppath = c.temppath;
    // Markers are replaced only at the start; "@ROOT@" gives a path inside this root that lies
    // outside the segment directory.
    if (temppath.compare(0, 5, "@SEG@") == 0) temppath = root.at(seg) + temppath.substr(5);
    if (temppath.compare(0, 6, "@ROOT@") == 0) temppath = root.path() + temppath.substr(6);
    root.write("/var/packages/Vidara/etc/stream.conf", "{\"temppath\":\"" + temppath + "\"}");

    // It reads "temppath" from stream.conf, which here holds nothing else.
    CleanLiveSegments();

    // The playlist and both segment names, including a four-digit number, vanish exactly when the
    // case is cleaned.
    for (const char* name : {"/livestream.m3u8", "/livestream-001.ts", "/livestream-1234.ts"})
      EXPECT_EQ(root.exists(seg + name), !c.cleaned) << name;
    struct stat st;
    // lstat looks at the link itself, not at /precious.
    EXPECT_EQ(lstat(root.at(seg + "/livestream-009.ts").c_str(), &st) == 0, !c.cleaned);
    EXPECT_EQ(root.read("/precious"), "keep me");
    // Hidden files, other names, and segments in a subdirectory stay in both directories in every
    // case.
    for (const char* dir : {kSegments, "/var/packages/Vidara/etc"}) {
      const std::string d = dir;
      EXPECT_EQ(root.read(d + "/.keep"), "stays");
      EXPECT_EQ(root.read(d + "/dtv_schedule.json"), "[]");
      EXPECT_EQ(root.read(d + "/sub/livestream-002.ts"), "in a subdirectory");
    }
    // The etc playlist and segment survive even in the cases whose temppath leads into etc.
    for (const char* name : {"/livestream.m3u8", "/livestream-001.ts"})
      EXPECT_TRUE(root.exists(std::string("/var/packages/Vidara/etc") + name)) << name;
  }
}

}  // namespace

}  // namespace orvodtv
