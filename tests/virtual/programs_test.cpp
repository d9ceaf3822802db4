// The built tune, cvlc, scan and orvodvbepg, run as the daemon runs them
// (argument vectors, standard streams on /dev/null, stopped with SIGINT) in
// temporary roots with a virtual adapter, against Debian's VLC and ffmpeg.
//
// Service ids double as TCP ports on 127.0.0.126, so every case uses ids of
// its own: cases run in parallel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/channel_line.h"
#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/signal_status.h"
#include "receiver/virtual/tuning.h"
#include "tests/support/harness.h"
#include "tests/virtual/samples.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const char kEtc[] = "/var/packages/Vidara/etc";

// A running program of ours, killed (with its helpers' parent-death signal
// taking them along) if a case leaves it behind.
using Proc = th::Background;

std::string Sh(const std::string& cmd) {
  return th::Run({"/bin/sh", "-c", cmd}, {}, milliseconds(30000)).out;
}

bool Connects(const char* addr, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The first `bytes` bytes of the body of an endless HTTP stream, read within
// `timeout` ("" when they did not come).
std::string FirstBytes(const char* addr, int port, size_t bytes, milliseconds timeout = milliseconds(8000)) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &a.sin_addr);
  struct timeval tv = {0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = std::string("GET / HTTP/1.0\r\nHost: ") + addr + "\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      auto until = Clock::now() + timeout;
      char buf[4096];
      size_t body = std::string::npos;
      while (Clock::now() < until) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        if (body == std::string::npos) {
          size_t h = got.find("\r\n\r\n");
          if (h != std::string::npos) body = h + 4;
        }
        if (body != std::string::npos && got.size() >= body + bytes) {
          close(fd);
          return got.substr(body, bytes);
        }
      }
    }
  }
  close(fd);
  return "";
}

// Children of `parent` by command name, from /proc/<pid>/stat (the name sits
// in parentheses and may itself hold blanks and parentheses).
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& comm) {
  std::vector<pid_t> out;
  std::istringstream dirs(Sh("ls /proc"));
  std::string entry;
  while (dirs >> entry) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    fileio::ReadFile("/proc/" + entry + "/stat", stat);
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == comm)
      out.push_back(static_cast<pid_t>(std::atol(entry.c_str())));
  }
  return out;
}

uid_t OwnerOf(pid_t pid) {
  struct stat st;
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

class Programs : public ::testing::Test {
 protected:
  th::TempRoot root_;

  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) const {
    extra["ORVODTV_ROOT"] = root_.path();
    if (!extra.count("TZ")) extra["TZ"] = "UTC";
    return extra;
  }
  std::string Bin(const std::string& name) const { return th::BinDir() + "/" + name; }
  std::string Err(const std::string& name) const { return root_.path() + "/" + name + ".err"; }
  std::string Etc(const std::string& name) const { return root_.at(std::string(kEtc) + "/" + name); }

  // A virtual adapter with three services from `sid` on: two on 506 MHz
  // (H.264 and MPEG-2; its tuner measures 24 dB C/N) and one on 522 MHz
  // (no C/N measured).  Short, small streams.  `numbers`: the services'
  // channel numbers, when the definition gives them.
  void InstallAdapter(int sid, int scan_ms = 20, std::vector<int> numbers = {}) {
    std::string s = std::to_string(sid), s1 = std::to_string(sid + 1), s2 = std::to_string(sid + 2);
    numbers.resize(3);
    auto num = [&](int i) {
      return numbers[i] ? ", \"number\": " + std::to_string(numbers[i]) : std::string();
    };
    root_.write("/etc/orvo/virtual_dvb_t.json",
                std::string(R"({"cache_dir": ")") + VIRTUAL_STREAM_CACHE + R"(",
        "scan_ms_per_frequency": )" + std::to_string(scan_ms) + R"(,
        "stream": {"seconds": 3, "width": 320, "height": 180},
        "programmes": [{"title": "Show on {channel}", "description": "About {date}", "duration": 3600}],
        "multiplexes": [
          {"frequency": 506000000, "cn_db": 24.0, "services": [
            {"service_id": )" + s + R"(, "title": "V One )" + s + R"(")" + num(0) + R"(},
            {"service_id": )" + s1 + R"(, "title": "V Two )" + s1 + R"(", "video": "mpeg2")" + num(1) + R"(}]},
          {"frequency": 522000000, "services": [
            {"service_id": )" + s2 + R"(, "title": "V Three )" + s2 + R"(")" + num(2) + R"(}]}]})");
    root_.write("/dev/dvb/adapter0/frontend0", "");
  }

  // The channel list a scan of the adapter would write.
  void WriteChannels(int sid) {
    vdvb::TuningEntry a, b;
    a.frequency = 506000000;
    b.frequency = 522000000;
    std::string s = std::to_string(sid);
    root_.write(std::string(kEtc) + "/channels.conf",
                vdvb::FormatChannelLine("V One " + s, a, 256, 257, sid) + "\n" +
                    vdvb::FormatChannelLine("V Two " + std::to_string(sid + 1), a, 256, 257, sid + 1) +
                    "\n" +
                    vdvb::FormatChannelLine("V Three " + std::to_string(sid + 2), b, 256, 257, sid + 2) +
                    "\n" + "Elsewhere:700000000:" + std::to_string(sid + 9) + "\n" +
                    "Not Here:506000000:" + std::to_string(sid + 8) + "\n");
  }

  // That the tuner serves `sid`: the socket listing shows tune listening
  // on its address and port.
  static bool TunerConfirmed(int sid) {
    std::string out = Sh("netstat -anp|grep 127.0.0.126:" + std::to_string(sid) + "|grep LISTEN|grep tune| wc -l");
    return std::atoi(out.c_str()) > 0;
  }

  std::unique_ptr<Proc> StartTune(int sid, const std::string& title, const std::string& id = "") {
    std::vector<std::string> argv{Bin("tune"), title};
    if (!id.empty()) argv.push_back(id);
    auto p = std::make_unique<Proc>(argv, Env(), Err("tune"));
    // The first tune of a service generates its cached stream (seconds of
    // ffmpeg on a busy machine).
    EXPECT_TRUE(th::WaitFor([&] { return TunerConfirmed(sid); }, milliseconds(60000)))
        << root_.read("/tune.err");
    return p;
  }

  // The streams ffprobe finds at `url`, by codec.
  static std::multiset<std::string> StreamsOf(const std::string& url) {
    std::istringstream in(Sh("ffprobe -v quiet -show_entries stream=index,codec_name -of csv=p=0 " + url));
    std::map<int, std::string> by_index;
    for (std::string l; std::getline(in, l);) {
      size_t comma = l.find(',');
      if (comma == std::string::npos || l.empty() || !isdigit(static_cast<unsigned char>(l[0]))) continue;
      std::string codec = l.substr(comma + 1);
      codec = codec.substr(0, codec.find(','));
      by_index[std::atoi(l.c_str())] = codec;
    }
    std::multiset<std::string> out;
    for (const auto& kv : by_index) out.insert(kv.second);
    return out;
  }

  Json::Value Progress() const {
    Json::Value v;
    jsonx::Parse(root_.read("/tmp/orvodtvscan.progress"), v);
    return v;
  }
};

// ---------------------------------------------------------------- scan

TEST_F(Programs, ScanListsTheMultiplexesOfTheTuningFileAndReportsProgress) {
  // Channel numbers against frequency order: the list follows the numbers.
  InstallAdapter(23100, 150, {3, 2, 1});
  root_.write("/tuning", R"([nothing here]
	DELIVERY_SYSTEM = DVBT
	FREQUENCY = 474000000
[mux one, with a table offset]
	DELIVERY_SYSTEM = DVBT
	FREQUENCY = 506166000
	BANDWIDTH_HZ = 8000000
	MODULATION = QAM/64
[a T2 multiplex is not for this tuner]
	DELIVERY_SYSTEM = DVBT2
	FREQUENCY = 514000000
[mux two]
	DELIVERY_SYSTEM = DVBT
	FREQUENCY = 522000000
[empty again]
	DELIVERY_SYSTEM = DVBT
	FREQUENCY = 530000000
)");
  root_.write(std::string(kEtc) + "/channels.conf", "Old:1:2\n");
  Proc scan({Bin("scan"), "-D", "UTF-8", "-F", Etc("channels.conf"), root_.at("/tuning")}, Env(),
            Err("scan"));
  std::vector<int> seen;
  int status = -1;
  while ((status = scan.wait(milliseconds(0))) < 0) {
    Json::Value p = Progress();
    if (jsonx::IsInt(jsonx::Get(p, "progress"))) seen.push_back(jsonx::IntAt(p, "progress"));
    std::this_thread::sleep_for(milliseconds(30));
    ASSERT_LT(seen.size(), 2000u) << "scan does not end";
  }
  ASSERT_EQ(status, 0) << root_.read("/scan.err");
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]) << "progress went back";
  bool between = false;
  for (int v : seen) between = between || (v > 0 && v < 100);
  EXPECT_TRUE(between) << "no progress seen while scanning";

  Json::Value p = Progress();
  EXPECT_EQ(jsonx::IntAt(p, "progress"), 100);
  EXPECT_EQ(jsonx::IntAt(p, "scaned_count"), 3);
  EXPECT_EQ(jsonx::StrAt(p, "service_name"), "V Three 23102");
  EXPECT_EQ(root_.read(std::string(kEtc) + "/channels.conf"),
            "V Three 23102:522000000:INVERSION_AUTO:BANDWIDTH_AUTO:FEC_AUTO:FEC_AUTO:QAM_AUTO:"
            "TRANSMISSION_MODE_AUTO:GUARD_INTERVAL_AUTO:HIERARCHY_AUTO:VCHANNEL_1:256:257:23102\n"
            "V Two 23101:506166000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_AUTO:FEC_AUTO:QAM_64:"
            "TRANSMISSION_MODE_AUTO:GUARD_INTERVAL_AUTO:HIERARCHY_AUTO:VCHANNEL_2:272:273:23101\n"
            "V One 23100:506166000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_AUTO:FEC_AUTO:QAM_64:"
            "TRANSMISSION_MODE_AUTO:GUARD_INTERVAL_AUTO:HIERARCHY_AUTO:VCHANNEL_3:256:257:23100\n");

  // Every frequency of the table with its lock and C/N, in table order: the
  // definition's 24 dB within its half a dB of noise, and no figure where
  // the tuner measures none or found nothing.
  const Json::Value& f = jsonx::Get(p, "frequencies");
  ASSERT_TRUE(f.isArray());
  ASSERT_EQ(f.size(), 5u) << jsonx::Compact(f);
  const long long hz[] = {474000000, 506166000, 514000000, 522000000, 530000000};
  const bool lock[] = {false, true, false, true, false};
  for (Json::ArrayIndex i = 0; i < 5; ++i) {
    EXPECT_EQ(f[i]["frequency"].asInt64(), hz[i]) << i;
    EXPECT_EQ(f[i]["lock"].asBool(), lock[i]) << i;
    if (i != 1) {
      EXPECT_TRUE(f[i]["cn_db"].isNull()) << i;
    }
  }
  ASSERT_TRUE(f[1]["cn_db"].isDouble());
  EXPECT_NEAR(f[1]["cn_db"].asDouble(), 24.0, 0.5);
  EXPECT_TRUE(f[1]["strength_dbm"].isNull()) << "the virtual tuner measures no strength";
}

TEST_F(Programs, ScanFailuresShowInTheProgressAndLeaveTheListAlone) {
  struct Case {
    const char* what;
    bool frontend, definition, tuning;
    int progress;
  } cases[] = {
      {"adapter unplugged", false, true, true, -1},
      {"no adapter definition", true, false, true, -2},
      {"tuning file missing", true, true, false, -2},
  };
  for (const Case& c : cases) {
    th::TempRoot root;
    if (c.frontend) root.write("/dev/dvb/adapter0/frontend0", "");
    if (c.definition)
      root.write("/etc/orvo/virtual_dvb_t.json",
                 R"({"multiplexes":[{"frequency":506000000,"services":[]}]})");
    if (c.tuning) root.write("/tuning", "[a]\n\tFREQUENCY = 506000000\n");
    root.write(std::string(kEtc) + "/channels.conf", "Kept:506000000:1\n");
    std::string list = root.at(std::string(kEtc) + "/channels.conf");
    th::RunResult r = th::Run({Bin("scan"), "-D", "UTF-8", "-F", list, root.at("/tuning")},
                              {{"ORVODTV_ROOT", root.path()}}, milliseconds(10000));
    EXPECT_EQ(r.status, 1) << c.what;
    Json::Value p;
    ASSERT_TRUE(jsonx::Parse(root.read("/tmp/orvodtvscan.progress"), p)) << c.what;
    EXPECT_EQ(jsonx::IntAt(p, "progress"), c.progress) << c.what;
    EXPECT_EQ(root.read(std::string(kEtc) + "/channels.conf"), "Kept:506000000:1\n") << c.what;
  }
}

TEST_F(Programs, ScanEndsAtOnceOnSigintKeepingWhatItFound) {
  InstallAdapter(23150, 400);
  std::string tuning;
  for (int f : {506000000, 538000000, 546000000, 554000000, 562000000, 578000000})
    tuning += "[f]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = " + std::to_string(f) + "\n";
  root_.write("/tuning", tuning);
  Proc scan({Bin("scan"), "-D", "UTF-8", "-F", Etc("channels.conf"), root_.at("/tuning")}, Env(),
            Err("scan"));
  // A cold stream cache makes the first frequencies slow on a busy machine.
  ASSERT_TRUE(th::WaitFor([&] { return jsonx::IntAt(Progress(), "scaned_count") == 2; },
                          milliseconds(60000)));
  // Stopped, not finished: five frequencies were still to come.
  scan.signal(SIGINT);
  EXPECT_EQ(scan.wait(milliseconds(5000)), 2);
  EXPECT_LT(jsonx::IntAt(Progress(), "progress"), 100);
  std::string list = root_.read(std::string(kEtc) + "/channels.conf");
  EXPECT_NE(list.find(":23150\n"), std::string::npos) << list;
  EXPECT_NE(list.find(":23151\n"), std::string::npos) << list;
}

// ---------------------------------------------------------------- tune

TEST_F(Programs, TuneServesTheChannelItselfUntilSigint) {
  InstallAdapter(23200);
  WriteChannels(23200);
  root_.mkdirs("/var/run");  // root's, as on the unit
  std::unique_ptr<Proc> tune = StartTune(23201, "V Two 23201");

  // tune serves without VLC, as the player user once its socket is bound.
  EXPECT_TRUE(ChildrenNamed(tune->pid(), "vlc").empty());
  EXPECT_EQ(OwnerOf(tune->pid()), 65534u);
  std::string ts = FirstBytes("127.0.0.126", 23201, 188 * 4);
  ASSERT_EQ(ts.size(), 188u * 4) << root_.read("/tune.err");
  for (size_t i = 0; i < ts.size(); i += 188) EXPECT_EQ(ts[i], 0x47) << "no TS sync at " << i;

  // The daemon's video probe reads the stream's facts from ffmpeg's report.
  std::string probe = Sh("ffmpeg -i  http://127.0.0.126:23201 2>&1");
  EXPECT_NE(probe.find("Video: mpeg2video"), std::string::npos) << probe;
  EXPECT_NE(probe.find(" 320x180"), std::string::npos) << probe;
  // Out of the multiplex (an H.264 and an MPEG-2 service) only this channel.
  EXPECT_EQ(StreamsOf("http://127.0.0.126:23201"), (std::multiset<std::string>{"mpeg2video", "mp2"}));

  // While it streams, as the player user, tune keeps the signal's figures
  // where the daemon reads them: the multiplex's 24 dB C/N within its half
  // a dB of noise, a reading that moves, and nothing the tuner does not
  // measure.
  th::ScopedRoot in_root(root_.path());
  std::set<double> cn;
  Json::Value v;
  EXPECT_TRUE(th::WaitFor(
      [&] {
        if (!signal_status::Read(&v) || jsonx::StrAt(v, "program") != "tune") return false;
        if (jsonx::Get(v, "cn_db").isDouble()) cn.insert(jsonx::Get(v, "cn_db").asDouble());
        return cn.size() >= 2;
      },
      milliseconds(30000)))
      << root_.read("/var/run/orvodtv_signal.json");
  EXPECT_EQ(jsonx::IntAt(v, "pid"), tune->pid());
  EXPECT_EQ(jsonx::Int64At(v, "frequency"), 506000000);
  EXPECT_TRUE(jsonx::BoolAt(v, "lock"));
  for (double c : cn) {
    EXPECT_GE(c, 23.5);
    EXPECT_LE(c, 24.5);
  }
  EXPECT_TRUE(jsonx::Get(v, "strength_dbm").isNull());
  EXPECT_TRUE(jsonx::Get(v, "post_ber").isNull());

  tune->signal(SIGINT);
  EXPECT_EQ(tune->wait(milliseconds(5000)), 0);
  EXPECT_FALSE(Connects("127.0.0.126", 23201));
  EXPECT_FALSE(signal_status::Read(&v)) << "no figures once tune is gone: " << jsonx::Compact(v);
}

// Every channel of the demo adapter, as the tuner serves it, decoded by
// ffprobe and dvbinfo: one programme in the PAT, its PMT with video and
// audio, nothing of the other services of its multiplex.
TEST_F(Programs, TuneServesEveryDemoChannelAsAStreamOfItsOwn) {
  std::string def;
  ASSERT_TRUE(fileio::ReadFile(std::string(ORVODTV_SOURCE_DIR) + "/receiver/virtual/virtual_dvb_t.json", def));
  Json::Value doc;
  ASSERT_TRUE(jsonx::Parse(def, doc));
  doc["cache_dir"] = VIRTUAL_STREAM_CACHE;
  // The demo's own service ids are the ports the browser story's tuner
  // listens on while it runs beside this case: the same channels, moved
  // to ids of this case's own.
  constexpr int kOwnIds = 50000;
  for (Json::Value& mux : doc["multiplexes"]) {
    if (!mux.isObject() || !mux.isMember("services")) continue;
    for (Json::Value& service : mux["services"])
      if (service.isObject() && jsonx::IsInt(jsonx::Get(service, "service_id")))
        service["service_id"] = jsonx::IntAt(service, "service_id") + kOwnIds;
  }
  root_.write("/etc/orvo/virtual_dvb_t.json", Json::FastWriter().write(doc));
  root_.write("/dev/dvb/adapter0/frontend0", "");
  std::string list;
  struct Listed {
    int first;
    std::string second, id;
  };
  std::vector<Listed> channels;
  const Json::Value& muxes = jsonx::Get(doc, "multiplexes");
  for (Json::ArrayIndex i = 0; i < jsonx::Size(muxes); ++i) {
    // Each multiplex as broadcast: DVB-T, or DVB-T2 with its PLP.
    chanlist::ChannelLine e;
    e.frequency = jsonx::IntAt(jsonx::At(muxes, i), "frequency");
    e.t2 = jsonx::StrAt(jsonx::At(muxes, i), "delivery_system") == "DVB-T2";
    e.stream_id = e.t2 ? jsonx::IntAt(jsonx::At(muxes, i), "plp", 0) : -1;
    const Json::Value& services = jsonx::Get(jsonx::At(muxes, i), "services");
    for (Json::ArrayIndex j = 0; j < jsonx::Size(services); ++j) {
      e.service_id = jsonx::IntAt(jsonx::At(services, j), "service_id");
      e.title = jsonx::StrAt(jsonx::At(services, j), "title");
      list += chanlist::Format(e) + "\n";
      // A name may be on two multiplexes: the id picks the line.
      channels.push_back({e.service_id, e.title, std::to_string(e.service_id) + "@" + std::to_string(e.frequency)});
    }
  }
  ASSERT_GE(channels.size(), 5u);
  root_.write(std::string(kEtc) + "/channels.conf", list);
  for (const auto& ch : channels) {
    SCOPED_TRACE(ch.second);
    std::unique_ptr<Proc> tune = StartTune(ch.first, ch.second, ch.id);
    std::string file = root_.path() + "/" + std::to_string(ch.first) + ".ts";
    Sh("curl -s --max-time 3 http://127.0.0.126:" + std::to_string(ch.first) + " -o " + file);
    // One programme, this service, one video and one audio stream.
    Json::Value probe;
    ASSERT_TRUE(jsonx::Parse(Sh("ffprobe -v quiet -show_entries program=program_id:program_stream=codec_type "
                                "-of json " + file), probe));
    const Json::Value& programs = jsonx::Get(probe, "programs");
    ASSERT_EQ(jsonx::Size(programs), 1u);
    EXPECT_EQ(jsonx::IntAt(jsonx::At(programs, 0), "program_id"), ch.first);
    std::multiset<std::string> types;
    const Json::Value& streams = jsonx::Get(jsonx::At(programs, 0), "streams");
    for (Json::ArrayIndex k = 0; k < jsonx::Size(streams); ++k)
      types.insert(jsonx::StrAt(jsonx::At(streams, k), "codec_type"));
    EXPECT_EQ(types, (std::multiset<std::string>{"audio", "video"}));
    std::string decoded = Sh("dvbinfo -f " + file + " 2>/dev/null");
    size_t pat = decoded.find("PAT: Program Association Table");
    ASSERT_NE(pat, std::string::npos) << decoded;
    std::string pat_text = decoded.substr(pat, decoded.find("\n\n", pat) - pat);
    size_t listed = 0;
    for (size_t at = 0; (at = pat_text.find(" @ pid: ", at)) != std::string::npos; ++at) ++listed;
    EXPECT_EQ(listed, 1u) << pat_text;
    EXPECT_NE(pat_text.find(" " + std::to_string(ch.first) + " @ pid: "), std::string::npos) << pat_text;
    EXPECT_NE(decoded.find("Program number : " + std::to_string(ch.first)), std::string::npos) << decoded;
    // Only the PIDs dvbinfo reads in that PAT and PMT travel, each with its
    // continuity counter counting on by one (the standard's rule) through
    // the whole viewing, the virtual broadcast's loops included.
    std::set<int> allowed = {0};
    for (const std::string& key : {std::string(" @ pid: 0x"), std::string(" @ pid 0x"), std::string("PCR_PID        : 0x")})
      for (size_t at = 0; (at = decoded.find(key, at)) != std::string::npos; at += key.size())
        allowed.insert(static_cast<int>(std::strtol(decoded.c_str() + at + key.size(), nullptr, 16)));
    std::string ts;
    ASSERT_TRUE(fileio::ReadFile(file, ts));
    ASSERT_GE(ts.size(), 188u * 100);
    std::map<int, int> last_cc;
    std::set<int> unexpected, broken;
    for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
      const auto* p = reinterpret_cast<const unsigned char*>(ts.data() + i);
      const int pid = ((p[1] & 0x1f) << 8) | p[2];
      if (!allowed.count(pid)) unexpected.insert(pid);
      if (!(p[3] & 0x10)) continue;
      auto it = last_cc.find(pid);
      if (it != last_cc.end() && (p[3] & 0xf) != ((it->second + 1) & 0xf)) broken.insert(pid);
      last_cc[pid] = p[3] & 0xf;
    }
    EXPECT_TRUE(unexpected.empty()) << "first unexpected PID " << (unexpected.empty() ? -1 : *unexpected.begin());
    EXPECT_TRUE(broken.empty()) << "first PID with a broken counter " << (broken.empty() ? -1 : *broken.begin());
    tune->signal(SIGINT);
    EXPECT_EQ(tune->wait(milliseconds(5000)), 0) << root_.read("/tune.err");
  }
}

TEST_F(Programs, TuneLoopsTheStreamWithoutDroppingItsViewer) {
  InstallAdapter(23250);
  WriteChannels(23250);
  std::unique_ptr<Proc> tune = StartTune(23250, "V One 23250");
  // Seven seconds span two restarts of the three-second loop.
  th::RunResult r = th::Run({"/bin/sh", "-c",
                             "curl -s --max-time 7 http://127.0.0.126:23250 -o " + root_.path() +
                                 "/viewer.ts; ffprobe -v error -show_entries format=duration -of "
                                 "default=nw=1:nk=1 " + root_.path() + "/viewer.ts"},
                            {}, milliseconds(20000));
  EXPECT_GT(std::atof(r.out.c_str()), 5.0) << r.out << root_.read("/tune.err");
  tune->signal(SIGINT);
  EXPECT_EQ(tune->wait(milliseconds(5000)), 0);
}

// A capture multiplex: the recorded Italian multiplex, one of its TV
// services picked by the service id its PAT gives (ffprobe's reading).
TEST_F(Programs, TuneServesOneServiceOutOfACaptureMultiplex) {
  const std::string sample = vtest::RaiCapture();
  if (sample.empty()) GTEST_SKIP() << "shared/dvb-samples not found";
  std::string programs = Sh("ffprobe -v quiet -show_entries program=program_id:program_tags=service_name "
                            "-of csv=p=0 " + sample);
  ASSERT_NE(programs.find("3402,Rai 2"), std::string::npos) << programs;
  root_.write("/etc/orvo/virtual_dvb_t.json",
              R"({"multiplexes": [{"frequency": 498000000, "capture": ")" + sample + R"("}]})");
  root_.write("/dev/dvb/adapter0/frontend0", "");
  vdvb::TuningEntry e;
  e.frequency = 498000000;
  root_.write(std::string(kEtc) + "/channels.conf",
              vdvb::FormatChannelLine("Rai 2", e, 0x201, 0x28b, 3402) + "\n");
  std::unique_ptr<Proc> tune = StartTune(3402, "Rai 2");
  // Rai 2 carries MPEG-2 video and three MPEG audio tracks (ffprobe names
  // layer II and III apart by the frames it happens to see); the two other
  // TV services' videos stay out.
  // A capture is paced at its own rate: on a busy machine the first probe
  // may see nothing yet.
  std::multiset<std::string> streams;
  th::WaitFor(
      [&] {
        streams = StreamsOf("http://127.0.0.126:3402");
        return !streams.empty();
      },
      milliseconds(90000));
  EXPECT_EQ(streams.count("mpeg2video"), 1u);
  EXPECT_EQ(streams.count("mp2") + streams.count("mp3"), 3u);
  // One programme in what it serves: Rai 2's.
  EXPECT_EQ(Sh("ffprobe -v quiet -show_entries program=program_id -of csv=p=0 http://127.0.0.126:3402 | "
               "grep -v '^$'"),
            "3402,\n");
  tune->signal(SIGINT);
  EXPECT_EQ(tune->wait(milliseconds(5000)), 0) << root_.read("/tune.err");
}

TEST_F(Programs, TuneEndsAtOnceWhenItCannotServe) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool frontend;
    int status;
  } cases[] = {
      {"title not in the channel list", {"No Such Channel"}, true, 1},
      {"title differs in case", {"v one 23270"}, true, 1},
      {"channel not broadcast by the adapter", {"Elsewhere"}, true, 1},
      {"service not in its multiplex's PAT", {"Not Here"}, true, 1},
      {"adapter unplugged", {"V One 23270"}, false, 1},
      {"no title", {}, true, 2},
  };
  InstallAdapter(23270);
  WriteChannels(23270);
  for (const Case& c : cases) {
    if (c.frontend)
      root_.write("/dev/dvb/adapter0/frontend0", "");
    else
      unlink(root_.at("/dev/dvb/adapter0/frontend0").c_str());
    std::vector<std::string> argv = {Bin("tune")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // It ends by itself.  The ceiling is generous: a stream cache still cold
    // costs its first generation here, which a busy machine stretches far
    // past the daemon's own deadline for a tuner to serve.
    th::RunResult r = th::Run(argv, Env(), milliseconds(60000));
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_FALSE(Connects("127.0.0.126", 23270)) << c.what;
  }
}

// ---------------------------------------------------------------- cvlc

TEST_F(Programs, CvlcRecordsForItsSecondsAsTheUserItIsGiven) {
  InstallAdapter(23300);
  WriteChannels(23300);
  std::unique_ptr<Proc> tune = StartTune(23300, "V One 23300");
  // The daemon creates the recording file as the recording's user first.
  root_.mkdirs("/share/tv");
  std::string file = root_.at("/share/tv/2012-03-05_2015_V One_News_ Late.ts");
  root_.write("/share/tv/2012-03-05_2015_V One_News_ Late.ts", "", 0755);
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);

  auto t0 = Clock::now();
  Proc rec({Bin("cvlc"), "23300", "-v", "#std{access=file,mux=ts,dst=\"" + file + "\"}", "-t", "5",
            "-u", "65534:65534"},
           Env(), Err("cvlc"));
  EXPECT_EQ(rec.wait(milliseconds(15000)), 0) << root_.read("/cvlc.err");
  auto took = Clock::now() - t0;
  // At least its seconds; a player that ignored -t would not have ended
  // within the wait above (no upper bound: a busy machine delays its end).
  EXPECT_GT(took, milliseconds(4900));

  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  th::RunResult probe = th::Run({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                 "format=duration:stream=codec_name", "-of", "default=nw=1", file});
  EXPECT_NE(probe.out.find("codec_name=h264"), std::string::npos) << probe.out;
  size_t d = probe.out.find("duration=");
  ASSERT_NE(d, std::string::npos) << probe.out;
  double seconds = std::atof(probe.out.c_str() + d + 9);
  // The tuner's output hands a new reader what it holds buffered, so the
  // file may begin up to a couple of seconds before the player started.
  EXPECT_GT(seconds, 3.5) << probe.out;
  EXPECT_LT(seconds, 7.5) << probe.out;
  tune->signal(SIGINT);
  EXPECT_EQ(tune->wait(milliseconds(5000)), 0);
}

// Exit statuses the daemon turns into the recording's status.
TEST_F(Programs, CvlcExitStatusSaysHowTheRecordingEnded) {
  InstallAdapter(23400);
  WriteChannels(23400);
  std::unique_ptr<Proc> tune = StartTune(23400, "V One 23400");
  root_.mkdirs("/share");
  std::string share = root_.at("/share");
  ASSERT_EQ(chown(share.c_str(), 65534, 65534), 0);
  auto chain = [&](const std::string& name) {
    return "#std{access=file,mux=ts,dst=\"" + share + "/" + name + "\"}";
  };

  {  // stopped by the user
    Proc rec({Bin("cvlc"), "23400", "-v", chain("stopped.ts"), "-t", "60"}, Env(), Err("cvlc"));
    std::this_thread::sleep_for(milliseconds(1500));
    rec.signal(SIGINT);
    EXPECT_EQ(rec.wait(milliseconds(5000)), 2);
    struct stat st;
    EXPECT_EQ(stat((share + "/stopped.ts").c_str(), &st), 0);
  }
  {  // the tuner's end reaches the player as SIGTERM
    Proc rec({Bin("cvlc"), "23400", "-v", chain("term.ts"), "-t", "60"}, Env(), Err("cvlc"));
    std::this_thread::sleep_for(milliseconds(1000));
    rec.signal(SIGTERM);
    EXPECT_EQ(rec.wait(milliseconds(5000)), 2);
  }
  {  // a folder the recording's user may not write into
    root_.mkdirs("/locked");
    Proc rec({Bin("cvlc"), "23400", "-v",
              "#std{access=file,mux=ts,dst=\"" + root_.at("/locked/x.ts") + "\"}", "-t", "20"},
             Env(), Err("cvlc"));
    EXPECT_EQ(rec.wait(milliseconds(10000)), 3);
  }
  {  // a file of another user: without -u the player stays the player user,
     // whoever owns the file or its folder (a chain can name any path)
    root_.mkdirs("/others");
    root_.write("/others/.profile", "", 0644);
    ASSERT_EQ(chown(root_.at("/others").c_str(), 1, 1), 0);
    ASSERT_EQ(chown(root_.at("/others/.profile").c_str(), 1, 1), 0);
    Proc rec({Bin("cvlc"), "23400", "-v",
              "#std{access=file,mux=ts,dst=\"" + root_.at("/others/.profile") + "\"}", "-t", "20"},
             Env(), Err("cvlc"));
    EXPECT_EQ(rec.wait(milliseconds(10000)), 3);
    EXPECT_EQ(root_.read("/others/.profile"), "");
  }
  {  // the tuner goes away during the recording
    Proc rec({Bin("cvlc"), "23400", "-v", chain("broken.ts"), "-t", "60"}, Env(), Err("cvlc"));
    ASSERT_TRUE(th::WaitFor([&] { return root_.read("/share/broken.ts").size() > 0; },
                            milliseconds(10000)));
    tune->signal(SIGINT);
    EXPECT_EQ(tune->wait(milliseconds(5000)), 0);
    EXPECT_EQ(rec.wait(milliseconds(10000)), 4);
  }
  {  // no tuner at all
    th::RunResult r = th::Run({Bin("cvlc"), "23400", "-v", chain("none.ts"), "-t", "20"}, Env(),
                              milliseconds(15000));
    // Ended with its failure, not stopped at the run's deadline.
    EXPECT_EQ(r.status, 1);
  }
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {Bin("cvlc")}, {Bin("cvlc"), "0", "-v", chain("a.ts")}, {Bin("cvlc"), "23400", "-v"},
           {Bin("cvlc"), "23400", "-v", chain("a.ts"), "-t", "soon"},
           {Bin("cvlc"), "23400", "-v", chain("a.ts"), "-u", "0:0"},
           {Bin("cvlc"), "23400", "-v", chain("a.ts"), "-u", "65534"}})
    EXPECT_EQ(th::Run(bad, Env(), milliseconds(5000)).status, 255) << bad.size();
}

TEST_F(Programs, CvlcAppliesThePlainAndTheLiveChains) {
  InstallAdapter(23500);
  WriteChannels(23500);
  std::unique_ptr<Proc> tune = StartTune(23500, "V One 23500");
  int port = th::FreePort();
  Proc plain({Bin("cvlc"), "23500", "-v", "#std{access=http,mux=ts,dst=:" + std::to_string(port) + "}"},
             Env(), Err("plain"));
  ASSERT_TRUE(th::WaitFor([&] { return Connects("127.0.0.1", port); }, milliseconds(10000)));
  std::string probe = Sh("ffprobe -hide_banner http://127.0.0.1:" + std::to_string(port) + " 2>&1");
  EXPECT_NE(probe.find("Video: h264"), std::string::npos) << probe;

  // The live chain of the "sd_medium" profile, into a segment directory of
  // the player user's.
  root_.mkdirs("/live");
  std::string dir = root_.at("/live");
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  std::string live =
      "#transcode{vcodec=h264, venc=x264{profile=baseline,preset=ultrafast,tune=zerolatency, "
      "keyint=30, min-keyint=5,deblock=-1:-2, vb=720}, maxwidth=600, maxheight=320, "
      "deinterlace,fps=15, ab=56}:std{access=livehttp{seglen=5, ratecontrol, "
      "delsegs=true,numsegs=10,index=" + dir + "/livestream.m3u8,index-url=http://nas/live/"
      "livestream-###.ts},mux=ts{use-key-frames}, dst=" + dir + "/livestream-###.ts}";
  Proc hls({Bin("cvlc"), "23500", "-v", live}, Env(), Err("live"));
  ASSERT_TRUE(th::WaitFor([&] { return root_.read("/live/livestream.m3u8").find("#EXTINF") != std::string::npos; },
                          milliseconds(20000)))
      << root_.read("/live.err");
  EXPECT_NE(root_.read("/live/livestream.m3u8").find("http://nas/live/livestream-001.ts"),
            std::string::npos);
  th::RunResult seg = th::Run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v",
                               "-show_entries", "stream=codec_name,width,height", "-of",
                               "default=nw=1", dir + "/livestream-001.ts"});
  EXPECT_NE(seg.out.find("codec_name=h264"), std::string::npos) << seg.out;
  hls.signal(SIGINT);
  plain.signal(SIGINT);
  EXPECT_EQ(hls.wait(milliseconds(5000)), 2);
  EXPECT_EQ(plain.wait(milliseconds(5000)), 2);
  tune->signal(SIGINT);
  EXPECT_EQ(tune->wait(milliseconds(5000)), 0);
}

// The plain stream's login: the password reaches VLC from a file only root
// may read (removed once read), never through a command line or an
// environment, and the login still guards the stream.
TEST_F(Programs, CvlcLoginPasswordStaysOffCommandLines) {
  InstallAdapter(23800);
  WriteChannels(23800);
  std::unique_ptr<Proc> tune = StartTune(23800, "V One 23800");
  const std::string password = "pw-" + std::to_string(getpid()) + "-Zq7";
  root_.write("/var/run/orvodtv_stream.secret", password + "\n", 0600);
  int port = th::FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  Proc plain({Bin("cvlc"), "23800", "-v",
              "#std{access=http{user=viewer},mux=ts,dst=:" + std::to_string(port) + "}", "-a",
              root_.at("/var/run/orvodtv_stream.secret")},
             Env(), Err("plain"));
  ASSERT_TRUE(th::WaitFor([&] { return Connects("127.0.0.1", port); }, milliseconds(10000)))
      << root_.read("/plain.err");
  EXPECT_FALSE(root_.exists("/var/run/orvodtv_stream.secret"));

  // Every process's command line and environment, as any local user sees them.
  std::string exposed;
  std::istringstream pids(Sh("ls /proc"));
  for (std::string pid; pids >> pid;) {
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const char* what : {"cmdline", "environ"}) {
      std::ifstream f("/proc/" + pid + "/" + what, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      if (ss.str().find(password) != std::string::npos) exposed += pid + "/" + what + " ";
    }
  }
  EXPECT_EQ(exposed, "") << "the password is readable there";

  const std::string curl = "curl -s -o /dev/null -w '%{http_code}' --max-time 3 ";
  EXPECT_EQ(Sh(curl + url), "401");
  EXPECT_EQ(Sh(curl + "-u viewer:wrong " + url), "401");
  // With the login the stream flows (the time-out ends the endless body).
  EXPECT_EQ(Sh(curl + "-u viewer:" + password + " " + url), "200");
  plain.signal(SIGINT);
  EXPECT_EQ(plain.wait(milliseconds(5000)), 2);
  tune->signal(SIGINT);
  EXPECT_EQ(tune->wait(milliseconds(5000)), 0);

  // A password file that others may read is refused (and removed).
  root_.write("/var/run/orvodtv_stream.secret", password + "\n", 0644);
  Proc refused({Bin("cvlc"), "23800", "-v", "#std{access=http{user=viewer},mux=ts,dst=:1}", "-a",
                root_.at("/var/run/orvodtv_stream.secret")},
               Env(), Err("refused"));
  EXPECT_EQ(refused.wait(milliseconds(5000)), 255);
  EXPECT_FALSE(root_.exists("/var/run/orvodtv_stream.secret"));
}

// ---------------------------------------------------------------- orvodvbepg

TEST_F(Programs, GuideGrabberWritesSevenDaysPerBroadcastChannel) {
  InstallAdapter(23600);
  WriteChannels(23600);
  // One day ahead on the daemon's clock.
  th::RunResult r = th::Run({Bin("orvodvbepg"), "-d", "none", "-a", "1"},
                            Env({{"ORVODTV_CLOCK_OFFSET", "86400"}}), milliseconds(60000));
  ASSERT_EQ(r.status, 0);  // the ceiling leaves room for a cold stream cache
  const time_t today = time(nullptr) + 86400;
  const time_t midnight = today - today % 86400;  // TZ=UTC
  const std::map<int, std::string> titles = {
      {23600, "V One 23600"}, {23601, "V Two 23601"}, {23602, "V Three 23602"}};
  for (int sid : {23600, 23601, 23602}) {
    int freq = sid == 23602 ? 522000000 : 506000000;
    std::string name = std::to_string(sid) + "@" + std::to_string(freq);
    Json::Value g;
    ASSERT_TRUE(jsonx::Parse(root_.read(std::string(kEtc) + "/EPG/epg." + name), g)) << name;
    EXPECT_EQ(jsonx::StrAt(g, "unique_id"), name);
    const Json::Value& ev = jsonx::Get(g, "eventdata");
    // Programmes that ended before now are left out: the guide starts with
    // the hour on air.
    const time_t hour = today - today % 3600;
    ASSERT_EQ(jsonx::Size(ev), static_cast<unsigned>((midnight + 7 * 86400 - hour) / 3600)) << name;
    EXPECT_EQ(jsonx::Int64At(ev[0], "start_time"), hour);
    EXPECT_EQ(jsonx::Int64At(ev[ev.size() - 1], "start_time") + 3600, midnight + 7 * 86400);
    EXPECT_EQ(jsonx::StrAt(ev[0], "event_name"), "Show on " + titles.at(sid));
  }
  // A channel of the list that the adapter does not broadcast gets no guide.
  EXPECT_FALSE(root_.exists(std::string(kEtc) + "/EPG/epg.23609@700000000"));
  // 506 MHz carries the guide of 522 MHz (EIT other): 522 MHz is not tuned.
  // 506 MHz itself is, for "Not Here", whose guide nobody sends.
  std::string log = root_.read("/var/log/orvodvbepg.log");
  EXPECT_NE(log.find("522000000 Hz DVB-T: not tuned"), std::string::npos) << log;
  EXPECT_NE(log.find("2 of 3 multiplexes tuned"), std::string::npos) << log;

  // The same guides when every multiplex is tuned for its own: compared
  // from the hour on air at the second run (the hour may turn between).
  std::map<std::string, Json::Value> with_other;
  for (const char* f : {"epg.23600@506000000", "epg.23601@506000000", "epg.23602@522000000"})
    jsonx::Parse(root_.read(std::string(kEtc) + "/EPG/" + f), with_other[f]);
  root_.write("/etc/orvo/dvb_receiver.json", R"({"guide_eit_other": false})");
  ASSERT_EQ(th::Run({Bin("orvodvbepg"), "-d", "none", "-a", "1"}, Env({{"ORVODTV_CLOCK_OFFSET", "86400"}}),
                    milliseconds(60000)).status, 0);
  log = root_.read("/var/log/orvodvbepg.log");
  EXPECT_EQ(log.find("not tuned"), std::string::npos) << log;
  const time_t second = time(nullptr) + 86400;
  auto from = [&](const Json::Value& doc) {
    Json::Value out(Json::arrayValue);
    const Json::Value& ev = jsonx::Get(doc, "eventdata");
    for (Json::ArrayIndex i = 0; i < jsonx::Size(ev); ++i)
      if (jsonx::Int64At(ev[i], "start_time") + jsonx::Int64At(ev[i], "duration") > second) out.append(ev[i]);
    return out;
  };
  for (const auto& f : with_other) {
    Json::Value own;
    ASSERT_TRUE(jsonx::Parse(root_.read(std::string(kEtc) + "/EPG/" + f.first), own)) << f.first;
    EXPECT_EQ(jsonx::StrAt(own, "unique_id"), jsonx::StrAt(f.second, "unique_id"));
    EXPECT_GT(jsonx::Size(from(own)), 100u) << f.first;
    EXPECT_EQ(from(own), from(f.second)) << f.first;
  }

  unlink(Etc("channels.conf").c_str());
  EXPECT_EQ(th::Run({Bin("orvodvbepg"), "-d", "none", "-a", "1"}, Env(), milliseconds(10000)).status, 1);
}

// The grabber runs as root and writes only into a guide directory of its
// own: a link planted under the guide's name is removed, not followed, and a
// directory someone else made is not used.
TEST_F(Programs, GuideGrabberWritesOnlyIntoAGuideDirectoryOfItsOwn) {
  InstallAdapter(23650);
  WriteChannels(23650);
  const std::string epg = std::string(kEtc) + "/EPG";
  root_.mkdirs("/elsewhere");
  ASSERT_EQ(symlink(root_.at("/elsewhere").c_str(), root_.at(epg).c_str()), 0);
  th::RunResult r = th::Run({Bin("orvodvbepg"), "-d", "none", "-a", "1"}, Env(), milliseconds(60000));
  EXPECT_EQ(r.status, 0) << root_.read("/var/log/orvodvbepg.log");
  EXPECT_EQ(Sh("ls -A " + root_.at("/elsewhere")), "");
  struct stat st;
  ASSERT_EQ(lstat(root_.at(epg).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(root_.exists(epg + "/epg.23650@506000000"));

  Sh("rm -rf " + root_.at(epg));
  root_.mkdirs(epg);
  ASSERT_EQ(chown(root_.at(epg).c_str(), 33, 33), 0);
  r = th::Run({Bin("orvodvbepg"), "-d", "none", "-a", "1"}, Env(), milliseconds(60000));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Sh("ls -A " + root_.at(epg)), "");
}

// ---------------------------------------------------------------- DVB-T2

// One DVB-T and one DVB-T2 multiplex (PLP 1), reached through the channel
// list alone: the tuning file decides what a scan finds, the T2 lines tune
// T2 again for the guide and for live TV.  A service named alike on both
// multiplexes is listed under two titles, each tuning its own multiplex;
// the pay service is left out unless scan.conf asks for it.
TEST_F(Programs, DvbtAndDvbt2MultiplexesThroughTheChannelList) {
  const int sid = 23700;
  const std::string s0 = std::to_string(sid), s1 = std::to_string(sid + 1), s2 = std::to_string(sid + 2),
                    s3 = std::to_string(sid + 3);
  root_.write("/etc/orvo/virtual_dvb_t.json",
              std::string(R"({"cache_dir": ")") + VIRTUAL_STREAM_CACHE + R"(",
        "scan_ms_per_frequency": 20,
        "stream": {"seconds": 3, "width": 320, "height": 180},
        "programmes": [{"title": "Show on {channel}", "description": "About {date}", "duration": 3600}],
        "multiplexes": [
          {"frequency": 506000000, "services": [
            {"service_id": )" + s0 + R"(, "title": "V Local"},
            {"service_id": )" + s1 + R"(, "title": "V T One"}]},
          {"frequency": 690000000, "delivery_system": "DVB-T2", "plp": 1, "services": [
            {"service_id": )" + s2 + R"(, "title": "V Local"},
            {"service_id": )" + s3 + R"(, "title": "V Pay", "scrambled": true}]}]})");
  root_.write("/dev/dvb/adapter0/frontend0", "");
  const std::string t_only = R"([CH25]
	DELIVERY_SYSTEM = DVBT
	FREQUENCY = 506000000
	BANDWIDTH_HZ = 8000000
[CH48 as DVB-T]
	DELIVERY_SYSTEM = DVBT
	FREQUENCY = 690000000
	BANDWIDTH_HZ = 8000000
)";
  const std::string with_t2 = t_only + R"([CH48, the other PLP]
	DELIVERY_SYSTEM = DVBT2
	FREQUENCY = 690000000
	BANDWIDTH_HZ = 8000000
	STREAM_ID = 0
[CH48]
	DELIVERY_SYSTEM = DVBT2
	FREQUENCY = 690000000
	BANDWIDTH_HZ = 8000000
	STREAM_ID = 1
)";
  auto scan = [&](const std::string& table) {
    root_.write("/tuning", table);
    th::RunResult r = th::Run({Bin("scan"), "-D", "UTF-8", "-F", Etc("channels.conf"), root_.at("/tuning")},
                              Env(), milliseconds(60000));
    EXPECT_EQ(r.status, 0) << root_.read("/var/log/orvodtvscan.log");
    std::map<std::string, chanlist::ChannelLine> by_title;
    for (auto& l : chanlist::ParseList(root_.read(std::string(kEtc) + "/channels.conf"))) by_title[l.title] = l;
    return by_title;
  };

  // The DVB-T table: the T2 multiplex does not lock as DVB-T.
  auto t = scan(t_only);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.count("V Local"), 1u);
  EXPECT_EQ(t.count("V T One"), 1u);
  EXPECT_FALSE(t["V Local"].t2);

  // With the T2 entry: its services, as T2 lines with their PLP; the other
  // PLP finds nothing; the two "V Local" told apart.
  auto all = scan(with_t2);
  ASSERT_EQ(all.size(), 3u) << root_.read(std::string(kEtc) + "/channels.conf");
  ASSERT_EQ(all.count("V Local (506 MHz)"), 1u);
  ASSERT_EQ(all.count("V Local (690 MHz)"), 1u);
  const chanlist::ChannelLine t2 = all["V Local (690 MHz)"];
  EXPECT_TRUE(t2.t2);
  EXPECT_EQ(t2.stream_id, 1);
  EXPECT_EQ(t2.service_id, sid + 2);
  EXPECT_EQ(t2.frequency, 690000000);
  EXPECT_FALSE(all["V Local (506 MHz)"].t2);
  EXPECT_EQ(all["V Local (506 MHz)"].service_id, sid);
  std::string log = root_.read("/var/log/orvodtvscan.log");
  EXPECT_NE(log.find("690000000 Hz DVB-T2 PLP 0: no lock"), std::string::npos) << log;
  EXPECT_NE(log.find("1 scrambled left out"), std::string::npos) << log;

  // scan.conf asks for pay services too.
  root_.write(std::string(kEtc) + "/scan.conf",
              R"({"select_country":"X","select_region":"Y","include_scrambled":true})");
  EXPECT_EQ(scan(with_t2).count("V Pay"), 1u);
  root_.write(std::string(kEtc) + "/scan.conf", R"({"select_country":"X","select_region":"Y"})");
  scan(with_t2);

  // The guide grabber tunes the T2 line as T2 (for its own guide: the DVB-T
  // multiplex's EIT other would spare the tuning).
  root_.write("/etc/orvo/dvb_receiver.json", R"({"guide_eit_other": false})");
  th::RunResult g = th::Run({Bin("orvodvbepg"), "-d", "none", "-a", "1"}, Env(), milliseconds(60000));
  EXPECT_EQ(g.status, 0) << root_.read("/var/log/orvodvbepg.log");
  Json::Value guide;
  ASSERT_TRUE(jsonx::Parse(root_.read(std::string(kEtc) + "/EPG/epg." + s2 + "@690000000"), guide));
  ASSERT_GT(jsonx::Size(jsonx::Get(guide, "eventdata")), 0u);
  EXPECT_EQ(jsonx::StrAt(jsonx::Get(guide, "eventdata")[0], "event_name"), "Show on V Local");

  // Live: by title, and by the daemon's id; each reaches its own multiplex.
  for (const auto& want : std::vector<std::pair<std::vector<std::string>, int>>{
           {{"V Local (690 MHz)"}, sid + 2}, {{"V Local (506 MHz)", s0 + "@506000000"}, sid}}) {
    std::vector<std::string> argv = {Bin("tune")};
    argv.insert(argv.end(), want.first.begin(), want.first.end());
    Proc tune(argv, Env(), Err("tune"));
    EXPECT_TRUE(th::WaitFor([&] { return TunerConfirmed(want.second); }, milliseconds(60000)))
        << root_.read("/tune.err");
    EXPECT_EQ(FirstBytes("127.0.0.126", want.second, 188 * 4).size(), 188u * 4) << want.first[0];
    tune.signal(SIGINT);
    EXPECT_EQ(tune.wait(milliseconds(5000)), 0);
  }
}

// ---------------------------------------------------------------- mkroot-virtual

TEST_F(Programs, MkrootVirtualInstallsARootThatScansTheDefaultBroadcaster) {
  th::RunResult r = th::Run({th::SourceDir() + "/scripts/mkroot-virtual", root_.path()},
                            {{"ORVODTV_BIN", th::BinDir()}, {"VIRTUAL_CACHE_DIR", VIRTUAL_STREAM_CACHE}},
                            milliseconds(60000));
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* p : {"tune", "cvlc", "scan", "orvodvbepg"})
    EXPECT_EQ(access(root_.at(std::string("/var/packages/Vidara/target/bin/") + p).c_str(), X_OK), 0) << p;
  EXPECT_TRUE(root_.exists("/dev/dvb/adapter0/frontend0"));
  EXPECT_TRUE(root_.exists("/var/packages/Vidara/target/etc/orvodvb_t/United Kingdom/CrystalPalace"));
  Json::Value conf;
  ASSERT_TRUE(jsonx::Parse(root_.read(std::string(kEtc) + "/scan.conf"), conf));
  std::string tuning = root_.at("/var/packages/Vidara/target/etc/orvodvb_t/" +
                                jsonx::StrAt(conf, "select_country") + "/" + jsonx::StrAt(conf, "select_region"));

  // The installed scanner, started as the daemon starts it.
  r = th::Run({root_.at("/var/packages/Vidara/target/bin/scan"), "-D", "UTF-8", "-F",
               Etc("channels.conf"), tuning},
              Env(), milliseconds(120000));
  ASSERT_EQ(r.status, 0);
  std::string list = root_.read(std::string(kEtc) + "/channels.conf");
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 7) << list;
  EXPECT_EQ(list.compare(0, 19, "Orvo One:506000000:"), 0) << list;
  EXPECT_EQ(jsonx::IntAt(Progress(), "progress"), 100);

  // Running it again keeps a definition the operator edited.
  root_.write("/etc/orvo/virtual_dvb_t.json", "{\"edited\": true}");
  r = th::Run({th::SourceDir() + "/scripts/mkroot-virtual", root_.path()},
              {{"ORVODTV_BIN", th::BinDir()}}, milliseconds(60000));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(root_.read("/etc/orvo/virtual_dvb_t.json"), "{\"edited\": true}");
}

}  // namespace
