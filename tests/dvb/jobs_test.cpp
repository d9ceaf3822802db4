// Scan and guide update on a real capture played by the file frontend:
// names from ffprobe, PIDs and events from dvbinfo, files replaced whole.
#include <gtest/gtest.h>

#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>

#include "dvb_support.h"
#include "platform/common/jsonx.h"
#include "receiver/dvb/file_frontend.h"
#include "receiver/dvb/jobs.h"
#include "tests/support/harness.h"
#include "tests/support/tmpfs.h"

namespace {

#define NEED_SAMPLES() \
  if (dvbt::SamplesDir().empty()) GTEST_SKIP() << "shared/dvb-samples not found"

constexpr long long kRai = 498000000;

// The Italian multiplex "on air" at 498 MHz, played as fast as it is read.
std::unique_ptr<dvb::FileFrontend> RaiOnAir() {
  auto fe = std::make_unique<dvb::FileFrontend>();
  EXPECT_TRUE(fe->Open(dvbt::Sample("it-rai-mux-dvbt-2022.ts"), kRai)) << fe->Error();
  fe->SetRate(0);
  return fe;
}

dvb::TuneParams At(long long hz) {
  dvb::TuneParams p;
  p.frequency = hz;
  p.bandwidth = 8000000;
  p.fec_hp = "FEC_2_3";
  p.modulation = "QAM_64";
  return p;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

TEST(DvbScan, CaptureListsItsServicesByTheirSdtNames) {
  NEED_SAMPLES();
  th::TempRoot root;
  auto fe = RaiOnAir();
  dvb::ScanJob job;
  job.entries = {At(474000000), At(kRai + 166000), At(kRai)};  // no signal, then twice the multiplex
  job.list_path = root.at("/channels.conf");
  std::vector<int> percents;
  job.progress = [&](int pct, const std::string&, int, int) { percents.push_back(pct); };
  std::string last, err;
  int count = 0;
  ASSERT_EQ(dvb::RunScan(*fe, job, &last, &count, &err), dvb::kJobDone) << err;
  EXPECT_EQ(percents, (std::vector<int>{33, 66, 99}));
  std::vector<std::string> lines = Lines(root.read("/channels.conf"));
  ASSERT_EQ(lines.size(), 8u) << "the multiplex once, though two entries reach it";
  EXPECT_EQ(count, 8);

  // ffprobe's service names, dvbinfo's first video and audio PIDs.
  std::map<int, std::string> names;
  std::string probe = dvbt::ReadAll(dvbt::DataFile("it-rai-mux-dvbt-2022.ffprobe"));
  for (const std::string& l : Lines(probe)) {
    int id = std::atoi(l.c_str() + l.find("program_id=") + 11);
    names[id] = l.substr(l.find("service_name=") + 13);
  }
  auto pmts = dvbt::ParseDvbinfoPmts(dvbt::ReadAll(dvbt::DataFile("it-rai-mux-dvbt-2022.dvbinfo")));
  // The numbers of the NIT's logical channel descriptor (0x83), read by hand
  // from the capture's bytes: service_id, visible flag, 10-bit number.
  const std::map<int, int> number = {{3401, 1},  {3402, 2},   {3403, 3},   {3411, 48},
                                     {3410, 100}, {3404, 701}, {3405, 702}, {3406, 703}};
  int previous = 0;
  for (const std::string& l : lines) {
    std::vector<std::string> f;
    std::istringstream in(l);
    std::string x;
    while (std::getline(in, x, ':')) f.push_back(x);
    ASSERT_EQ(f.size(), 14u) << l;
    int sid = std::atoi(f[13].c_str());
    ASSERT_TRUE(number.count(sid)) << l;
    EXPECT_EQ(f[10], "VCHANNEL_" + std::to_string(number.at(sid))) << l;
    EXPECT_GT(number.at(sid), previous) << "the list in channel number order: " << l;
    previous = number.at(sid);
    EXPECT_EQ(f[0], names[sid]);
    EXPECT_EQ(f[1], std::to_string(kRai + 166000)) << "the tuned frequency";
    EXPECT_EQ(f[3], "BANDWIDTH_8_MHZ");
    EXPECT_EQ(f[4], "FEC_2_3");
    EXPECT_EQ(f[6], "QAM_64");
    int video = 0, audio = 0;
    for (auto& s : pmts[sid]) {
      if (!video && (s.first == 0x02 || s.first == 0x24)) video = s.second;
      if (!audio && (s.first == 0x03 || s.first == 0x04)) audio = s.second;
    }
    EXPECT_EQ(std::atoi(f[11].c_str()), video) << l;
    EXPECT_EQ(std::atoi(f[12].c_str()), audio) << l;
  }
}

TEST(DvbScan, PreviousListSurvivesAnEmptyScanAndAStopKeepsWhatWasFound) {
  NEED_SAMPLES();
  th::TempRoot root;
  root.write("/channels.conf", "Old:506000000:4171\n");
  auto fe = RaiOnAir();
  dvb::ScanJob job;
  job.list_path = root.at("/channels.conf");
  std::string last, err;
  int count = 0;
  job.entries = {At(474000000), At(522000000)};
  EXPECT_EQ(dvb::RunScan(*fe, job, &last, &count, &err), dvb::kJobDone);
  EXPECT_EQ(root.read("/channels.conf"), "Old:506000000:4171\n");

  // Stopped right after the first multiplex was received.
  bool stop = false;
  job.entries = {At(kRai), At(474000000)};
  job.options.stop = [&] { return stop; };
  job.progress = [&](int, const std::string&, int, int) { stop = true; };
  EXPECT_EQ(dvb::RunScan(*fe, job, &last, &count, &err), dvb::kJobStopped);
  EXPECT_EQ(Lines(root.read("/channels.conf")).size(), 8u);
}

// A scan that finds channels but cannot store them has failed: the list it
// would replace stays whole (the daemon then keeps its recordings and guide).
TEST(DvbScan, FullDiskFailsTheScanAndKeepsThePreviousList) {
  NEED_SAMPLES();
  th::TempRoot root;
  th::SmallDisk disk(root.at("/disk"), 64);
  if (!disk.available()) GTEST_SKIP() << disk.reason();
  const std::string old = "Old One:506000000:4171\nOld Two:522000000:4172\n";
  root.write("/disk/channels.conf", old);
  disk.fill();
  auto fe = RaiOnAir();
  dvb::ScanJob job;
  job.list_path = root.at("/disk/channels.conf");
  job.entries = {At(kRai)};
  std::string last, err;
  int count = 0;
  EXPECT_EQ(dvb::RunScan(*fe, job, &last, &count, &err), dvb::kJobFailed);
  EXPECT_NE(err.find("cannot write"), std::string::npos) << err;
  EXPECT_EQ(root.read("/disk/channels.conf"), old);
}

TEST(DvbGuide, CaptureEventsWrittenPerListedChannel) {
  NEED_SAMPLES();
  th::TempRoot root;
  auto fe = RaiOnAir();
  std::string list;
  for (int sid : {3401, 3402, 3404, 3410})
    list += "x:" + std::to_string(kRai) + ":INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_AUTO:QAM_64:"
            "TRANSMISSION_MODE_8K:GUARD_INTERVAL_1_4:HIERARCHY_NONE:0:0:" + std::to_string(sid) + "\n";
  list += "elsewhere:474000000:1\n";
  root.mkdirs("/EPG");
  root.write("/EPG/epg.1@474000000", "previous");
  dvb::GuideJob job;
  job.channel_list = list;
  job.guide_dir = root.at("/EPG");
  std::vector<dvbt::DvbinfoEvent> want =
      dvbt::ParseDvbinfoEvents(dvbt::ReadAll(dvbt::DataFile("it-rai-mux-dvbt-2022.dvbinfo")));
  // "Now" after the first event of 3404 ended: it must be left out.
  long long first_end = 0;
  for (const auto& w : want)
    if (w.event_id == 60309) first_end = 1642327200 + 3120;
  ASSERT_GT(first_end, 0);
  job.now = static_cast<time_t>(first_end);
  int files = 0;
  std::string err;
  ASSERT_EQ(dvb::RunGuide(*fe, job, &files, &err), dvb::kJobDone) << err;
  EXPECT_EQ(root.read("/EPG/epg.1@474000000"), "previous") << "no lock: the old file stays";
  EXPECT_FALSE(root.exists("/EPG/epg.3410@498000000")) << "a service without events gets no file";

  Json::Value doc;
  ASSERT_TRUE(jsonx::Parse(root.read("/EPG/epg.3404@498000000"), doc));
  EXPECT_EQ(jsonx::StrAt(doc, "unique_id"), "3404@498000000");
  const Json::Value& ev = doc["eventdata"];
  ASSERT_EQ(jsonx::Size(ev), 1u) << "the ended event is dropped";
  EXPECT_EQ(jsonx::IntAt(ev[0], "event_id"), 60311);
  EXPECT_EQ(jsonx::Int64At(ev[0], "start_time"), 1642330500);  // dvbinfo's fields, by the standard
  EXPECT_EQ(jsonx::IntAt(ev[0], "duration"), 1200);
  EXPECT_EQ(jsonx::StrAt(ev[0], "event_name"), "segue LA FINESTRA SU SAN PIETRO - ANGELUS");
  EXPECT_EQ(jsonx::StrAt(ev[0], "text_name"), "Angelus del S. Padre");
  EXPECT_TRUE(ev[0]["finalprogram"].isBool());

  ASSERT_TRUE(jsonx::Parse(root.read("/EPG/epg.3402@498000000"), doc));
  ASSERT_EQ(jsonx::Size(doc["eventdata"]), 2u);
  EXPECT_LT(jsonx::Int64At(doc["eventdata"][0], "start_time"), jsonx::Int64At(doc["eventdata"][1], "start_time"));
  EXPECT_EQ(files, 3);
}

// The grabber runs as root and takes the guide language the web side saves:
// only a plain file under the name counts; a link lending it a file of
// root's only, a FIFO (which would hold it) or a directory is no setting.
TEST(DvbGuide, LanguageSettingOnlyFromAPlainFile) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  const std::string conf = "/var/packages/Vidara/etc/guide.conf";
  const std::string name = root.at(conf);
  const std::string text = R"({"language":"ger"})";
  root.mkdirs("/var/packages/Vidara/etc");
  EXPECT_EQ(dvb::LoadGuideLanguage(), "");
  root.write(conf, text);
  EXPECT_EQ(dvb::LoadGuideLanguage(), "deu");  // ISO 639-2/B "ger" is terminology code "deu"
  ASSERT_EQ(unlink(name.c_str()), 0);
  root.write("/root-only/guide.conf", text, 0600);
  const struct {
    const char* what;
    std::function<int()> plant;
  } cases[] = {
      {"a link to a file of root's only",
       [&] { return symlink(root.at("/root-only/guide.conf").c_str(), name.c_str()); }},
      {"a FIFO", [&] { return mkfifo(name.c_str(), 0666); }},
      {"a directory", [&] { return mkdir(name.c_str(), 0755); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.plant(), 0);
    EXPECT_EQ(dvb::LoadGuideLanguage(), "");
    ASSERT_EQ(remove(name.c_str()), 0);
  }
}

TEST(DvbGuide, EventTextJoinsShortAndExtended) {
  dvb::Event e;
  e.short_text = "News.";
  EXPECT_EQ(dvb::EventText(e), "News.");
  e.extended = "With Anna.";
  EXPECT_EQ(dvb::EventText(e), "News.\nWith Anna.");
  e.extended = "News. With Anna.";
  EXPECT_EQ(dvb::EventText(e), "News. With Anna.");
  e.short_text.clear();
  EXPECT_EQ(dvb::EventText(e), "News. With Anna.");
}

TEST(DvbFileFrontend, NotATransportStreamAndLoopingPasses) {
  NEED_SAMPLES();
  th::TempRoot root;
  root.write("/text.ts", std::string(4000, 'x'));
  dvb::FileFrontend fe;
  EXPECT_FALSE(fe.Open(root.at("/text.ts")));
  EXPECT_NE(fe.Error().find("not a transport stream"), std::string::npos);
  EXPECT_FALSE(fe.Open(root.at("/missing.ts")));

  // Garbage before and inside a capture of 8 packets: the packets come
  // out whole, in order, and the loop starts over.
  std::string nit = dvbt::ReadAll(dvbt::Sample("fr-tnt-nit-lcn-snippet-2018.ts"));
  ASSERT_EQ(nit.size(), 8u * 188);
  root.write("/noisy.ts", "junk" + nit.substr(0, 4 * 188) + "\x47zz" + nit.substr(4 * 188) + "tail");
  ASSERT_TRUE(fe.Open(root.at("/noisy.ts"))) << fe.Error();
  fe.SetRate(0);
  dvb::TuneParams p;
  p.frequency = 1;
  ASSERT_EQ(fe.Tune(p, std::chrono::milliseconds(10)), dvb::TuneResult::kLocked);
  uint8_t buf[188 * 10];
  ASSERT_EQ(fe.ReadPackets(buf, 10, std::chrono::milliseconds(10)), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8 * 188), nit);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 8 * 188, 2 * 188), nit.substr(0, 2 * 188));
  EXPECT_EQ(fe.Passes(), 1);
}

}  // namespace

namespace {

// The 27 MHz PCR of a packet, -1 without one (ISO/IEC 13818-1 2.4.3.4).
long long PcrOf(const uint8_t* p) {
  if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) return -1;
  long long base = (static_cast<long long>(p[6]) << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7);
  return base * 300 + (((p[10] & 1) << 8) | p[11]);
}

void SetPcr(uint8_t* p, long long pcr) {
  long long base = (pcr / 300) & ((1LL << 33) - 1), ext = pcr % 300;
  p[6] = static_cast<uint8_t>(base >> 25);
  p[7] = static_cast<uint8_t>(base >> 17);
  p[8] = static_cast<uint8_t>(base >> 9);
  p[9] = static_cast<uint8_t>(base >> 1);
  p[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7e | (ext >> 8));
  p[11] = static_cast<uint8_t>(ext);
}

}  // namespace

// A capture received in poor reception: transport errors on some packets
// (PCR-carrying ones among them, their PCR fields garbage) and a PCR
// discontinuity half-way (a new time base, as after a splice).  It plays
// at the rate of the clean capture, and a scan at that pace finds all it
// holds.
TEST(DvbScan, DamagedCapturePlaysAtItsOwnRate) {
  NEED_SAMPLES();
  std::string clean = dvbt::ReadAll(dvbt::Sample("it-rai-mux-dvbt-2022.ts"));
  std::string bad = clean;
  uint8_t* d = reinterpret_cast<uint8_t*>(&bad[0]);
  const size_t packets = bad.size() / 188;
  size_t pcr_packets = 0, flagged = 0;
  bool split = false;
  for (size_t i = 0; i < packets; ++i) {
    uint8_t* p = d + i * 188;
    long long pcr = PcrOf(p);
    if (pcr < 0) {
      if (i % 101 == 50) p[1] |= 0x80, ++flagged;  // a table or payload packet hit
      continue;
    }
    ++pcr_packets;
    if (i > packets / 2) {
      // A new time base from here on, announced by the discontinuity flag.
      if (!split) p[5] |= 0x80, split = true;
      SetPcr(p, pcr + 3600LL * 27000000);
    }
    if (pcr_packets % 7 == 3) {
      p[1] |= 0x80;  // transport error: the PCR field holds noise
      SetPcr(p, (pcr_packets % 2 ? pcr + 200LL * 27000000 : 5));
      ++flagged;
    }
  }
  ASSERT_GT(pcr_packets, 20u);
  ASSERT_TRUE(split);
  const uint8_t* c = reinterpret_cast<const uint8_t*>(clean.data());
  double clean_rate = dvb::CaptureRate(c, clean.size());
  double bad_rate = dvb::CaptureRate(d, bad.size());
  // DVB-T carries 4.98 to 31.67 Mbit/s (EN 300 744, annex A).
  EXPECT_GT(clean_rate, 4.98e6 / 8 * 0.95);
  EXPECT_LT(clean_rate, 31.67e6 / 8 * 1.05);
  EXPECT_NEAR(bad_rate, clean_rate, clean_rate * 0.02);

  th::TempRoot root;
  root.write("/bad.ts", bad);
  dvb::FileFrontend fe;
  ASSERT_TRUE(fe.Open(root.at("/bad.ts"), kRai)) << fe.Error();
  EXPECT_NEAR(fe.Rate(), clean_rate, clean_rate * 0.02);
  dvb::ScanJob job;
  job.entries = {At(kRai)};
  job.list_path = root.at("/channels.conf");
  // Two passes at the capture's pace; the deadline only guards a hang.
  job.options.tables_deadline = std::chrono::milliseconds(60000);
  std::string last, err;
  int count = 0;
  ASSERT_EQ(dvb::RunScan(fe, job, &last, &count, &err), dvb::kJobDone) << err;
  EXPECT_EQ(count, 8) << "ffprobe's eight services";
}
