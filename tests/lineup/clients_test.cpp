// The lineup server with real clients against the real daemon on the
// virtual adapter: the playlist and lineup played by ffprobe, the guide
// checked by XMLTV's own validator and filter, the HDHomeRun discovery
// answered to hdhomerun_config, and what a person meets when the tuner is
// taken by a viewer or a recording, the channel is unknown, the address is
// outside, the stream asks for a login.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "lineup/catalog.h"
#include "platform/common/jsonx.h"
#include "tests/e2e/system.h"
#include "tests/lineup/lineup_support.h"

namespace {

using std::chrono::milliseconds;

constexpr int kOne = 25301;  // H.264
constexpr int kTwo = 25302;  // MPEG-2

std::string Key(int sid) { return std::to_string(sid) + "@" + std::to_string(e2e::kFrequency); }

void ScanAndGuide(e2e::System& sys) {
  ASSERT_EQ(sys.mkroot().status, 0) << sys.mkroot().out;
  ASSERT_TRUE(sys.StartDaemon()) << sys.LogTail();
  Json::Value progress, guide;
  ASSERT_TRUE(sys.Scan(&progress)) << jsonx::Compact(progress) << sys.LogTail();
  ASSERT_TRUE(sys.WaitGuide(kOne, e2e::Date(time(nullptr)), milliseconds(40000), &guide)) << sys.LogTail();
  ASSERT_TRUE(sys.WaitGuide(kTwo, e2e::Date(time(nullptr)), milliseconds(40000), &guide)) << sys.LogTail();
  ASSERT_TRUE(th::WaitFor(
      [&] { return jsonx::IntAt(sys.Ask("action=dtv_status"), "update_process") == 0; },
      milliseconds(60000)));
}

// The URL lines of an M3U playlist, each with its #EXTINF line.
std::vector<std::pair<std::string, std::string>> Entries(const std::string& m3u) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(m3u);
  std::string line, info;
  while (std::getline(in, line)) {
    if (line.compare(0, 8, "#EXTINF:") == 0) info = line;
    else if (!line.empty() && line[0] != '#') out.emplace_back(info, line);
  }
  return out;
}

bool StreamIdle(e2e::System& sys) {
  Json::Value st = sys.Ask("action=dtv_status");
  return jsonx::IntAt(st, "stream_process") == 0 && jsonx::IntAt(st, "tune_process") == 0;
}

// XMLTV's validator on a document; its exit status and what it said.
th::RunResult Validate(const th::TempRoot& root, const std::string& xml) {
  root.write("/tmp/guide.xml", xml);
  // The DTD Debian ships, not the one on XMLTV's web site: no network here.
  return th::Run({"/usr/bin/tv_validate_file", root.at("/tmp/guide.xml")},
                 {{"XMLTV_SUPPLEMENT", "/usr/share/xmltv"}}, milliseconds(120000));
}

struct Kind {
  std::string title;
  std::vector<std::string> categories;
};

// XMLTV's own filter over the guide at `path`: the programmes of a title in
// `kinds` that lack one of its categories (one pass: the filter reads a
// week of guide slowly).
th::RunResult ProgrammesLackingTheirKind(const std::string& path, const std::vector<Kind>& kinds) {
  std::vector<std::string> argv = {"/usr/bin/tv_grep"};
  for (const Kind& k : kinds)
    for (const std::string& c : k.categories) {
      if (argv.size() > 1) argv.push_back("--or");
      argv.insert(argv.end(), {"--title", "^" + k.title + "$", "--and", "--not", "--category", "^" + c + "$"});
    }
  argv.push_back(path);
  return th::Run(argv, {{"XMLTV_SUPPLEMENT", "/usr/share/xmltv"}}, milliseconds(300000));
}

// A discovery request for any tuner sent to [::1]:65001 as newer HDHomeRun
// clients send it over IPv6; the base URL of the reply ("" when none came
// or it was not a whole discovery reply).  Packet layout and CRC as
// HDHomeRun's published protocol describes them.
std::string DiscoverOverIpv6() {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  std::vector<uint8_t> req = {0x00, 0x02, 0x00, 12, 0x01, 4, 0xFF, 0xFF, 0xFF, 0xFF,
                              0x02, 4, 0xFF, 0xFF, 0xFF, 0xFF};
  uint32_t crc = 0xFFFFFFFFu;
  auto crc32 = [](const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return c ^ 0xFFFFFFFFu;
  };
  crc = crc32(req.data(), req.size());
  for (int i = 0; i < 4; ++i) req.push_back(uint8_t(crc >> (8 * i)));
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(65001);
  to.sin6_addr = in6addr_loopback;
  std::string base;
  for (int attempt = 0; attempt < 5 && base.empty(); ++attempt) {
    if (sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) continue;
    uint8_t buf[1500];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 8 || buf[0] != 0 || buf[1] != 3 || size_t((buf[2] << 8) | buf[3]) + 8 != size_t(n)) continue;
    uint32_t got = buf[n - 4] | buf[n - 3] << 8 | buf[n - 2] << 16 | uint32_t(buf[n - 1]) << 24;
    if (crc32(buf, size_t(n) - 4) != got) continue;
    for (ssize_t i = 4; i + 2 <= n - 4;) {
      uint8_t tag = buf[i++];
      size_t len = buf[i++];
      if (len & 0x80) len = (len & 0x7F) | size_t(buf[i++]) << 7;
      if (tag == 0x2A) base.assign(reinterpret_cast<char*>(buf + i), len);
      i += static_cast<ssize_t>(len);
    }
  }
  close(fd);
  return base;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(LineupClients, Port9006PlaylistGuideLineupAndDiscovery) {
  e2e::SystemOptions opt;
  opt.h264_sid = kOne;
  opt.mpeg2_sid = kTwo;
  e2e::System sys(opt);
  ScanAndGuide(sys);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(e2e::Listening(9006)) << "port 9006 is taken by something else";
  lt::Lineup lineup(sys.root(), sys.daemon().port(), th::FreePort(), 65001);
  ASSERT_TRUE(lineup.Started()) << lineup.log();

  // The playlist: both channels, with the attributes media centres read.
  lt::Reply m3u = lt::Get(lineup.Url("/playlist.m3u"));
  ASSERT_EQ(m3u.status, 200) << m3u.body;
  EXPECT_EQ(m3u.headers["content-type"], "audio/x-mpegurl");
  EXPECT_EQ(m3u.body.compare(0, 8, "#EXTM3U\n"), 0) << m3u.body;
  auto entries = Entries(m3u.body);
  ASSERT_EQ(entries.size(), 2u) << m3u.body;
  EXPECT_NE(entries[0].first.find("tvg-id=\"" + std::to_string(kOne) + "." +
                                  std::to_string(e2e::kFrequency) + ".orvodtv\""),
            std::string::npos) << entries[0].first;
  EXPECT_NE(entries[0].first.find("tvg-chno=\"1\""), std::string::npos) << entries[0].first;
  EXPECT_NE(entries[0].first.find("group-title=\"TV\""), std::string::npos) << entries[0].first;
  EXPECT_NE(entries[1].first.find("tvg-name=\"E2E Two " + std::to_string(kTwo) + "\""), std::string::npos);

  // The guide: valid XMLTV by its own validator, each channel's programmes,
  // the ids the playlist names, and polling without a new download.
  lt::Reply xml = lt::Get(lineup.Url("/guide.xml"), {"Accept-Encoding: gzip"});
  ASSERT_EQ(xml.status, 200);
  EXPECT_EQ(xml.headers["content-type"], "application/xml; charset=UTF-8");
  EXPECT_EQ(xml.headers.count("content-encoding"), 0u) << "served uncompressed";
  th::RunResult valid = Validate(sys.root(), xml.body);
  EXPECT_EQ(valid.status, 0) << valid.out << xml.body.substr(0, 2000);
  // The kinds the broadcast's content descriptor sent, in the standard's
  // words, on every programme of each title, as XMLTV's own filter reads them.
  const std::vector<Kind> kinds = {
      {"Short News", {"News/Current affairs", "News/Weather report"}},
      {"Short Film", {"Movie/Drama", "Comedy"}},
      {"Long Show", {"Show/Game show", "Game show/Quiz/Contest"}},
  };
  for (const Kind& k : kinds) EXPECT_GT(Count(xml.body, "<title>" + k.title + "</title>"), 0u) << k.title;
  th::RunResult lacking = ProgrammesLackingTheirKind(sys.root().at("/tmp/guide.xml"), kinds);
  EXPECT_EQ(lacking.status, 0) << lacking.out.substr(0, 2000);
  EXPECT_NE(lacking.out.find("</tv>"), std::string::npos) << lacking.out.substr(0, 2000);
  EXPECT_EQ(Count(lacking.out, "<programme "), 0u) << lacking.out.substr(0, 2000);
  for (int sid : {kOne, kTwo}) {
    std::string id = std::to_string(sid) + "." + std::to_string(e2e::kFrequency) + ".orvodtv";
    EXPECT_NE(xml.body.find("<channel id=\"" + id + "\">"), std::string::npos);
    EXPECT_GT(Count(xml.body, "channel=\"" + id + "\""), 0u) << id;
  }
  ASSERT_FALSE(xml.headers["etag"].empty());
  ASSERT_FALSE(xml.headers["last-modified"].empty());
  EXPECT_EQ(lt::Get(lineup.Url("/guide.xml"), {"If-None-Match: " + xml.headers["etag"]}).status, 304);
  EXPECT_EQ(lt::Get(lineup.Url("/guide.xml"), {"If-Modified-Since: " + xml.headers["last-modified"]}).status, 304);
  EXPECT_EQ(lt::Get(lineup.Url("/guide.xml"), {"If-None-Match: \"other\""}).status, 200);

  // A channel from the playlist, played.
  Json::Value probe = e2e::Probe(entries[0].second);
  EXPECT_EQ(jsonx::StrAt(e2e::StreamOf(probe, "video"), "codec_name"), "h264")
      << entries[0].second << jsonx::Compact(probe) << lineup.log() << sys.LogTail();
  // The stream stops once its last client has gone.
  EXPECT_TRUE(th::WaitFor([&] { return StreamIdle(sys); }, milliseconds(30000))) << sys.LogTail();

  // HDHomeRun: the device, its lineup, a channel of it played.
  lt::Reply disc = lt::Get(lineup.Url("/discover.json"));
  Json::Value d;
  ASSERT_TRUE(jsonx::Parse(disc.body, d)) << disc.body;
  EXPECT_EQ(jsonx::IntAt(d, "TunerCount"), 1);
  EXPECT_EQ(jsonx::StrAt(d, "BaseURL"), lineup.Url(""));
  EXPECT_EQ(jsonx::StrAt(d, "LineupURL"), lineup.Url("/lineup.json"));
  const std::string device = jsonx::StrAt(d, "DeviceID");
  Json::Value status;
  ASSERT_TRUE(jsonx::Parse(lt::Get(lineup.Url("/lineup_status.json")).body, status));
  EXPECT_EQ(jsonx::IntAt(status, "ScanInProgress"), 0);
  EXPECT_EQ(jsonx::StrAt(status, "Source"), "Antenna");
  Json::Value lineup_json;
  ASSERT_TRUE(jsonx::Parse(lt::Get(lineup.Url("/lineup.json")).body, lineup_json));
  ASSERT_EQ(jsonx::Size(lineup_json), 2u) << jsonx::Compact(lineup_json);
  const Json::Value& two = jsonx::At(lineup_json, 1);
  EXPECT_EQ(jsonx::StrAt(two, "GuideNumber"), "2");
  EXPECT_EQ(jsonx::StrAt(two, "GuideName"), "E2E Two " + std::to_string(kTwo));
  probe = e2e::Probe(jsonx::StrAt(two, "URL"));
  EXPECT_EQ(jsonx::StrAt(e2e::StreamOf(probe, "video"), "codec_name"), "mpeg2video")
      << jsonx::Compact(two) << jsonx::Compact(probe) << lineup.log() << sys.LogTail();
  EXPECT_TRUE(th::WaitFor([&] { return StreamIdle(sys); }, milliseconds(30000))) << sys.LogTail();

  // HDHomeRun's own tool finds the device by UDP, under the same id.
  th::RunResult found = th::Run({"/usr/bin/hdhomerun_config", "discover", "127.0.0.1"});
  EXPECT_NE(found.out.find("hdhomerun device " + device + " found at 127.0.0.1"), std::string::npos)
      << found.out << " (discover.json says " << device << ")";
  // Over IPv6 (Debian's hdhomerun_config asks over IPv4 only): the reply's
  // base URL leads to the same device.
  const std::string base6 = DiscoverOverIpv6();
  EXPECT_EQ(base6, "http://[::1]:" + std::to_string(lineup.port()));
  Json::Value d6;
  EXPECT_TRUE(jsonx::Parse(lt::Get(base6 + "/discover.json").body, d6)) << base6;
  EXPECT_EQ(jsonx::StrAt(d6, "DeviceID"), device);
}

TEST(LineupClients, Port9006SharingBusyTunerAndRefusals) {
  e2e::SystemOptions opt;
  opt.h264_sid = kOne;
  opt.mpeg2_sid = kTwo;
  e2e::System sys(opt);
  ScanAndGuide(sys);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(e2e::Listening(9006)) << "port 9006 is taken by something else";
  lt::Lineup lineup(sys.root(), sys.daemon().port(), th::FreePort(), 0);
  ASSERT_TRUE(lineup.Started()) << lineup.log();

  // Two clients of one channel; the first leaves, the second is still served.
  lt::Watcher a(lineup.Url("/stream/" + Key(kOne)));
  ASSERT_TRUE(th::WaitFor([&] { return a.bytes() > 100000; }, milliseconds(60000)))
      << lineup.log() << sys.LogTail();
  lt::Watcher b(lineup.Url("/auto/v1"));
  ASSERT_TRUE(th::WaitFor([&] { return b.bytes() > 100000; }, milliseconds(30000))) << lineup.log();
  Json::Value st = sys.Ask("action=dtv_status");
  const int player = jsonx::IntAt(st, "stream_process");
  EXPECT_GT(player, 0);

  // While they watch: the other channel of the multiplex, unknown channels,
  // malformed numbers, and a client that stops reading.
  struct Case { std::string path; long status; bool all_tuners_busy; } cases[] = {
      {"/stream/" + Key(kTwo), 503, true},
      {"/auto/v2", 503, true},
      {"/stream/999@506000000", 404, false},
      {"/stream/" + std::to_string(kOne) + "@1", 404, false},
      {"/stream/abc", 404, false},
      {"/auto/v3", 404, false},
      {"/auto/v0", 404, false},
      {"/auto/v1.1", 404, false},
      {"/auto/v-1", 404, false},
      {"/auto/v99999999999999999999", 404, false},
      {"/auto/v", 404, false},
  };
  for (const Case& c : cases) {
    lt::Reply r = lt::Get(lineup.Url(c.path));
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_EQ(r.headers.count("x-hdhomerun-error") == 1, c.all_tuners_busy) << c.path;
    if (c.all_tuners_busy) {
      EXPECT_EQ(r.headers["x-hdhomerun-error"], "805 All Tuners In Use");
      EXPECT_NE(r.body.find("another"), std::string::npos) << r.body;
    }
  }
  {
    // A client that asks for the stream and never reads it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(lineup.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    std::string req = "GET /auto/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    // Served, then stalled: its answer waits unread in its small buffer.
    ASSERT_TRUE(th::WaitFor(
        [&] {
          int unread = 0;
          return ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
        },
        milliseconds(30000)));
    // What a stalled client holds back is its own 4 KB buffer and the send
    // buffer the server's side can fill against so small a window (tens of
    // KB); a megabyte more to the other client is well past both, and asks
    // no more of the stream's pace on a busy machine than a few seconds.
    size_t before = b.bytes();
    EXPECT_TRUE(th::WaitFor([&] { return b.bytes() > before + 1000000; }, milliseconds(60000)))
        << "the other client is held back by the stalled one";
    close(fd);
  }
  a.Stop();
  size_t after = b.bytes();
  EXPECT_TRUE(th::WaitFor([&] { return b.bytes() > after + 200000; }, milliseconds(30000)))
      << "the second client was not served after the first left";
  EXPECT_FALSE(b.done());
  EXPECT_EQ(jsonx::IntAt(sys.Ask("action=dtv_status"), "stream_process"), player);
  b.Stop();
  EXPECT_TRUE(th::WaitFor([&] { return StreamIdle(sys); }, milliseconds(30000))) << sys.LogTail();

  // 200 clients at once: each gets the playlist.
  {
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 200; ++i)
      clients.emplace_back([&] {
        lt::Reply r = lt::Get(lineup.Url(i % 2 ? "/playlist.m3u" : "/lineup.json"));
        if (r.status == 200 && r.body.find(std::to_string(kTwo)) != std::string::npos) ++ok;
      });
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), 200) << lineup.log();
  }

  // A guide file that is not a guide: that channel is left out, the other
  // keeps its programmes, and the document is still valid.
  sys.root().write("/var/packages/Vidara/etc/EPG/epg." + Key(kTwo), "{\"eventdata\": [ {\"start_time\": ");
  lt::Reply xml = lt::Get(lineup.Url("/guide.xml"));
  ASSERT_EQ(xml.status, 200);
  EXPECT_EQ(Count(xml.body, std::to_string(kTwo) + "." + std::to_string(e2e::kFrequency) + ".orvodtv"), 0u);
  EXPECT_GT(Count(xml.body, "channel=\"" + std::to_string(kOne) + "." + std::to_string(e2e::kFrequency) + ".orvodtv\""), 0u);
  th::RunResult valid = Validate(sys.root(), xml.body);
  EXPECT_EQ(valid.status, 0) << valid.out;

  // An address outside the allowed networks.
  lineup.Configure("{\"enabled\":true,\"port\":" + std::to_string(lineup.port()) +
                   ",\"allowed_networks\":\"10.0.0.0/8\"}");
  EXPECT_TRUE(th::WaitFor([&] { return lt::Get(lineup.Url("/playlist.m3u")).status == 403; },
                          milliseconds(10000)));
  for (const char* path : {"/guide.xml", "/discover.json", "/auto/v1", "/stream/x"})
    EXPECT_EQ(lt::Get(lineup.Url(path)).status, 403) << path;
  // Switched off: nothing listens.
  lineup.Configure("{\"enabled\":false,\"port\":" + std::to_string(lineup.port()) + "}");
  EXPECT_TRUE(th::WaitFor([&] { return !e2e::Listening(lineup.port()); }, milliseconds(10000)));
}

// A recording holds the tuner on another multiplex: a media centre asking
// for a channel gets HDHomeRun's refusal and a sentence naming the
// recording, the recording runs to its end, and the channel plays after it.
TEST(LineupClients, Port9006BusyTunerWhileRecording) {
  e2e::SystemOptions opt;
  opt.h264_sid = kOne;
  opt.mpeg2_sid = kTwo;
  opt.other_mux_sid = 25303;
  e2e::System sys(opt);
  ASSERT_GE(sys.record_uid(), 0) << "no user nobody";
  ScanAndGuide(sys);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(e2e::Listening(9006)) << "port 9006 is taken by something else";
  lt::Lineup lineup(sys.root(), sys.daemon().port(), th::FreePort(), 0);
  ASSERT_TRUE(lineup.Started()) << lineup.log();
  Json::Value lineup_json;
  ASSERT_TRUE(jsonx::Parse(lt::Get(lineup.Url("/lineup.json")).body, lineup_json));
  std::string one_url;
  for (Json::ArrayIndex i = 0; i < jsonx::Size(lineup_json); ++i)
    if (jsonx::StrAt(jsonx::At(lineup_json, i), "GuideName") == "E2E One " + std::to_string(kOne))
      one_url = jsonx::StrAt(jsonx::At(lineup_json, i), "URL");
  ASSERT_FALSE(one_url.empty()) << jsonx::Compact(lineup_json);

  const time_t now = time(nullptr);
  Json::Value programme = sys.ProgrammeFrom(opt.other_mux_sid, now + opt.pre_recording + 4,
                                            e2e::kOtherFrequency);
  ASSERT_TRUE(programme.isObject()) << sys.LogTail();
  const int64_t start = jsonx::Int64At(programme, "start_time");
  const int duration = jsonx::IntAt(programme, "duration");
  Json::Value added = sys.Ask("action=schedule_add&service_id=" + std::to_string(opt.other_mux_sid) +
                              "@" + std::to_string(e2e::kOtherFrequency) +
                              "&start_time=" + std::to_string(start) +
                              "&uid=" + std::to_string(sys.record_uid()));
  ASSERT_EQ(jsonx::Compact(added), "{\"success\":true}");
  ASSERT_TRUE(th::WaitFor([&] { return jsonx::IntAt(sys.ScheduleEntry(start), "status") == 3; },
                          milliseconds((start - now + 30) * 1000)))
      << jsonx::Compact(sys.ScheduleEntry(start)) << sys.LogTail();

  for (const std::string& url : {lineup.Url("/stream/" + Key(kOne)), one_url}) {
    lt::Reply r = lt::Get(url);
    EXPECT_EQ(r.status, 503) << url << ": " << r.body;
    EXPECT_EQ(r.headers["x-hdhomerun-error"], "805 All Tuners In Use") << url;
    EXPECT_NE(r.body.find("recording"), std::string::npos) << url << ": " << r.body;
  }
  EXPECT_EQ(jsonx::IntAt(sys.ScheduleEntry(start), "status"), 3) << "the recording was cut";

  const int whole = opt.pre_recording + duration + opt.post_recording;
  ASSERT_TRUE(th::WaitFor([&] { return jsonx::IntAt(sys.ScheduleEntry(start), "status") != 3; },
                          milliseconds((whole + 30) * 1000)))
      << sys.LogTail();
  EXPECT_EQ(jsonx::IntAt(sys.ScheduleEntry(start), "status"), 11) << sys.LogTail();
  ASSERT_TRUE(th::WaitFor([&] { return StreamIdle(sys); }, milliseconds(30000))) << sys.LogTail();
  Json::Value probe = e2e::Probe(one_url);
  EXPECT_EQ(jsonx::StrAt(e2e::StreamOf(probe, "video"), "codec_name"), "h264")
      << jsonx::Compact(probe) << lineup.log() << sys.LogTail();
}

TEST(LineupClients, Port9006StreamLogin) {
  e2e::SystemOptions opt;
  opt.h264_sid = kOne;
  opt.mpeg2_sid = kTwo;
  e2e::System sys(opt);
  ScanAndGuide(sys);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(e2e::Listening(9006)) << "port 9006 is taken by something else";
  Json::Value settings;
  jsonx::Parse(sys.root().read("/var/packages/Vidara/etc/stream.conf"), settings);
  jsonx::Member(settings, "enableauth") = "yes";
  jsonx::Member(settings, "account") = "tv";
  jsonx::Member(settings, "passwd") = "s3cr@t";
  sys.root().write("/var/packages/Vidara/etc/stream.conf", jsonx::Compact(settings), 0600);
  lt::Lineup lineup(sys.root(), sys.daemon().port(), th::FreePort(), 0);
  ASSERT_TRUE(lineup.Started()) << lineup.log();

  struct Case { std::string path; std::vector<std::string> headers; long status; } cases[] = {
      {"/stream/" + Key(kOne), {}, 401},
      // "tv:wrong"
      {"/stream/" + Key(kOne), {"Authorization: Basic dHY6d3Jvbmc="}, 401},
      // once the stream is known to ask for a login, HDHomeRun says it cannot
      {"/auto/v1", {}, 503},
      {"/lineup.json", {}, 503},
      {"/discover.json", {}, 503},
  };
  for (const Case& c : cases) {
    lt::Reply r = lt::Get(lineup.Url(c.path), c.headers);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body << lineup.log();
    if (c.status == 503) {
      EXPECT_NE(r.body.find("login"), std::string::npos) << r.body;
    }
    EXPECT_TRUE(th::WaitFor([&] { return StreamIdle(sys); }, milliseconds(30000))) << sys.LogTail();
  }

  // The playlist fetched with the login carries it in its URLs, which play.
  std::string url = lineup.Url("/playlist.m3u");
  url.insert(7, "tv:s3cr%40t@");
  th::RunResult fetched = th::Run({"/usr/bin/curl", "-sS", url});
  auto entries = Entries(fetched.out);
  ASSERT_EQ(entries.size(), 2u) << fetched.out;
  EXPECT_EQ(entries[0].second.find("http://tv:s3cr%40t@127.0.0.1:"), 0u) << entries[0].second;
  Json::Value probe = e2e::Probe(entries[0].second);
  EXPECT_EQ(jsonx::StrAt(e2e::StreamOf(probe, "video"), "codec_name"), "h264")
      << jsonx::Compact(probe) << lineup.log() << sys.LogTail();
}

}  // namespace
