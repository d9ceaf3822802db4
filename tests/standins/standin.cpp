// vlc-standin: one program that stands in for the package's tuner, player,
// scanner and guide grabber in a test root.  Tests link it as
// <root>/var/packages/Vidara/target/bin/{tune,cvlc,scan,orvodvbepg}; the
// name it is started under picks the role.
//
// Behaviour comes from the environment, and from <root>/standin.env
// (KEY=VALUE lines, read at every start, overriding the environment) so a
// test can change it between two commands to the same daemon.  Keys carry
// the role's prefix (TUNE_, CVLC_, SCAN_, EPG_):
//   <P>_EXIT_AT_ONCE=n     end at once with status n
//   <P>_EXIT_AFTER_MS=ms   end by itself after ms with <P>_EXIT_STATUS (0)
//   <P>_IGNORE_SIGINT=1    stay deaf to SIGINT
//   <P>_SIGINT_STATUS=n    status when ending on SIGINT (0)
//   TUNE_NO_LISTEN=1       never open the stream socket (never confirms)
//   TUNE_LISTEN_DELAY_MS   wait this long before listening
//   TUNE_STREAM_FILE=path  serve this file's bytes (else null TS packets)
//   TUNE_REFUSE=1          refuse the daemon's requests for further services
//                          (else answer "serving <sid>" and "dropped <sid>")
//   CVLC_RECORD_BYTES=n    bytes written into a file output (18800)
//   SCAN_CHANNELS=text     channel list written to -F ("\n" for line ends)
//   SCAN_COUNT=n           "scaned_count" of the final progress
//   SCAN_FAILS=1           a scan that cannot go on: progress -2, the list
//                          left as it is (end as <P>_EXIT_AFTER_MS says)
//   EPG_EVENT_START=t      start time of the guide event written per channel
// Every start is recorded as one JSON line (pid, argv) in
// <root>/standin/<role>.log, so tests can see the argument vectors; the
// tuner's requests from the daemon (lines on its standard input, when that
// is a socket) go to <root>/standin/tune.requests as they came.
//
// The tuner's socket listing must name a program containing "vlc": the
// tuner re-executes itself under the name "vlc-tune-standin" (same pid)
// before it listens.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_role;    // "tune", "cvlc", "scan", "epg"
std::string g_prefix;  // "TUNE_" ...
volatile sig_atomic_t g_sigint = 0;

std::string Root() {
  const char* r = getenv("ORVODTV_ROOT");
  return r ? r : "";
}

std::string Env(const std::string& key, const std::string& def = "") {
  const char* v = getenv((g_prefix + key).c_str());
  return v ? v : def;
}

long EnvInt(const std::string& key, long def) {
  std::string v = Env(key);
  if (v.empty()) return def;
  return strtol(v.c_str(), nullptr, 10);
}

void LoadEnvFile() {
  std::ifstream f(Root() + "/standin.env");
  std::string line;
  while (std::getline(f, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
  }
}

void MkdirP(const std::string& path) {
  for (size_t pos = 1; pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string d = path.substr(0, pos);
    if (!d.empty()) mkdir(d.c_str(), 0755);
  }
  mkdir(path.c_str(), 0755);
}

std::string JsonText(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

void RecordStart(int argc, char** argv) {
  std::string dir = Root() + "/standin";
  MkdirP(dir);
  std::string line = "{\"pid\":" + std::to_string(getpid()) + ",\"argv\":[";
  for (int i = 0; i < argc; ++i) line += (i ? "," : "") + JsonText(argv[i]);
  line += "]}\n";
  int fd = open((dir + "/" + g_role + ".log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd >= 0) {
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
  }
}

void OnSigint(int) { g_sigint = 1; }

// Sleeps until `ms` passed (ms < 0: for ever) or SIGINT came; true on SIGINT.
bool WaitOrSigint(long ms) {
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (;;) {
    if (g_sigint) return true;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
    if (ms >= 0 && elapsed >= ms) return false;
    usleep(10000);
  }
}

// The common ending: by itself after <P>_EXIT_AFTER_MS (or `own_ms`), or on
// SIGINT.  Never returns.
[[noreturn]] void RunUntilEnd(long own_ms) {
  long ms = EnvInt("EXIT_AFTER_MS", own_ms);
  if (WaitOrSigint(ms)) _exit(static_cast<int>(EnvInt("SIGINT_STATUS", 0)));
  _exit(static_cast<int>(EnvInt("EXIT_STATUS", 0)));
}

std::string EtcDir() { return Root() + "/var/packages/Vidara/etc"; }

// Service id of the channel titled `title` in the channel list: the number
// after the line's last colon.
int ServiceIdOf(const std::string& title) {
  std::ifstream f(EtcDir() + "/channels.conf");
  std::string line;
  while (std::getline(f, line)) {
    size_t c = line.find(':');
    if (c == std::string::npos || line.substr(0, c) != title) continue;
    return atoi(line.c_str() + line.rfind(':') + 1);
  }
  return -1;
}

// ---- tune ------------------------------------------------------------------

std::string StreamBytes() {
  std::string file = Env("STREAM_FILE");
  if (!file.empty()) {
    std::ifstream f(file, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string pkt(188, '\xff');
  pkt[0] = 0x47;
  pkt[1] = 0x1f;
  pkt[2] = static_cast<char>(0xff);
  pkt[3] = 0x10;
  std::string out;
  for (int i = 0; i < 64; ++i) out += pkt;
  return out;
}

void ServeClient(int fd, std::string body) {
  struct timeval tv = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[2048];
  ssize_t n = recv(fd, buf, sizeof buf, 0);  // the request; its content does not matter
  (void)n;
  std::string head = "HTTP/1.0 200 OK\r\nContent-Type: video/MP2T\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  std::string all = head + body;
  size_t off = 0;
  while (off < all.size()) {
    ssize_t w = send(fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  close(fd);
}

// Reads the daemon's request lines, logs each and answers it as the tuner
// does for a channel of its multiplex.  False once the daemon's end closed.
bool AnswerRequests(std::string* pending) {
  char buf[512];
  ssize_t n = read(0, buf, sizeof buf);
  if (n <= 0) return false;
  pending->append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = pending->find('\n')) != std::string::npos) {
    const std::string line = pending->substr(0, nl);
    pending->erase(0, nl + 1);
    std::ofstream(Root() + "/standin/tune.requests", std::ios::app) << line << "\n";
    std::string answer;
    if (line.compare(0, 6, "serve ") == 0)
      answer = Env("REFUSE") == "1" ? "refused " + line.substr(6) + " not in this multiplex"
                                    : "serving " + line.substr(6);
    else if (line.compare(0, 5, "drop ") == 0)
      answer = "dropped " + line.substr(5);
    else
      answer = "error " + line;
    answer += "\n";
    if (write(0, answer.data(), answer.size()) < 0) return false;
  }
  return true;
}

[[noreturn]] void RunTune(int argc, char** argv) {
  if (argc < 2) _exit(2);
  int sid = ServiceIdOf(argv[1]);
  if (sid <= 0 || sid > 65535) _exit(3);
  if (Env("NO_LISTEN") == "1") RunUntilEnd(-1);
  if (WaitOrSigint(EnvInt("LISTEN_DELAY_MS", 0)))
    _exit(static_cast<int>(EnvInt("SIGINT_STATUS", 0)));

  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(sid));
  inet_pton(AF_INET, "127.0.0.126", &a.sin_addr);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 8) != 0) {
    std::ofstream(Root() + "/standin/tune.err", std::ios::app)
        << "cannot listen on 127.0.0.126:" << sid << ": " << strerror(errno) << "\n";
    _exit(4);
  }

  std::string body = StreamBytes();
  long own_end = EnvInt("EXIT_AFTER_MS", -1);
  struct stat in_st;
  bool requests = fstat(0, &in_st) == 0 && S_ISSOCK(in_st.st_mode);
  std::string pending;
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (;;) {
    if (g_sigint) _exit(static_cast<int>(EnvInt("SIGINT_STATUS", 0)));
    if (own_end >= 0) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long el = (now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
      if (el >= own_end) _exit(static_cast<int>(EnvInt("EXIT_STATUS", 0)));
    }
    struct pollfd p[2] = {{lfd, POLLIN, 0}, {requests ? 0 : -1, POLLIN, 0}};
    if (poll(p, 2, 20) > 0) {
      if (p[0].revents & POLLIN) {
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) std::thread(ServeClient, c, body).detach();
      }
      if (p[1].revents) requests = AnswerRequests(&pending);
    }
  }
}

// ---- cvlc ------------------------------------------------------------------

// Value of `key` in a chain: dst="..." (quoted) or index=... up to , or }.
std::string ChainValue(const std::string& chain, const std::string& key) {
  size_t p = chain.find(key + "=");
  if (p == std::string::npos) return "";
  p += key.size() + 1;
  if (p < chain.size() && chain[p] == '"') {
    size_t e = chain.find('"', p + 1);
    return chain.substr(p + 1, e == std::string::npos ? std::string::npos : e - p - 1);
  }
  size_t e = chain.find_first_of(",}", p);
  return chain.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// Reads up to `want` bytes of the tuner's stream; fewer when it is not there.
std::string ReadTuner(int sid, size_t want) {
  std::string got;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(sid));
  inet_pton(AF_INET, "127.0.0.126", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char req[] = "GET / HTTP/1.0\r\n\r\n";
    send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
    char buf[4096];
    std::string all;
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
    size_t body = all.find("\r\n\r\n");
    if (body != std::string::npos) got = all.substr(body + 4);
  }
  close(fd);
  if (got.size() > want) got.resize(want);
  return got;
}

[[noreturn]] void RunCvlc(int argc, char** argv) {
  if (argc < 4) _exit(2);
  int sid = atoi(argv[1]);
  std::string chain = argv[3];
  long seconds = -1;
  for (int i = 4; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "-t") seconds = atol(argv[i + 1]);

  if (chain.find("access=file") != std::string::npos) {
    std::string dst = ChainValue(chain, "dst");
    size_t want = static_cast<size_t>(EnvInt("RECORD_BYTES", 18800));
    std::string data = want ? ReadTuner(sid, want) : "";
    while (data.size() < want) data += static_cast<char>(0x47);
    int fd = open(dst.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) _exit(1);
    if (!data.empty() && write(fd, data.data(), data.size()) < 0) _exit(1);
    close(fd);
  } else if (chain.find("access=livehttp") != std::string::npos) {
    std::string index = ChainValue(chain, "index");
    std::string dir = index.substr(0, index.rfind('/'));
    std::ofstream(dir + "/livestream-001.ts") << "segment";
    std::ofstream(index) << "#EXTM3U\n#EXTINF:5,\nlivestream-001.ts\n";
  }
  RunUntilEnd(seconds >= 0 ? seconds * 1000 : -1);
}

// ---- scan ------------------------------------------------------------------

void WriteProgress(int progress, const std::string& name, int count) {
  std::string dir = Root() + "/tmp";
  MkdirP(dir);
  std::ofstream(dir + "/orvodtvscan.progress")
      << "{\"progress\":" << progress << ", \"service_name\":" << JsonText(name)
      << ",\"scaned_count\":" << count << "}";
}

[[noreturn]] void RunScan(int argc, char** argv) {
  std::string out;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "-F") out = argv[i + 1];
  if (Env("FAILS") == "1") {
    WriteProgress(-2, "", 0);
    RunUntilEnd(-1);
  }
  std::string text = Env("CHANNELS");
  for (size_t p; (p = text.find("\\n")) != std::string::npos;) text.replace(p, 2, "\n");
  if (!out.empty()) std::ofstream(out) << text;
  WriteProgress(100, "", static_cast<int>(EnvInt("COUNT", 0)));
  RunUntilEnd(-1);
}

// ---- orvodvbepg ------------------------------------------------------------

[[noreturn]] void RunEpg() {
  std::string dir = EtcDir() + "/EPG";
  MkdirP(dir);
  long start = EnvInt("EVENT_START", static_cast<long>(time(nullptr)) + 3600);
  std::ifstream f(EtcDir() + "/channels.conf");
  std::string line;
  while (std::getline(f, line)) {
    size_t c1 = line.find(':');
    if (c1 == std::string::npos) continue;
    int freq = atoi(line.c_str() + c1 + 1);
    int sid = atoi(line.c_str() + line.rfind(':') + 1);
    std::string id = std::to_string(sid) + "@" + std::to_string(freq);
    std::ofstream(dir + "/epg." + id)
        << "{\"unique_id\":\"" << id << "\",\"eventdata\":[{\"start_time\":" << start
        << ",\"duration\":1800,\"event_id\":1,\"event_name\":\"Programme\","
           "\"text_name\":\"About it\",\"finalprogram\":false}]}";
  }
  RunUntilEnd(-1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  if (name.find("tune") != std::string::npos) {
    g_role = "tune";
  } else if (name.find("cvlc") != std::string::npos) {
    g_role = "cvlc";
  } else if (name.find("scan") != std::string::npos) {
    g_role = "scan";
  } else if (name.find("orvodvbepg") != std::string::npos) {
    g_role = "epg";
  } else {
    fprintf(stderr, "vlc-standin: started as %s, no role by that name\n", argv[0]);
    return 2;
  }
  g_prefix = g_role == "epg"    ? "EPG_"
             : g_role == "tune" ? "TUNE_"
             : g_role == "cvlc" ? "CVLC_"
                                : "SCAN_";

  // The socket listing must show the tuner under a name with "vlc" in it.
  if (g_role == "tune" && name.find("vlc") == std::string::npos) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      self[n] = '\0';
      std::vector<char*> args;
      std::string vlc_name = "vlc-tune-standin";
      args.push_back(&vlc_name[0]);
      for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
      args.push_back(nullptr);
      execv(self, args.data());
    }
    return 5;
  }

  LoadEnvFile();
  // The handler before the start is recorded: a test that has seen the
  // start may stop the program at once and find it as deaf as it asked.
  struct sigaction sa = {};
  sa.sa_handler = Env("IGNORE_SIGINT") == "1" ? SIG_IGN : OnSigint;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);

  RecordStart(argc, argv);

  std::string at_once = Env("EXIT_AT_ONCE");
  if (!at_once.empty()) _exit(atoi(at_once.c_str()));

  if (g_role == "tune") RunTune(argc, argv);
  if (g_role == "cvlc") RunCvlc(argc, argv);
  if (g_role == "scan") RunScan(argc, argv);
  RunEpg();
}
