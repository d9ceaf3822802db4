// The text formats between scanner, channel list, tuner and VLC, and the
// adapter definition's checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "receiver/virtual/adapter.h"
#include "receiver/virtual/sections.h"
#include "receiver/virtual/tuning.h"
#include "receiver/virtual/vlc.h"
#include "tests/support/harness.h"
#include "tests/virtual/samples.h"

namespace {

// The parser is expected to keep three entries from this text: CH25, CH52 and the one-line T entry
// at the end; the DVBT2 section and the section without a FREQUENCY key are both dropped.
const char kTuningFile[] = R"(# DVB-T Somewhere
[CH25: One, Two]
	DELIVERY_SYSTEM = DVBT
	FREQUENCY = 506000000
	BANDWIDTH_HZ = 8000000
	CODE_RATE_HP = 2/3
	CODE_RATE_LP = NONE
	MODULATION = QAM/16
	TRANSMISSION_MODE = 8K
	GUARD_INTERVAL = 1/8
	HIERARCHY = NONE
	INVERSION = AUTO

[T2 mux]
	DELIVERY_SYSTEM = DVBT2
	FREQUENCY = 514000000
	BANDWIDTH_HZ = 8000000

[no frequency]
	DELIVERY_SYSTEM = DVBT

[CH52]
	DELIVERY_SYSTEM = DVBT
	FREQUENCY = 722166000
	BANDWIDTH_HZ = 1712000
	MODULATION = QAM/AUTO
	TRANSMISSION_MODE = 2K
	HIERARCHY = 2
T 177500000 7MHz 3/4 NONE QPSK 8k 1/32 NONE
)";

TEST(TuningFile, ReadsDvbtEntriesInBothFormsAndSkipsTheRest) {
  std::vector<vdvb::TuningEntry> e = vdvb::ParseTuningFile(kTuningFile);
  // Order follows the file: e[0] is CH25, e[1] is CH52 (722166000) and e[2] is the one-line T
  // form.
  ASSERT_EQ(e.size(), 3u);

  EXPECT_EQ(e[0].name, "CH25: One, Two");
  EXPECT_EQ(e[0].frequency, 506000000);
  // The three integers after the entry are appended in order as the last three fields; the last
  // one is what ParseChannelLine later reads as service_id.
  EXPECT_EQ(vdvb::FormatChannelLine("Ch One", e[0], 256, 257, 4171),
            "Ch One:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_NONE:QAM_16:"
            "TRANSMISSION_MODE_8K:GUARD_INTERVAL_1_8:HIERARCHY_NONE:256:257:4171");

  // Missing keys and AUTO values stay AUTO; the odd bandwidth keeps its name.
  EXPECT_EQ(vdvb::FormatChannelLine("X", e[1], 1, 2, 3),
            "X:722166000:INVERSION_AUTO:BANDWIDTH_1_712_MHZ:FEC_AUTO:FEC_AUTO:QAM_AUTO:"
            "TRANSMISSION_MODE_2K:GUARD_INTERVAL_AUTO:HIERARCHY_2:1:2:3");

  // The one-line form is positional: 7MHz becomes BANDWIDTH_7_MHZ, the lower-case 8k becomes
  // TRANSMISSION_MODE_8K, and with no inversion column the line says INVERSION_AUTO.
  EXPECT_EQ(vdvb::FormatChannelLine("Y", e[2], 1, 2, 3),
            "Y:177500000:INVERSION_AUTO:BANDWIDTH_7_MHZ:FEC_3_4:FEC_NONE:QPSK:"
            "TRANSMISSION_MODE_8K:GUARD_INTERVAL_1_32:HIERARCHY_NONE:1:2:3");
}

// Cases traced: a two-field line like "Solo:818000000" takes both frequency and service id from
// its only numeric field; a trailing CR/LF is stripped before the last field is read; empty text
// and text without a colon are refused.
TEST(ChannelList, LinesSplitAsTheDaemonReadsThem) {
  struct Case {
    const char* line;
    bool ok;
    const char* title;
    long long frequency;
    int sid;
  } cases[] = {
      {"News 24:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_NONE:QAM_16:"
       "TRANSMISSION_MODE_8K:GUARD_INTERVAL_1_8:HIERARCHY_NONE:256:257:4171\n",
       true, "News 24", 506000000, 4171},
      {"Solo:818000000", true, "Solo", 818000000, 818000000},
      {"", false, "", 0, 0},
      {"no colon at all", false, "", 0, 0},
      {"Trailing:506000000:12\r\n", true, "Trailing", 506000000, 12},
  };
  for (const Case& c : cases) {
    vdvb::ChannelLine ch;
    // The streamed line names the failing case, since the table has no case names.
    ASSERT_EQ(vdvb::ParseChannelLine(c.line, &ch), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(ch.title, c.title);
    EXPECT_EQ(ch.frequency, c.frequency);
    EXPECT_EQ(ch.service_id, c.sid);
  }
  vdvb::ChannelLine ch;
  ASSERT_TRUE(vdvb::ParseChannelLine(cases[0].line, &ch));
  // A full line has 13 fields, title included, and the trailing newline adds no empty field.
  EXPECT_EQ(ch.fields.size(), 13u);

  // The tuner program selects the first line with the exact title.
  std::string list = "A:1:10\nNews:506000000:20\nNews:522000000:30\nNews 24:1:40\n";
  // The match is exact and case-sensitive, and the first matching line wins: "News" picks
  // 506000000/20 over the later 522000000/30 and never "News 24", while "news" and the prefix
  // "New" find nothing.
  ASSERT_TRUE(vdvb::FindChannelByTitle(list, "News", &ch));
  EXPECT_EQ(ch.frequency, 506000000);
  EXPECT_EQ(ch.service_id, 20);
  EXPECT_FALSE(vdvb::FindChannelByTitle(list, "news", &ch));
  EXPECT_FALSE(vdvb::FindChannelByTitle(list, "New", &ch));
}

// tune's command line on a real tuner: it cannot run here, so its argument
// vector is checked as a whole.
TEST(TuneOnRealTuner, VlcDvbtArgumentVector) {
  vdvb::ChannelLine full, bare;
  ASSERT_TRUE(vdvb::ParseChannelLine(
      "Das Erste:522000000:INVERSION_OFF:BANDWIDTH_8_MHZ:FEC_2_3:FEC_NONE:QAM_16:"
      "TRANSMISSION_MODE_8K:GUARD_INTERVAL_1_4:HIERARCHY_NONE:1401:1402:14",
      &full));
  // VLC's own tuning options (caching, plugin scan) may change; the input,
  // the channel's parameters and the output must come last, in this order.
  std::vector<std::string> args = vdvb::TuneDvbArgs(full, 0);
  const std::vector<std::string> head = {"/usr/bin/vlc", "-I", "dummy"};
  const std::vector<std::string> tail = {
      "--play-and-exit", "dvb-t://frequency=522000000", "--dvb-adapter=0",
      "--dvb-inversion=0", "--dvb-bandwidth=8", "--dvb-code-rate-hp=2/3",
      "--dvb-code-rate-lp=0", "--dvb-modulation=16QAM", "--dvb-transmission=8",
      "--dvb-guard=1/4", "--dvb-hierarchy=0", "--program=14", "--sout",
      "#std{access=http,mux=ts,dst=127.0.0.126:14}"};
  // Only the two ends are compared, so options inserted between head and tail do not fail the
  // test.
  ASSERT_GE(args.size(), head.size() + tail.size());
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + head.size()), head);
  EXPECT_EQ(std::vector<std::string>(args.end() - tail.size(), args.end()), tail);

  // AUTO leaves a parameter to the driver; a short line carries none.
  ASSERT_TRUE(vdvb::ParseChannelLine(
      "Auto:474000000:INVERSION_AUTO:BANDWIDTH_AUTO:FEC_AUTO:FEC_AUTO:QAM_AUTO:"
      "TRANSMISSION_MODE_AUTO:GUARD_INTERVAL_AUTO:HIERARCHY_AUTO:0:0:7",
      &full));
  // Every AUTO parameter is omitted, leaving only the input, the adapter number taken from the
  // second argument (1 here) and the program.
  EXPECT_EQ(vdvb::VlcDvbInput(full, 1),
            (std::vector<std::string>{"dvb-t://frequency=474000000", "--dvb-adapter=1",
                                      "--program=7"}));
  // A DVB-T2 line: VLC's dtv access names T2 by its scheme and takes the
  // PLP as --dvb-plp-id (vlc -H -p dtv).
  ASSERT_TRUE(vdvb::ParseChannelLine(
      "CT 1 HD T2:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_NONE:QAM_256:"
      "TRANSMISSION_MODE_32K:GUARD_INTERVAL_19_256:HIERARCHY_NONE:DELIVERY_SYSTEM_DVBT2:STREAM_ID_0:"
      "6210:6220:268",
      &full));
  // This line has 16 fields: DELIVERY_SYSTEM_DVBT2 and STREAM_ID_0 sit before the three numbers,
  // selecting the dvb-t2 scheme and --dvb-plp-id=0; INVERSION_AUTO is still omitted and 268
  // remains the program.
  EXPECT_EQ(vdvb::VlcDvbInput(full, 0),
            (std::vector<std::string>{"dvb-t2://frequency=506000000", "--dvb-adapter=0", "--dvb-plp-id=0",
                                      "--dvb-bandwidth=8", "--dvb-code-rate-hp=2/3", "--dvb-code-rate-lp=0",
                                      "--dvb-modulation=256QAM", "--dvb-transmission=32",
                                      "--dvb-guard=19/256", "--dvb-hierarchy=0", "--program=268"}));
  // Three fields: title, frequency and service id, with no tuning parameters.
  ASSERT_TRUE(vdvb::ParseChannelLine("Short:474000000:9", &bare));
  EXPECT_EQ(vdvb::VlcDvbInput(bare, 0),
            (std::vector<std::string>{"dvb-t://frequency=474000000", "--dvb-adapter=0",
                                      "--program=9"}));
}

// Cases traced: a quoted dst keeps its commas and braces without the quotes; a livehttp access
// with an index yields the index rather than the segment pattern; http access yields no file
// target even with nested braces; livehttp with only index-url falls back to dst.
TEST(PlayerChain, OutputTargetIsTheFileOrSegmentDirectory) {
  struct Case {
    const char* chain;
    const char* target;
  } cases[] = {
      {"#std{access=file,mux=ts,dst=\"/vol1/tv/2012-03-05_2015_Ch 5_News, late {1}.ts\"}",
       "/vol1/tv/2012-03-05_2015_Ch 5_News, late {1}.ts"},
      {"#transcode{vcodec=h264, vb=720}:std{access=livehttp{seglen=5, "
       "index=/tmp/Vidara/live/livestream.m3u8,index-url=http://nas/live/livestream-###.ts},"
       "mux=ts{use-key-frames}, dst=/tmp/Vidara/live/livestream-###.ts}",
       "/tmp/Vidara/live/livestream.m3u8"},
      {"#std{access=http,mux=ts,dst=:9006}", ""},
      {"#std{access=http{user=a,pwd=b},mux=ts,dst=:9006}", ""},
      {"#std{access=livehttp{index-url=/x/y},mux=ts, dst=/seg/a-###.ts}", "/seg/a-###.ts"},
  };
  for (const Case& c : cases) EXPECT_EQ(vdvb::OutputTargetOf(c.chain), c.target) << c.chain;
}

// Only file-output and stream-chain failures count as output trouble and only "main input error"
// as input trouble; other error lines such as an http connect failure or an interface init
// failure, and non-error messages, map to kNone.
TEST(PlayerChain, VlcErrorLinesAreClassified) {
  struct Case {
    const char* line;
    vdvb::VlcTrouble trouble;
  } cases[] = {
      {"[00007fab2c002660] file access out error: cannot create /x/y.ts: Permission denied",
       vdvb::VlcTrouble::kOutput},
      {"[00007fab2c000e70] main stream output error: stream chain failed for "
       "`std{access=file,mux=ts,dst=\"/x/y.ts\"}'",
       vdvb::VlcTrouble::kOutput},
      {"[00007f20e8006eb0] http stream error: cannot connect to 127.0.0.126:4999",
       vdvb::VlcTrouble::kNone},
      {"[00007f20ec000cb0] main input error: Your input can't be opened", vdvb::VlcTrouble::kInput},
      {"[00005607e6a0fcd0] main libvlc error: interface \"globalhotkeys,none\" initialization failed",
       vdvb::VlcTrouble::kNone},
      {"[00007ff484002ff0] http access out: Consider passing --http-host=IP on the command line",
       vdvb::VlcTrouble::kNone},
      {"[0000557591e0c430] main playlist: end of playlist, exiting", vdvb::VlcTrouble::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(vdvb::ClassifyVlcLine(c.line), c.trouble) << c.line;
}

// A parse failure is recorded against the calling test without stopping it, and the value is
// returned either way.
Json::Value Doc(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(jsonx::Parse(text, v)) << text;
  return v;
}

// Traced defaults: width 321 rounds down to 320, fps absent becomes 25, and a service without
// video or audio gets h264 and mp2.
TEST(AdapterDefinition, ReadsServicesAndTunesWithinTolerance) {
  vdvb::Adapter a;
  std::string err;
  ASSERT_TRUE(vdvb::ParseAdapter(Doc(R"({
      "programmes": [{"title": "Pattern", "duration": 60}],
      "stream": {"seconds": 3, "width": 321, "height": 180},
      "multiplexes": [
        {"frequency": 506000000, "services": [
          {"service_id": 10, "title": "Ten"},
          {"service_id": 11, "title": "Eleven", "video": "mpeg2", "audio": "aac",
           "programmes": [{"title": "Own", "description": "d", "duration": 30}]}]},
        {"frequency": 522000000, "services": []}]})"),
                                 &a, &err))
      << err;
  EXPECT_EQ(a.stream.seconds, 3);
  EXPECT_EQ(a.stream.width, 320);  // encoders want even sizes
  EXPECT_EQ(a.stream.fps, 25);
  ASSERT_EQ(a.multiplexes.size(), 2u);
  // 506166000 is 166 kHz off the defined 506000000 and still finds the multiplex, whereas
  // 507100000, 1.1 MHz off, finds none.
  const vdvb::Service* ten = a.FindService(10, 506166000);  // table offset
  ASSERT_NE(ten, nullptr);
  EXPECT_EQ(ten->video, "h264");
  EXPECT_EQ(ten->audio, "mp2");
  // A service without programmes of its own uses the adapter-wide pattern; Eleven's own list takes
  // its place.
  EXPECT_EQ(a.PatternFor(*ten)[0].title, "Pattern");
  const vdvb::Service* eleven = a.FindService(11, 506000000);
  ASSERT_NE(eleven, nullptr);
  EXPECT_EQ(a.PatternFor(*eleven)[0].title, "Own");
  // A service is looked up only within the multiplex at that frequency; the empty 522000000
  // multiplex does not hold service 10.
  EXPECT_EQ(a.FindService(10, 522000000), nullptr);  // another multiplex
  EXPECT_EQ(a.FindMultiplex(514000000), nullptr);
  EXPECT_EQ(a.FindMultiplex(507100000), nullptr);
}

// Each case names the word the error text must contain, so a rejection for the wrong reason still
// fails. A colon in a title is refused because colons split channel-list fields; duplicate ids and
// duplicate titles both report "twice"; plp needs DVB-T2 and 256 is out of range; multiplexes 500
// kHz apart are too close; content must be an array of small numbers, not a scalar, 256 or a
// string.
TEST(AdapterDefinition, RejectsWhatWouldBreakTheChannelListOrTheStream) {
  struct Case {
    const char* doc;
    const char* mentions;
  } cases[] = {
      {R"([])", "object"},
      {R"({})", "multiplexes"},
      {R"({"multiplexes":[{"frequency":5,"services":[]}]})", "frequency"},
      {R"({"multiplexes":[{"frequency":506000000,"services":[{"service_id":0,"title":"A"}]}]})",
       "service_id"},
      {R"({"multiplexes":[{"frequency":506000000,"services":[{"service_id":1,"title":"A:B"}]}]})",
       "title"},
      {R"({"multiplexes":[{"frequency":506000000,"services":[{"service_id":1,"title":"A","video":"vp9"}]}]})",
       "video"},
      {R"({"multiplexes":[{"frequency":506000000,"services":[{"service_id":1,"title":"A"},{"service_id":1,"title":"B"}]}]})",
       "twice"},
      {R"({"multiplexes":[{"frequency":506000000,"services":[{"service_id":1,"title":"A"},{"service_id":2,"title":"A"}]}]})",
       "twice"},
      {R"({"multiplexes":[{"frequency":506000000,"delivery_system":"DVB-S","services":[]}]})",
       "delivery_system"},
      {R"({"multiplexes":[{"frequency":506000000,"plp":1,"services":[]}]})", "plp"},
      {R"({"multiplexes":[{"frequency":506000000,"delivery_system":"DVB-T2","plp":256,"services":[]}]})",
       "plp"},
      {R"({"multiplexes":[{"frequency":506000000,"services":[{"service_id":1,"title":"A","scrambled":"yes"}]}]})",
       "scrambled"},
      {R"({"multiplexes":[{"frequency":506000000,"services":[]},{"frequency":506500000,"services":[]}]})",
       "too close"},
      {R"({"programmes":[{"title":"x","duration":0}],"multiplexes":[]})", "duration"},
      {R"({"programmes":[{"title":"x","duration":1,"content":20}],"multiplexes":[]})", "content"},
      {R"({"programmes":[{"title":"x","duration":1,"content":[256]}],"multiplexes":[]})", "content"},
      {R"({"programmes":[{"title":"x","duration":1,"content":["0x14"]}],"multiplexes":[]})", "content"},
      {R"({"stream":{"fps":0},"multiplexes":[]})", "fps"},
      {R"({"cache_dir":"relative","multiplexes":[]})", "cache_dir"},
  };
  for (const Case& c : cases) {
    vdvb::Adapter a;
    std::string err;
    EXPECT_FALSE(vdvb::ParseAdapter(Doc(c.doc), &a, &err)) << c.doc;
    // The error string is printed with the document so a mismatch shows what was actually
    // reported.
    EXPECT_NE(err.find(c.mentions), std::string::npos) << c.doc << " -> " << err;
  }
}

// A capture multiplex names a recorded transport stream; anything else under
// that name is refused with the reason, before any program tries to play it.
TEST(AdapterDefinition, CaptureMultiplexesMustNameATransportStream) {
  const std::string sample = vtest::RaiCapture();
  // The shared capture is optional, so its absence skips the test rather than failing it.
  if (sample.empty()) GTEST_SKIP() << "shared/dvb-samples not found";
  th::TempRoot root;
  std::string ts;
  ASSERT_TRUE(fileio::ReadFile(sample, ts));
  // 188 * 20 + 77 = 3837 bytes: twenty whole packets and a partial one, which the accepted case
  // below shows is tolerated.
  root.write("/cut.ts", ts.substr(0, 188 * 20 + 77));  // stopped mid-packet
  root.write("/text.ts", "#EXTM3U\nnot a transport stream, only text that goes on and on " +
                             std::string(400, 'x'));
  // Starting at byte 5 leaves every sync byte 5 bytes before a 188-byte boundary.
  std::string shifted = ts.substr(5, 188 * 20);        // sync bytes off the grid
  root.write("/shifted.ts", shifted);
  // 100 bytes is less than one 188-byte packet.
  root.write("/tiny.ts", ts.substr(0, 100));
  root.mkdirs("/dir.ts");
  // Each case is spliced into a single multiplex at 498000000 beside its frequency.
  auto doc = [](const std::string& member) {
    return Doc(R"({"multiplexes":[{"frequency":498000000,)" + member + "}]}");
  };
  struct Case {
    std::string member;
    const char* mentions;  // "" : accepted
  } cases[] = {
      {R"("capture": ")" + sample + R"(")", ""},
      {R"("capture": ")" + root.at("/cut.ts") + R"(")", ""},
      {R"("capture": "dvb-samples/it-rai-mux-dvbt-2022.ts")", "absolute"},
      {R"("capture": 42)", "absolute"},
      {R"("capture": ")" + root.at("/missing.ts") + R"(")", "cannot open"},
      {R"("capture": ")" + root.at("/dir.ts") + R"(")", "not a regular file"},
      {R"("capture": ")" + root.at("/text.ts") + R"(")", "not a transport stream"},
      {R"("capture": ")" + root.at("/shifted.ts") + R"(")", "not a transport stream"},
      {R"("capture": ")" + root.at("/tiny.ts") + R"(")", "no whole 188-byte packet"},
      {R"("capture": ")" + sample + R"(", "services": [])", "either"},
  };
  for (const Case& c : cases) {
    vdvb::Adapter a;
    std::string err;
    bool ok = vdvb::ParseAdapter(doc(c.member), &a, &err);
    // An empty mention marks an accepted case, which must produce one multiplex without services
    // that is still findable by frequency.
    if (!*c.mentions) {
      EXPECT_TRUE(ok) << c.member << " -> " << err;
      ASSERT_EQ(a.multiplexes.size(), 1u);
      EXPECT_TRUE(a.multiplexes[0].services.empty());
      EXPECT_NE(a.FindMultiplex(498000000), nullptr);
      continue;
    }
    EXPECT_FALSE(ok) << c.member;
    EXPECT_NE(err.find(c.mentions), std::string::npos) << c.member << " -> " << err;
    // Every refusal must name the capture key as well as the reason.
    EXPECT_NE(err.find("capture"), std::string::npos) << err;
  }
}

// How the adapter puts a text on air.  The bytes expected are the
// standard's: the default table's control codes (0x8A line break, 0x86/0x87
// emphasis) are single bytes, a first byte below 0x20 selects a table, 0x15
// marks UTF-8; a broadcaster's C0 bytes inside a text go out as they are.
TEST(DvbText, ControlCodesGoOutAsTheDefaultTablesSingleBytes) {
  struct Case {
    const char* what;
    std::string utf8;
    size_t max;
    std::string bytes;
  };
  const Case cases[] = {
      {"plain ASCII", "Late News", 100, "Late News"},
      {"line break U+008A", "News\xc2\x8a" "at 8", 100, "News\x8a" "at 8"},
      {"emphasis on and off", "\xc2\x86" "News\xc2\x87", 100, "\x86" "News\x87"},
      {"C0 bytes inside", "A\x07" "B\x1b" "C", 100, "A\x07" "B\x1b" "C"},
      {"C0 first would select a table", std::string("\x07") + "B", 100, "\x15\x07" "B"},
      {"a control code beside a letter past ASCII", "\xd0\x96\xc2\x8a", 100, "\x15\xd0\x96\xc2\x8a"},
      {"right-to-left mark", "\xe2\x80\x8f" "A", 100, "\x15\xe2\x80\x8f" "A"},
      {"single bytes cut at the limit", "ab\xc2\x8a" "cd", 3, "ab\x8a"},
      {"UTF-8 cut before a split character", "a\xd0\x96", 3, "\x15" "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(vdvb::EncodeDvbText(c.utf8, c.max), c.bytes) << c.what;
}

}  // namespace

