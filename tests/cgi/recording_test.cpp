// recording.cgi behind a real lighttpd, asked with curl: who may reach a
// recording, the download (bytes, name, ranges), and the playlist whose
// segments ffprobe reads one by one.  The recordings are made here by
// ffmpeg (H.264/AAC, which passes untouched, and MPEG-2/MP2, which the
// server transcodes); what is expected of them comes from ffprobe and from
// the files themselves.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "cgi/recording/recording_cgi.h"
#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "tests/cgi/cgi_support.h"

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

Json::Value ProbeJson(const std::string& args, const std::string& file) {
  Json::Value doc;
  jsonx::Parse(Output("ffprobe -v quiet -of json " + args + " '" + file + "'"), doc);
  return doc;
}

long long UidOf(const char* name) {
  struct passwd* pw = getpwnam(name);
  return pw ? static_cast<long long>(pw->pw_uid) : -1;
}

// One answer: status, headers (names in lower case), body.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  Json::Value json() const {
    Json::Value v;
    jsonx::Parse(body, v);
    return v;
  }
};

const char kH264[] = "2026-12-16_2015_Orvo One_Late news: a \"test\" café.ts";

class RecordingCgi : public ::testing::Test {
 protected:
  static std::string fixtures_;

  static void SetUpTestSuite() {
    // Made once for the whole suite: a 12-second H.264/AAC and an 8-second
    // MPEG-2/MP2 recording with the broadcast's rhythm of key frames.
    char dir[] = "/tmp/orvo-rec-fixtures.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    fixtures_ = dir;
    const std::string src = "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=f=440:sample_rate=48000 ";
    ASSERT_EQ(system(("ffmpeg -v error -y " + src + "-t 12 -c:v libx264 -g 25 -bf 2 -c:a aac -f mpegts " +
                      fixtures_ + "/h264.ts").c_str()), 0);
    ASSERT_EQ(system(("ffmpeg -v error -y " + src + "-t 8 -c:v mpeg2video -g 12 -bf 2 -b:v 1M -c:a mp2 -f mpegts " +
                      fixtures_ + "/mpeg2.ts").c_str()), 0);
  }
  static void TearDownTestSuite() { system(("rm -rf '" + fixtures_ + "'").c_str()); }

  void SetUp() override {
    share_ = root_.path() + "/volume/tv";
    root_.mkdirs("/volume/tv");
    cgit::WritePlatform(root_, {"root", "nobody", "daemon"},
                        R"({"tv": {"path": ")" + share_ + R"("}})");
    Copy(fixtures_ + "/h264.ts", share_ + "/" + kH264);
    Copy(fixtures_ + "/mpeg2.ts", share_ + "/mpeg2.ts");
    root_.write("/volume/tv/notes.ts", "These are notes, not a transport stream.\n");
    root_.write("/elsewhere/secret.ts", "not for the web\n");
    ASSERT_EQ(symlink(root_.at("/elsewhere/secret.ts").c_str(), (share_ + "/link.ts").c_str()), 0);
    const long long nobody = UidOf("nobody"), daemon = UidOf("daemon");
    Json::Value list(Json::arrayValue);
    auto entry = [&](long long start, long long uid, const std::string& file, int status) {
      Json::Value e;
      e["command"] = 5;
      e["start_time"] = static_cast<Json::Int64>(start);
      e["duration"] = 60;
      e["service_id"] = 1101;
      e["frequency"] = 506000000;
      e["uid"] = static_cast<Json::Int64>(uid);
      e["status"] = status;
      e["event_name"] = "News";
      if (!file.empty()) e["filepath"] = file;
      list.append(e);
    };
    entry(1000, nobody, share_ + "/" + kH264, 11);
    entry(2000, nobody, share_ + "/mpeg2.ts", 11);
    entry(3000, daemon, share_ + "/mpeg2.ts", 11);
    entry(4000, nobody, share_ + "/notes.ts", 11);
    entry(5000, nobody, root_.at("/elsewhere/secret.ts"), 11);
    entry(6000, nobody, share_ + "/link.ts", 11);
    entry(7000, nobody, "", 4);  // scheduled, no file yet
    root_.write("/var/packages/Vidara/etc/dtv_schedule.json", jsonx::Compact(list));
    web_.reset(new cgit::Lighttpd(root_, {{"root", "rootpw"}, {"nobody", "nobodypw"}, {"daemon", "daemonpw"}},
                                  daemon_.port()));
    ASSERT_TRUE(web_->started()) << web_->error_log();
  }

  static void Copy(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
  }

  Answer Get(const std::string& query, const std::string& user = "nobody",
             const std::vector<std::string>& headers = {}) {
    const std::string head = root_.at("/curl.head"), body = root_.at("/curl.body");
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "--noproxy", "*", "--max-time", "120",
                                  "-g", "-D", head, "-o", body, "-u", user + ":" + user + "pw"};
    for (const auto& h : headers) argv.insert(argv.end(), {"-H", h});
    argv.push_back("http://127.0.0.1:" + std::to_string(web_->port()) + "/protected/recording.cgi?" + query);
    th::RunResult r = th::Run(argv, {}, std::chrono::milliseconds(150000));
    Answer a;
    std::string text;
    fileio::ReadFile(head, text);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.compare(0, 5, "HTTP/") == 0) {
        a.status = std::atoi(line.c_str() + line.find(' ') + 1);
        a.headers.clear();
        continue;
      }
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    fileio::ReadFile(body, a.body);
    unlink(head.c_str());
    unlink(body.c_str());
    return a;
  }

  static std::string Key(long long start) {
    return "start_time=" + std::to_string(start) + "&channel_id=1101@506000000";
  }

  // The segment addresses of a playlist, each with its EXTINF duration.
  static std::vector<std::pair<double, std::string>> Segments(const std::string& m3u) {
    std::vector<std::pair<double, std::string>> out;
    std::istringstream in(m3u);
    std::string line;
    double extinf = -1;
    while (std::getline(in, line)) {
      if (line.compare(0, 8, "#EXTINF:") == 0) extinf = std::atof(line.c_str() + 8);
      else if (!line.empty() && line[0] != '#') out.push_back({extinf, line.substr(line.find('?') + 1)});
    }
    return out;
  }

  // Processes still running with this test's root in their environment
  // (the web programs and what they start), lighttpd aside.
  int Leftovers() const {
    int n = 0;
    const std::string mark = "ORVODTV_ROOT=" + root_.path();
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0 || pid == getpid()) continue;
      std::string env, cmd;
      fileio::ReadFile("/proc/" + std::string(e->d_name) + "/environ", env);
      fileio::ReadFile("/proc/" + std::string(e->d_name) + "/cmdline", cmd);
      if (cmd.compare(0, 8, "lighttpd") == 0 || cmd.find("/lighttpd") != std::string::npos) continue;
      for (size_t at = 0; (at = env.find(mark, at)) != std::string::npos; at += mark.size())
        if (at + mark.size() == env.size() || env[at + mark.size()] == '\0') { ++n; break; }
    }
    if (d) closedir(d);
    return n;
  }

  th::TempRoot root_;
  std::string share_;
  cgit::FakeDaemon daemon_;
  std::unique_ptr<cgit::Lighttpd> web_;
};

std::string RecordingCgi::fixtures_;

TEST_F(RecordingCgi, DownloadIsTheFileWithItsNameLengthAndRanges) {
  std::string file;
  ASSERT_TRUE(fileio::ReadFile(share_ + "/" + kH264, file));
  const std::string size = std::to_string(file.size());

  Answer a = Get("action=download&" + Key(1000));
  EXPECT_EQ(a.status, 200) << a.body.substr(0, 200) << web_->error_log();
  EXPECT_TRUE(a.body == file) << "download differs from the file (" << a.body.size() << " of " << file.size() << " bytes)";
  EXPECT_EQ(a.headers["content-length"], size);
  EXPECT_EQ(a.headers["accept-ranges"], "bytes");
  // The name as RFC 6266 has it: an ASCII stand-in and the exact UTF-8 name.
  EXPECT_EQ(a.headers["content-disposition"],
            "attachment; filename=\"2026-12-16_2015_Orvo One_Late news: a _test_ caf__.ts\"; "
            "filename*=UTF-8''2026-12-16_2015_Orvo%20One_Late%20news%3A%20a%20%22test%22%20caf%C3%A9.ts");

  const struct {
    const char* range;
    int status;
    size_t first, count;  // expected bytes of the file
  } cases[] = {
      {"bytes=100-299", 206, 100, 200},
      {"bytes=-188", 206, file.size() - 188, 188},
      {"bytes=2000000000-", 416, 0, 0},
      {"bytes=5-", 206, 5, file.size() - 5},
      {"bytes=0-1,5-6", 200, 0, file.size()},  // several ranges: the whole file
      {"items=0-10", 200, 0, file.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Answer r = Get("action=download&" + Key(1000), "nobody", {std::string("Range: ") + c.range});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 416) {
      EXPECT_EQ(r.headers["content-range"], "bytes */" + size);
      continue;
    }
    EXPECT_TRUE(r.body == file.substr(c.first, c.count)) << r.body.size() << " bytes";
    EXPECT_EQ(r.headers["content-length"], std::to_string(c.count));
    if (c.status == 206) {
      EXPECT_EQ(r.headers["content-range"], "bytes " + std::to_string(c.first) + "-" +
                                                std::to_string(c.first + c.count - 1) + "/" + size);
    }
  }
}

// A file named before names were cleaned is offered under the name a new
// one gets: a right-to-left override (U+202E, UTF-8 E2 80 AE) would make
// the browser's saved file read backwards, a line feed would end up in it.
// Expected values by RFC 6266 and RFC 5987 (percent-encoded UTF-8).
TEST(RecordingDownloadName, OldNamesAreOfferedCleaned) {
  const struct {
    const char* name;
    const char* header;
  } cases[] = {
      {"2026-12-16_2015_\xe2\x80\xaeTV evil\xe2\x80\xac_News.ts",
       "attachment; filename=\"2026-12-16_2015_TV evil_News.ts\"; "
       "filename*=UTF-8''2026-12-16_2015_TV%20evil_News.ts"},
      {"2026-12-16_2015_C_Film\xe2\x80\xaemp4.exe.ts",
       "attachment; filename=\"2026-12-16_2015_C_Filmmp4.exe.ts\"; "
       "filename*=UTF-8''2026-12-16_2015_C_Filmmp4.exe.ts"},
      {"2026-12-16_2015_C_Line one\nLine two.ts",
       "attachment; filename=\"2026-12-16_2015_C_Line one Line two.ts\"; "
       "filename*=UTF-8''2026-12-16_2015_C_Line%20one%20Line%20two.ts"},
      // A mark between Hebrew letters goes; the letters stay.
      {"\xd7\xa9\xe2\x80\x8f\xd7\x9c.ts",
       "attachment; filename=\"____.ts\"; filename*=UTF-8''%D7%A9%D7%9C.ts"},
  };
  for (const auto& c : cases) EXPECT_EQ(AttachmentHeader(c.name), c.header) << c.name;
}

TEST_F(RecordingCgi, OnlyItsOwnerAndAdministratorsReachARecordingThatLiesInAShare) {
  const struct {
    const char* what;
    std::string query;
    const char* user;
    int status;
    const char* key;  // the error's key, "" for a success
  } cases[] = {
      {"owner downloads", "action=download&" + Key(2000), "nobody", 200, ""},
      {"administrator downloads another's", "action=download&" + Key(2000), "root", 200, ""},
      {"another user downloads", "action=download&" + Key(2000), "daemon", 403, "error_recording_forbidden"},
      {"another user's playlist", "action=playlist&" + Key(2000), "daemon", 403, "error_recording_forbidden"},
      {"another user's segment", "action=segment&" + Key(2000) + "&from=0&to=188000", "daemon", 403,
       "error_recording_forbidden"},
      {"the owner of the other entry of the same file", "action=download&" + Key(3000), "daemon", 200, ""},
      {"a start no entry has", "action=download&" + Key(1001), "nobody", 404, "error_recording_unknown"},
      {"another channel", "action=download&start_time=1000&channel_id=1102@506000000", "nobody", 404,
       "error_recording_unknown"},
      {"a scheduled entry without a file", "action=download&" + Key(7000), "nobody", 404, "error_recording_nofile"},
      {"a file outside every share", "action=download&" + Key(5000), "nobody", 403, "error_recording_outside"},
      {"a link out of the share", "action=download&" + Key(6000), "root", 403, "error_recording_outside"},
      {"a path in the request is no parameter", "action=download&" + Key(1000) + "&filepath=/etc/passwd",
       "nobody", 200, ""},
      {"a bad channel", "action=download&start_time=1000&channel_id=../../etc", "nobody", 400,
       "error_param_invalid"},
      {"a file that is no transport stream plays not", "action=playlist&" + Key(4000), "nobody", 415,
       "error_recording_notts"},
      {"but downloads", "action=download&" + Key(4000), "nobody", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = Get(c.query, c.user);
    EXPECT_EQ(a.status, c.status) << a.body.substr(0, 300);
    if (*c.key) {
      EXPECT_EQ(a.json()["errno"]["key"], c.key) << a.body;
      EXPECT_EQ(a.json()["success"], false);
    }
  }
  // The list shows each user what they may play, with sizes and the
  // playing time ffprobe finds.
  Answer l = Get("action=list");
  ASSERT_EQ(l.status, 200);
  const Json::Value list = l.json()["list"];
  std::map<long long, Json::Value> by_start;
  for (const Json::Value& item : list) by_start[item["start_time"].asInt64()] = item;
  EXPECT_EQ(by_start.count(3000), 0u) << "another user's recording is listed";
  EXPECT_EQ(by_start.count(7000), 0u) << "an entry without a file is listed";
  struct stat st;
  ASSERT_EQ(stat((share_ + "/mpeg2.ts").c_str(), &st), 0);
  EXPECT_EQ(by_start[2000]["size"].asUInt64(), static_cast<unsigned long long>(st.st_size));
  EXPECT_EQ(by_start[2000]["playable"], true);
  const double probed = std::atof(ProbeJson("-show_entries format=duration", share_ + "/mpeg2.ts")["format"]["duration"].asCString());
  EXPECT_NEAR(by_start[2000]["duration"].asDouble(), probed, 1.0);
  EXPECT_EQ(by_start[4000]["playable"], false);
  EXPECT_EQ(by_start[5000]["missing"], true);
  Answer all = Get("action=list", "root");
  EXPECT_EQ(all.json()["list"].size(), 6u) << all.body;
}

// Every segment of the playlist, fetched alone, is read by ffprobe as a
// transport stream in the browser's codecs that begins on a key frame;
// together they cover the recording's playing time, each at its own place.
TEST_F(RecordingCgi, PlaylistSegmentsPlayAloneAndCoverTheRecording) {
  for (long long start : {1000LL, 2000LL}) {
    const std::string original = start == 1000 ? share_ + "/" + kH264 : share_ + "/mpeg2.ts";
    SCOPED_TRACE(original);
    Answer p = Get("action=playlist&" + Key(start));
    ASSERT_EQ(p.status, 200) << p.body << web_->error_log();
    EXPECT_EQ(p.headers["content-type"], "application/vnd.apple.mpegurl");
    EXPECT_NE(p.body.find("#EXT-X-ENDLIST"), std::string::npos);
    const auto segs = Segments(p.body);
    ASSERT_GE(segs.size(), 2u) << p.body;
    const Json::Value orig = ProbeJson("-select_streams v:0 -show_entries stream=start_time,duration", original);
    const double v_start = std::atof(orig["streams"][0]["start_time"].asCString());
    const double v_length = std::atof(orig["streams"][0]["duration"].asCString());
    double total = 0, expected_start = v_start;
    for (size_t i = 0; i < segs.size(); ++i) {
      SCOPED_TRACE("segment " + std::to_string(i));
      Answer s = Get(segs[i].second);
      ASSERT_EQ(s.status, 200) << s.body.substr(0, 300) << web_->error_log();
      const std::string file = root_.at("/seg.ts");
      root_.write("/seg.ts", s.body);
      const Json::Value streams = ProbeJson("-show_entries stream=codec_name,codec_type,start_time", file)["streams"];
      std::string video, audio;
      double seg_start = -1;
      for (const Json::Value& st : streams) {
        if (st["codec_type"] == "video") video = st["codec_name"].asString(), seg_start = std::atof(st["start_time"].asCString());
        if (st["codec_type"] == "audio") audio = st["codec_name"].asString();
      }
      EXPECT_EQ(video, "h264");
      EXPECT_EQ(audio, "aac");
      const Json::Value frame = ProbeJson("-select_streams v:0 -read_intervals %+#1 -show_entries frame=key_frame", file);
      EXPECT_EQ(frame["frames"][0]["key_frame"], 1) << "segment does not begin on a key frame";
      // Where the segment plays: at the original's times, in order, within
      // the leading pictures an open GOP loses.
      EXPECT_NEAR(seg_start, expected_start, 0.2);
      expected_start += segs[i].first;
      total += segs[i].first;
    }
    EXPECT_NEAR(total, v_length, 0.2);
  }
  EXPECT_TRUE(th::WaitFor([&] { return Leftovers() == 0; })) << Leftovers() << " processes left";
}

// A recording still being made: its playlist is an open event list of the
// segments closed so far, whose addresses stay as the file grows, and the
// download sends the file as it is at the request, its length saying so;
// the rest comes with a range from there on.  What "closed so far" means is
// checked against ffprobe's reading of the file at each stage.
TEST_F(RecordingCgi, ARecordingStillBeingWrittenPlaysAndDownloadsHonestly) {
  std::string whole;
  ASSERT_TRUE(fileio::ReadFile(share_ + "/" + kH264, whole));
  const std::string path = share_ + "/growing.ts";
  const size_t part = whole.size() / 2 / 188 * 188;
  root_.write("/volume/tv/growing.ts", whole.substr(0, part));
  Json::Value schedule;
  ASSERT_TRUE(jsonx::Parse(root_.read("/var/packages/Vidara/etc/dtv_schedule.json"), schedule));
  Json::Value e;
  e["command"] = 5;
  e["start_time"] = 8000;
  e["duration"] = 60;
  e["service_id"] = 1101;
  e["frequency"] = 506000000;
  e["uid"] = static_cast<Json::Int64>(UidOf("nobody"));
  e["status"] = 3;  // recording
  e["filepath"] = path;
  schedule.append(e);
  root_.write("/var/packages/Vidara/etc/dtv_schedule.json", jsonx::Compact(schedule));
  auto video_length = [&] {
    const Json::Value s = ProbeJson("-select_streams v:0 -show_entries stream=start_time,duration", path)["streams"][0];
    return std::make_pair(std::atof(s["start_time"].asCString()), std::atof(s["duration"].asCString()));
  };

  // Half of it on disk.
  Answer p1 = Get("action=playlist&" + Key(8000));
  ASSERT_EQ(p1.status, 200) << p1.body << web_->error_log();
  EXPECT_NE(p1.body.find("#EXT-X-PLAYLIST-TYPE:EVENT"), std::string::npos) << p1.body;
  EXPECT_EQ(p1.body.find("#EXT-X-ENDLIST"), std::string::npos) << "a growing recording is not at its end";
  const auto segs1 = Segments(p1.body);
  ASSERT_GE(segs1.size(), 1u) << p1.body;
  double listed = 0;
  for (const auto& s : segs1) listed += s.first;
  const auto half = video_length();
  // Only closed segments: what is listed ends before what is on disk does.
  EXPECT_LE(listed, half.second + 0.05);
  EXPECT_GE(listed, half.second - 2 * RecordingCGI::kSegmentSeconds - 1);
  Answer first = Get(segs1[0].second);
  ASSERT_EQ(first.status, 200) << first.body.substr(0, 300);
  root_.write("/seg.ts", first.body);
  const Json::Value frame = ProbeJson("-select_streams v:0 -read_intervals %+#1 -show_entries frame=key_frame",
                                      root_.at("/seg.ts"));
  EXPECT_EQ(frame["frames"][0]["key_frame"], 1) << "the first segment does not begin on a key frame";

  Answer d1 = Get("action=download&" + Key(8000));
  EXPECT_EQ(d1.status, 200);
  EXPECT_EQ(d1.headers["content-length"], std::to_string(part));
  EXPECT_TRUE(d1.body == whole.substr(0, part)) << d1.body.size() << " bytes";
  const Json::Value l1 = Get("action=list").json();
  bool seen = false;
  for (const Json::Value& item : l1["list"])
    if (item["start_time"].asInt64() == 8000) {
      seen = true;
      EXPECT_EQ(item["size"].asUInt64(), part);
      EXPECT_EQ(item["playable"], true);
    }
  EXPECT_TRUE(seen) << l1;

  // The rest written: the segments listed before are listed again, at the
  // same addresses (a player already past them keeps its place), and more
  // follow; the download from where the first one ended brings the rest.
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << whole.substr(part);
  }
  Answer p2 = Get("action=playlist&" + Key(8000));
  ASSERT_EQ(p2.status, 200);
  const auto segs2 = Segments(p2.body);
  ASSERT_GT(segs2.size(), segs1.size()) << p2.body;
  for (size_t i = 0; i < segs1.size(); ++i) EXPECT_EQ(segs2[i].second, segs1[i].second) << i;
  Answer d2 = Get("action=download&" + Key(8000), "nobody", {"Range: bytes=" + std::to_string(part) + "-"});
  EXPECT_EQ(d2.status, 206);
  EXPECT_TRUE(d1.body + d2.body == whole) << "first download and the rest differ from the file";

  // Done: the list is closed and covers the whole recording.
  schedule[schedule.size() - 1]["status"] = 11;
  root_.write("/var/packages/Vidara/etc/dtv_schedule.json", jsonx::Compact(schedule));
  Answer p3 = Get("action=playlist&" + Key(8000));
  EXPECT_NE(p3.body.find("#EXT-X-ENDLIST"), std::string::npos) << p3.body;
  double total = 0;
  for (const auto& s : Segments(p3.body)) total += s.first;
  EXPECT_NEAR(total, video_length().second, 0.2);
}

// The recordings are the viewer's own: a page of another site, which the
// browser lets send the viewer's login along, is refused whatever it asks
// for, while the page itself, a typed-in address and a program without a
// browser's fetch metadata are served.  The headers are those browsers
// send (Fetch Metadata, Origin on a CORS request).
TEST_F(RecordingCgi, AnotherSitesPageIsRefusedThePagesOwnRequestsAreServed) {
  const std::string self = "http://127.0.0.1:" + std::to_string(web_->port());
  const struct {
    const char* what;
    std::string query;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"a download program", "action=download&" + Key(1000), {}, 200},
      {"the page's Download link", "action=download&" + Key(1000),
       {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"}, 200},
      {"a bookmark", "action=download&" + Key(1000), {"Sec-Fetch-Site: none", "Sec-Fetch-Mode: navigate"}, 200},
      {"the page's player", "action=playlist&" + Key(2000),
       {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Mode: cors", "Origin: " + self}, 200},
      {"another site's video element", "action=download&" + Key(1000),
       {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors", "Sec-Fetch-Dest: video"}, 403},
      {"another site's link", "action=download&" + Key(1000),
       {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"}, 403},
      {"another port of this host", "action=list", {"Sec-Fetch-Site: same-site"}, 403},
      {"another site's script reading the list", "action=list",
       {"Origin: http://prize.example", "Sec-Fetch-Mode: cors"}, 403},
      {"another site's player asking for a segment to transcode",
       "action=segment&" + Key(2000) + "&from=0&to=188000",
       {"Origin: http://prize.example", "Sec-Fetch-Site: cross-site"}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = Get(c.query, "nobody", c.headers);
    EXPECT_EQ(a.status, c.status) << a.body.substr(0, 300);
    if (c.status == 403) {
      EXPECT_EQ(a.json()["errno"]["key"], "error_origin") << a.body;
      EXPECT_NE(a.headers["content-type"], "video/mp2t");
    }
  }
}

// A recording whose file goes away while it plays: the next segment and the
// playlist say so with 404, and nothing keeps running.
TEST_F(RecordingCgi, FileDeletedWhilePlayingEndsWithAClearError) {
  Answer p = Get("action=playlist&" + Key(2000));
  ASSERT_EQ(p.status, 200);
  const auto segs = Segments(p.body);
  ASSERT_GE(segs.size(), 2u);
  EXPECT_EQ(Get(segs[0].second).status, 200);
  ASSERT_EQ(unlink((share_ + "/mpeg2.ts").c_str()), 0);
  for (const std::string& q : {segs[1].second, "action=playlist&" + Key(2000)}) {
    Answer a = Get(q);
    EXPECT_EQ(a.status, 404) << q;
    EXPECT_EQ(a.json()["errno"]["key"], "error_recording_nofile") << a.body;
  }
  // A segment range outside the file is refused, not read.
  EXPECT_EQ(Get("action=segment&" + Key(1000) + "&from=0&to=99999999999").status, 416);
  EXPECT_TRUE(th::WaitFor([&] { return Leftovers() == 0; })) << Leftovers() << " processes left";
}

}  // namespace
