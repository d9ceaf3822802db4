// recording_cgi: listing, download and playback of recordings (see recording_cgi.h).
#include "cgi/recording/recording_cgi.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cgi/common/cgi_origin.h"
#include "cgi/dtv/dtv_guard.h"
#include "cgi/live/live_relay.h"
#include "cgi/recording/recording_index.h"
#include "platform/common/jsonx.h"
#include "platform/common/name_text.h"
#include "platform/common/paths.h"
#include "platform/common/spawn.h"
#include "platform/common/vocabulary.h"
#include "platform/web/webman.h"

namespace {

const char kUnit[] = "recording_cgi";
constexpr int kRecordCommand = 5;  // a recording entry, not the guide update

// Lines of the errors, for the page's catalogue of messages.
enum Line {
  kLineParam = 1, kLineUnknown, kLineForbidden, kLineNoFile, kLineOutside,
  kLineNotTs, kLineRange, kLineSystem, kLineOrigin,
};

// The recording a request names, and where its file is.
struct Located {
  Json::Value entry;
  std::string path;
  long long uid = 0;
  int status = 0;
  long long start = 0, sid = 0, frequency = 0;
};

// The entry of the schedule list with that start and channel (the
// daemon's plain match: an entry without a frequency matches any).
const Json::Value* FindEntry(const Json::Value& schedule, long long start, long long sid,
                             long long frequency) {
  for (Json::ArrayIndex i = 0; i < jsonx::Size(schedule); ++i) {
    const Json::Value& e = jsonx::At(schedule, i);
    if (jsonx::IntAt(e, "command") != kRecordCommand) continue;
    if (jsonx::Int64At(e, "start_time") != start || jsonx::Int64At(e, "service_id") != sid) continue;
    const Json::Value& f = jsonx::Get(e, "frequency");
    if (jsonx::IsInt64(f) && jsonx::Int64(f) != frequency) continue;
    return &e;
  }
  return nullptr;
}

// The file of an entry: what the daemon wrote into it at the start, or for
// a recording started before it did so, the record index when it describes
// this entry.
std::string FileOf(const Json::Value& entry, const Json::Value& record_index, long long start,
                   long long sid, long long frequency) {
  std::string path = jsonx::StrAt(entry, "filepath");
  if (!path.empty()) return path;
  if (jsonx::Int64At(record_index, "start") != start ||
      jsonx::Int64At(record_index, "channel_id") != sid)
    return "";
  const Json::Value& f = jsonx::Get(record_index, "frequency");
  if (jsonx::IsInt64(f) && jsonx::Int64(f) != frequency) return "";
  return jsonx::StrAt(record_index, "filepath");
}

std::string Real(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Whether the resolved path lies inside one of the machine's shares: a
// recording file is never anywhere else, whatever an entry may say.
bool InsideAShare(const std::string& real) {
  Json::Value shares;
  WebUtils::LoadJsonFile(shares, paths::SharesFile());
  if (!shares.isObject()) return false;
  for (const std::string& name : shares.getMemberNames()) {
    const std::string base = Real(jsonx::StrAt(jsonx::Get(shares, name), "path"));
    if (base.empty() || base == "/") continue;
    if (real.size() > base.size() + 1 && real.compare(0, base.size(), base) == 0 &&
        real[base.size()] == '/')
      return true;
  }
  return false;
}

std::string Num(long long v) { return std::to_string(v); }

bool ParseNumber(const std::string& text, unsigned long long* out) {
  if (text.empty() || text.size() > 19) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  *out = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

// Writes all of it to the response unless the viewer takes nothing for the
// stall time or has gone.
bool WriteAll(const char* buf, size_t size) {
  while (size) {
    ssize_t n = write(1, buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p = {1, POLLOUT, 0};
      if (poll(&p, 1, RecordingCGI::kStallSeconds * 1000) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteText(const std::string& s) { return WriteAll(s.data(), s.size()); }

// The file's bytes [first, first + count) to the response.
bool SendRange(int fd, unsigned long long first, unsigned long long count) {
  off_t off = static_cast<off_t>(first);
  while (count) {
    ssize_t n = sendfile(1, fd, &off, count > (1u << 20) ? (1u << 20) : static_cast<size_t>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p = {1, POLLOUT, 0};
      if (poll(&p, 1, RecordingCGI::kStallSeconds * 1000) <= 0) return false;
      continue;
    }
    if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
      // No sendfile to this kind of output: copy through a buffer.
      std::vector<char> buf(1u << 16);
      while (count) {
        ssize_t r = pread(fd, buf.data(), count < buf.size() ? count : buf.size(), off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || !WriteAll(buf.data(), static_cast<size_t>(r))) return false;
        off += r;
        count -= static_cast<unsigned long long>(r);
      }
      return true;
    }
    if (n <= 0) return false;  // the file shrank, or the viewer went
    count -= static_cast<unsigned long long>(n);
  }
  return true;
}

// Runs ffmpeg over `input` and gathers what it writes; false when it fails
// or writes nothing.  Input and output are pumped together, so neither side
// waits for the other with a full pipe.
bool Transcode(const std::vector<std::string>& args, const std::string& input, std::string* out) {
  int in[2], res[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(res, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  // Default signals: ffmpeg ends on a closed pipe (SIGPIPE) like any filter.
  spawn::Options opt;
  opt.in = in[0];
  opt.out = res[1];
  opt.err = spawn::kKeep;
  opt.close_others = false;
  pid_t pid = spawn::Start("/usr/bin/ffmpeg", args, opt);
  close(in[0]);
  close(res[1]);
  if (pid < 0) {
    close(in[1]);
    close(res[0]);
    return false;
  }
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t sent = 0;
  bool in_open = true, ok = true;
  char buf[65536];
  for (;;) {
    if (in_open && sent == input.size()) {
      close(in[1]);
      in_open = false;
    }
    pollfd p[2] = {{res[0], POLLIN, 0}, {in_open ? in[1] : -1, POLLOUT, 0}};
    // ffmpeg works through a segment in a few seconds; one that shows
    // nothing for the stall time is stuck.
    int r = poll(p, 2, RecordingCGI::kStallSeconds * 1000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ok = false;
      break;
    }
    if (in_open && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in[1], input.data() + sent, input.size() - sent);
      if (n > 0) sent += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) sent = input.size();  // it stopped reading
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = read(res[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out->append(buf, static_cast<size_t>(n));
    }
  }
  if (in_open) close(in[1]);
  close(res[0]);
  if (!ok) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 && !out->empty();
}

}  // namespace

int ParseByteRange(const std::string& header, unsigned long long size, unsigned long long* first,
                   unsigned long long* last) {
  const std::string unit = "bytes=";
  if (header.compare(0, unit.size(), unit) != 0) return 0;
  const std::string spec = header.substr(unit.size());
  if (spec.find(',') != std::string::npos) return 0;  // several ranges: the whole file
  const size_t dash = spec.find('-');
  if (dash == std::string::npos) return 0;
  unsigned long long a = 0, b = 0;
  const std::string left = spec.substr(0, dash), right = spec.substr(dash + 1);
  if (left.empty()) {
    // The last n bytes.
    if (!ParseNumber(right, &b)) return 0;
    if (b == 0 || size == 0) return -1;
    *first = b >= size ? 0 : size - b;
    *last = size - 1;
    return 1;
  }
  if (!ParseNumber(left, &a)) return 0;
  if (!right.empty() && (!ParseNumber(right, &b) || b < a)) return 0;
  if (a >= size) return -1;
  *first = a;
  *last = right.empty() || b >= size ? size - 1 : b;
  return 1;
}

std::string AttachmentHeader(const std::string& name) {
  // A file named before the names were cleaned (a control character or a
  // right-to-left override of its title) is saved under the name it would
  // have today: the browser obeys the characters as a file manager does.
  std::string clean = name;
  nametext::CleanTitle(clean);
  std::string ascii, encoded;
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : clean) {
    const bool plain = c > 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '%' && c != ';';
    ascii += plain || c == ' ' ? static_cast<char>(c) : '_';
    if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

bool RecordingCGI::Process() {
  // Nothing here changes anything, yet a page of another site is still
  // refused: through the viewer's login its video element would learn
  // which recordings exist and how long they are (a media element's
  // duration is readable across sites), and each segment it asks for sets
  // an encoder to work on this machine.  The page's own requests, a typed-in
  // address or a bookmark, and a download program without a browser's
  // metadata are not another site's.
  if (CgiForeignRead(kUnit)) return Fail(403, "error_origin", kLineOrigin);
  const std::string action = web_.In("action", "");
  if (action == "list") return List();
  if (action == "download" || action == "playlist" || action == "segment") return Media(action);
  SetError(reply_json, "recording", "error_param_invalid", kLineParam);
  reply_json["param"] = "action";
  return false;
}

bool RecordingCGI::Fail(int http_status, const char* key, int line) {
  static const struct { int code; const char* text; } kReasons[] = {
      {400, "Bad Request"}, {403, "Forbidden"}, {404, "Not Found"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {500, "Internal Server Error"}};
  const char* reason = "Error";
  for (const auto& r : kReasons)
    if (r.code == http_status) reason = r.text;
  Json::Value reply;
  SetError(reply, "recording", key, line);
  SetSuccess(reply, false);
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  answered_ = true;
  WriteText("Status: " + Num(http_status) + " " + reason +
            "\r\nContent-Type: text/plain; charset=\"UTF-8\"\r\nCache-Control: no-store\r\n\r\n" +
            Json::writeString(w, reply) + "\n");
  return false;
}

bool RecordingCGI::List() {
  uid_t me = 0;
  const bool admin = web_.IsAdmin();
  const bool known = DtvUidOf(login_user, &me);
  Json::Value schedule, record_index;
  WebUtils::LoadJsonFile(schedule, paths::ScheduleFile());
  WebUtils::LoadJsonFile(record_index, paths::RecordIndexFile());
  Json::Value& list = reply_json["list"] = Json::Value(Json::arrayValue);
  for (Json::ArrayIndex i = 0; i < jsonx::Size(schedule); ++i) {
    const Json::Value& e = jsonx::At(schedule, i);
    if (jsonx::IntAt(e, "command") != kRecordCommand) continue;
    const long long uid = jsonx::Int64At(e, "uid");
    if (!admin && !(known && uid == static_cast<long long>(me))) continue;
    const long long start = jsonx::Int64At(e, "start_time"), sid = jsonx::Int64At(e, "service_id");
    const Json::Value& f = jsonx::Get(e, "frequency");
    const long long frequency = jsonx::IsInt64(f) ? jsonx::Int64(f) : 0;
    const std::string path = FileOf(e, record_index, start, sid, frequency);
    if (path.empty()) continue;
    Json::Value item(Json::objectValue);
    item["start_time"] = static_cast<Json::Int64>(start);
    item["id"] = jsonx::IsInt64(f) ? Num(sid) + "@" + Num(frequency) : Num(sid);
    const std::string real = Real(path);
    struct stat st;
    const int fd = real.empty() || !InsideAShare(real)
                       ? -1
                       : open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) close(fd);
      item["missing"] = true;
      list.append(item);
      continue;
    }
    const double seconds = recording::ProbeDuration(fd, static_cast<uint64_t>(st.st_size),
                                                    static_cast<int>(sid));
    close(fd);
    item["size"] = static_cast<Json::UInt64>(st.st_size);
    item["name"] = path.substr(path.rfind('/') + 1);
    item["playable"] = seconds >= 0;
    if (seconds >= 0) item["duration"] = static_cast<Json::Int64>(seconds + 0.5);
    list.append(item);
  }
  return true;
}

bool RecordingCGI::Media(const std::string& action) {
  signal(SIGPIPE, SIG_IGN);
  long long sid = 0, frequency = 0;
  unsigned long long start = 0;
  if (!ParseNumber(web_.In("start_time", ""), &start) ||
      !DtvSplitChannel(web_.In("channel_id", ""), &sid, &frequency))
    return Fail(400, "error_param_invalid", kLineParam);
  Json::Value schedule, record_index;
  WebUtils::LoadJsonFile(schedule, paths::ScheduleFile());
  WebUtils::LoadJsonFile(record_index, paths::RecordIndexFile());
  const Json::Value* entry = FindEntry(schedule, static_cast<long long>(start), sid, frequency);
  if (!entry) return Fail(404, "error_recording_unknown", kLineUnknown);
  uid_t me = 0;
  const bool mine = DtvUidOf(login_user, &me) &&
                    jsonx::Int64At(*entry, "uid") == static_cast<long long>(me);
  if (!mine && !web_.IsAdmin()) return Fail(403, "error_recording_forbidden", kLineForbidden);
  const std::string path = FileOf(*entry, record_index, static_cast<long long>(start), sid, frequency);
  if (path.empty()) return Fail(404, "error_recording_nofile", kLineNoFile);
  const std::string real = Real(path);
  if (real.empty()) return Fail(404, "error_recording_nofile", kLineNoFile);
  if (!InsideAShare(real)) {
    CgiLog(kUnit, __LINE__, "recording file %s lies outside the shares", real.c_str());
    return Fail(403, "error_recording_outside", kLineOutside);
  }
  const int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    return Fail(404, "error_recording_nofile", kLineNoFile);
  }
  const unsigned long long size = static_cast<unsigned long long>(st.st_size);
  const std::string key = "start_time=" + Num(static_cast<long long>(start)) + "&channel_id=" +
                          Num(sid) + "%40" + Num(frequency);
  // Output that waits for a slow viewer with a deadline instead of forever.
  fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);

  bool ok = false;
  if (action == "download") {
    const char* range_header = getenv("HTTP_RANGE");
    unsigned long long first = 0, last = size ? size - 1 : 0;
    const int range = range_header ? ParseByteRange(range_header, size, &first, &last) : 0;
    if (range < 0) {
      answered_ = true;
      WriteText("Status: 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
                "\r\nContent-Type: text/plain; charset=\"UTF-8\"\r\n\r\n");
      close(fd);
      return false;
    }
    const unsigned long long count = size ? last - first + 1 : 0;
    std::string head = range > 0 ? "Status: 206 Partial Content\r\nContent-Range: bytes " +
                                       std::to_string(first) + "-" + std::to_string(last) + "/" +
                                       std::to_string(size) + "\r\n"
                                 : std::string("Status: 200 OK\r\n");
    head += "Content-Type: video/mp2t\r\nContent-Length: " + std::to_string(count) +
            "\r\nAccept-Ranges: bytes\r\nCache-Control: private, no-cache\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Disposition: " +
            AttachmentHeader(real.substr(real.rfind('/') + 1)) + "\r\n\r\n";
    answered_ = true;
    const char* method = getenv("REQUEST_METHOD");
    ok = WriteText(head) && (method && std::strcmp(method, "HEAD") == 0 ? true : SendRange(fd, first, count));
  } else if (action == "playlist") {
    recording::Index index;
    recording::Head head;
    if (!recording::ReadHead(fd, size, static_cast<int>(sid), &head) ||
        !recording::BuildIndex(fd, size, static_cast<int>(sid),
                               live::VideoPlaysAsIs(head.codecs) ? kSegmentSeconds : kTranscodedSegmentSeconds,
                               &index)) {
      close(fd);
      return Fail(415, "error_recording_notts", kLineNotTs);
    }
    // A recording still being made: the segments so far, the one at the
    // end only once the next key frame closes it; the player asks again.
    const bool growing = jsonx::IntAt(*entry, "status") == event_status::kRecording;
    std::vector<std::pair<recording::Cut, int64_t>> segs;  // cut, end time
    for (size_t i = 0; i < index.cuts.size(); ++i) {
      const bool last = i + 1 == index.cuts.size();
      if (last && growing) break;
      segs.push_back({index.cuts[i], last ? index.end_pts : index.cuts[i + 1].pts});
    }
    double longest = 1;
    for (const auto& s : segs) longest = std::max(longest, double(s.second - s.first.pts) / recording::kPtsHz);
    std::string m3u = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" +
                      std::to_string(static_cast<long long>(longest + 0.999)) +
                      "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:" + (growing ? "EVENT" : "VOD") +
                      "\n#EXT-X-INDEPENDENT-SEGMENTS\n";
    for (size_t i = 0; i < segs.size(); ++i) {
      const uint64_t from = segs[i].first.offset;
      const uint64_t to = i + 1 < index.cuts.size() ? index.cuts[i + 1].offset : size;
      char inf[64];
      std::snprintf(inf, sizeof inf, "#EXTINF:%.3f,\n",
                    double(segs[i].second - segs[i].first.pts) / recording::kPtsHz);
      m3u += inf;
      m3u += "recording.cgi?action=segment&" + key + "&from=" + std::to_string(from) +
             "&to=" + std::to_string(to) + "\n";
    }
    if (!growing) m3u += "#EXT-X-ENDLIST\n";
    answered_ = true;
    ok = WriteText("Status: 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
                   "Cache-Control: no-store\r\nContent-Length: " + std::to_string(m3u.size()) +
                   "\r\n\r\n" + m3u);
  } else {
    unsigned long long from = 0, to = 0;
    if (!ParseNumber(web_.In("from", ""), &from) || !ParseNumber(web_.In("to", ""), &to)) {
      close(fd);
      return Fail(400, "error_param_invalid", kLineParam);
    }
    recording::Head head;
    if (!recording::ReadHead(fd, size, static_cast<int>(sid), &head)) {
      close(fd);
      return Fail(415, "error_recording_notts", kLineNotTs);
    }
    std::string bytes = recording::SegmentBytes(fd, size, head, from, to);
    if (bytes.empty()) {
      close(fd);
      return Fail(416, "error_recording_range", kLineRange);
    }
    if (!live::PassesUntouched(head.codecs)) {
      std::string made;
      if (!Transcode(recording::SegmentTranscodeArgs(head.codecs), bytes, &made)) {
        CgiLog(kUnit, __LINE__, "transcoding %s [%llu, %llu) failed", real.c_str(), from, to);
        close(fd);
        return Fail(500, "error_system", kLineSystem);
      }
      bytes.swap(made);
    }
    answered_ = true;
    ok = WriteText("Status: 200 OK\r\nContent-Type: video/mp2t\r\nCache-Control: private, max-age=3600\r\n"
                   "Content-Length: " + std::to_string(bytes.size()) + "\r\n\r\n") &&
         WriteText(bytes);
  }
  close(fd);
  return ok;
}
