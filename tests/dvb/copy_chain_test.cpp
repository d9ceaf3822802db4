// Which player chains the copy takes over: exactly the three the daemon
// builds for a plain stream, a plain stream with a login and a recording
// file (their templates, filled as the daemon fills them); every other chain,
// however close, stays with the media player.
#include <gtest/gtest.h>

#include <string>

#include "receiver/relay/copy_chain.h"

namespace {

TEST(CopyChain, TakesTheDaemonsCopyChainsAndLeavesTheRestToThePlayer) {
  using Kind = relay::CopyChain::Kind;
  struct Case {
    const char* chain;
    bool copied;
    Kind kind;
    int port;
    const char* user;
    const char* path;
  } cases[] = {
      {"#std{access=http,mux=ts,dst=:9006}", true, Kind::kHttp, 9006, "", ""},
      {"#std{access=http{user=anna},mux=ts,dst=:9006}", true, Kind::kHttp, 9006, "anna", ""},
      {"#std{access=http{user=\"a b\\\"c\"},mux=ts,dst=:9006}", true, Kind::kHttp, 9006, "a b\"c", ""},
      {"#std{access=file,mux=ts,dst=\"/vol/video/Recordings/2026-12-17_0300_One_News.ts\"}", true,
       Kind::kFile, 0, "", "/vol/video/Recordings/2026-12-17_0300_One_News.ts"},
      // Another spelling, another muxer, another output, more options.
      {"#std{access=http,mux=ts,dst=:9006,name=x}", false, Kind::kHttp, 0, "", ""},
      {"#std{access=http,mux=ps,dst=:9006}", false, Kind::kHttp, 0, "", ""},
      {"#std{access=http, mux=ts, dst=:9006}", false, Kind::kHttp, 0, "", ""},
      {"#std{access=http,mux=ts,dst=127.0.0.1:9006}", false, Kind::kHttp, 0, "", ""},
      {"#std{access=http,mux=ts,dst=:0}", false, Kind::kHttp, 0, "", ""},
      {"#std{access=http,mux=ts,dst=:99999}", false, Kind::kHttp, 0, "", ""},
      {"#std{access=http{user=anna,pwd=x},mux=ts,dst=:9006}", false, Kind::kHttp, 0, "", ""},
      {"#std{access=http{user=},mux=ts,dst=:9006}", false, Kind::kHttp, 0, "", ""},
      {"#std{access=file,mux=ts,dst=\"relative.ts\"}", false, Kind::kHttp, 0, "", ""},
      {"#std{access=file,mux=ts,dst=/vol/a.ts}", false, Kind::kHttp, 0, "", ""},
      {"#std{access=file,mux=ts,dst=\"/vol/a.ts\"}:std{access=http,mux=ts,dst=:9006}", false,
       Kind::kHttp, 0, "", ""},
      {"#transcode{vcodec=h264}:std{access=http,mux=ts,dst=:9006}", false, Kind::kHttp, 0, "", ""},
      {"#duplicate{dst=std{access=http,mux=ts,dst=:9006}}", false, Kind::kHttp, 0, "", ""},
      {"", false, Kind::kHttp, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    relay::CopyChain got;
    ASSERT_EQ(relay::ParseCopyChain(c.chain, &got), c.copied);
    if (!c.copied) continue;
    EXPECT_TRUE(got.kind == c.kind);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.user, c.user);
    EXPECT_EQ(got.path, c.path);
  }
}

}  // namespace
