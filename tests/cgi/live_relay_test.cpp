// The live relay's codec choice read from real broadcast PMTs, against
// ffprobe's reading of the same capture: a service passes untouched exactly
// when ffprobe finds H.264 (or no picture) and AAC (or no sound).
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "cgi/live/live_relay.h"
#include "platform/common/fileio.h"
#include "tests/support/harness.h"

namespace {

std::string Output(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// First video and first audio codec of each programme, as ffprobe names them.
struct Probed {
  int program;
  std::string video, audio;
};

std::vector<Probed> Probe(const std::string& file) {
  Json::Value doc;
  std::istringstream in(Output("ffprobe -v quiet -show_entries program=program_id:program_stream=codec_name,codec_type"
                            " -of json '" + file + "'"));
  std::vector<Probed> out;
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &doc, nullptr)) return out;
  for (const Json::Value& p : doc["programs"]) {
    Probed r{p["program_id"].asInt(), "", ""};
    for (const Json::Value& s : p["streams"]) {
      const std::string type = s["codec_type"].asString(), name = s["codec_name"].asString();
      if (type == "video" && r.video.empty()) r.video = name;
      if (type == "audio" && r.audio.empty()) r.audio = name;
    }
    out.push_back(r);
  }
  return out;
}

}  // namespace

TEST(LiveRelay, CodecChoiceFollowsThePmtOfEveryServiceOfACapture) {
  const std::string file = th::SourceDir() + "/tests/fixtures/dvb-samples/it-rai-mux-dvbt-2022.ts";
  std::string ts;
  ASSERT_TRUE(fileio::ReadFile(file, ts));
  const std::vector<Probed> probed = Probe(file);
  ASSERT_GE(probed.size(), 5u) << "ffprobe found too few programmes";
  bool transcoded = false, hevc = false, radio = false;
  for (const Probed& p : probed) {
    live::PmtWatch watch(p.program);
    for (size_t pos = 0; pos + 188 <= ts.size() && !watch.Done(); pos += 188)
      watch.Feed(reinterpret_cast<const uint8_t*>(ts.data()) + pos);
    ASSERT_TRUE(watch.Done()) << "no PMT read for programme " << p.program;
    const live::Codecs& c = watch.codecs();
    EXPECT_EQ(live::VideoPlaysAsIs(c), p.video.empty() || p.video == "h264")
        << p.program << " video " << p.video << " type " << c.video_type;
    EXPECT_EQ(live::AudioPlaysAsIs(c), p.audio.empty() || p.audio == "aac")
        << p.program << " audio " << p.audio << " type " << c.audio_type;
    EXPECT_EQ(c.video_type != 0, !p.video.empty()) << p.program;
    EXPECT_EQ(c.audio_type != 0, !p.audio.empty()) << p.program;
    transcoded |= !live::PassesUntouched(c);
    hevc |= p.video == "hevc";
    radio |= p.video.empty() && !p.audio.empty();
  }
  // The capture holds what makes the case worth having.
  EXPECT_TRUE(transcoded && hevc && radio);
}

// What the relay's ffmpeg makes of a broadcast the browser cannot decode
// (MPEG-2 video, MPEG-1 Layer II sound), read back by ffprobe: H.264
// without B-frames and AAC, in a transport stream.
TEST(LiveRelay, TranscodedStreamIsH264WithoutBFramesAndAac) {
  const std::string file = th::SourceDir() + "/tests/fixtures/dvb-samples/it-rai-mux-dvbt-2022.ts";
  th::TempRoot root;
  const std::string out = root.path() + "/out.ts";
  live::Codecs mpeg2{0x02, 0x03};
  ASSERT_FALSE(live::PassesUntouched(mpeg2));
  std::string cmd = "/usr/bin/ffmpeg";
  std::vector<std::string> args = live::TranscodeArgs(mpeg2);
  for (size_t i = 1; i < args.size(); ++i) cmd += " '" + (args[i] == "pipe:1" ? out : args[i]) + "'";
  ASSERT_EQ(system((cmd + " <'" + file + "'").c_str()), 0) << cmd;
  Json::Value doc;
  std::istringstream in(Output("ffprobe -v quiet -show_entries stream=codec_name,codec_type,has_b_frames -of json '" + out + "'"));
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &doc, nullptr));
  std::string video, audio;
  int b_frames = -1;
  for (const Json::Value& s : doc["streams"]) {
    if (s["codec_type"].asString() == "video") { video = s["codec_name"].asString(); b_frames = s["has_b_frames"].asInt(); }
    if (s["codec_type"].asString() == "audio") audio = s["codec_name"].asString();
  }
  EXPECT_EQ(video, "h264");
  EXPECT_EQ(b_frames, 0);
  EXPECT_EQ(audio, "aac");
}
