/*
 * Builds throwaway root directories under /tmp, runs programs as children, either to completion
 * with their standard output captured or in the background, and talks to the daemon over HTTP
 * through libcurl and over its Unix command socket. Daemon ties these together: it takes a
 * TempRoot and a port from FreePort and launches the daemon binary through Run. It then uses
 * WaitFor on the pid file, an HTTP probe and the kernel's Unix socket table to learn when the
 * daemon is ready. Every wait goes through Stretch, so one environment variable scales all
 * deadlines, and a Daemon holds a reference to its TempRoot, which must outlive it.
 */
#include "tests/support/harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace th {

// Both paths come from compile-time macros, so they do not depend on the working directory.
std::string BinDir() { return ORVODTV_BUILD_BIN; }
std::string SourceDir() { return ORVODTV_SOURCE_DIR; }

namespace {
// nftw callback that deletes each entry and always returns 0, so the walk goes on past an entry
// that could not be removed.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// Creates every prefix in turn, ignoring errors such as EEXIST; "/tmp/odtAB/var/log" calls mkdir
// on /tmp, /tmp/odtAB, /tmp/odtAB/var and /tmp/odtAB/var/log.
void MkdirP(const std::string& path) {
  std::string cur;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty()) {
      if (cur.empty()) cur = "";
      continue;
    }
    cur += "/" + part;
    mkdir(cur.c_str(), 0755);
  }
}
}  // namespace

TempRoot::TempRoot() {
  // The short template keeps socket paths inside the root under the Unix path limit.
  char tmpl[] = "/tmp/odtXXXXXX";
  char* d = mkdtemp(tmpl);
  if (!d) abort();
  path_ = d;
  // mkdtemp creates the directory with mode 0700; widening it to 0755 lets processes under other
  // users traverse the tree.
  chmod(path_.c_str(), 0755);
  mkdirs("/var/packages/Vidara/etc");
  mkdirs("/var/log");
  mkdirs("/var/run");
}

TempRoot::~TempRoot() {
  // Setting ORVODTV_KEEP_ROOT leaves the tree on disk for inspection.
  if (std::getenv("ORVODTV_KEEP_ROOT")) return;
  // FTW_DEPTH visits a directory's contents before the directory itself, so remove() only meets
  // empty directories; FTW_PHYS deletes symlinks themselves rather than following them.
  nftw(path_.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS);
}

void TempRoot::mkdirs(const std::string& abs) const { MkdirP(path_ + abs); }

// Written beside the target and renamed over it, as the system's own writers
// do: a daemon reading the file at that moment sees the old or the new
// content, never half of it.
void TempRoot::write(const std::string& abs, const std::string& content, mode_t mode) const {
  std::string p = path_ + abs;
  MkdirP(p.substr(0, p.rfind('/')));
  std::string tmp = p + ".write-tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << content;
  }
  // Setting the mode by chmod afterwards means the umask does not alter it.
  chmod(tmp.c_str(), mode);
  rename(tmp.c_str(), p.c_str());
}

std::string TempRoot::read(const std::string& abs) const {
  std::ifstream f(path_ + abs, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool TempRoot::exists(const std::string& abs) const {
  struct stat st;
  // lstat, so a dangling symlink counts as existing.
  return lstat((path_ + abs).c_str(), &st) == 0;
}

ScopedRoot::ScopedRoot(const std::string& root) {
  const char* o = std::getenv("ORVODTV_ROOT");
  // Keeps "unset" apart from "set to empty" so the destructor restores exactly the prior state.
  had_ = o != nullptr;
  if (o) old_ = o;
  setenv("ORVODTV_ROOT", root.c_str(), 1);
}

ScopedRoot::~ScopedRoot() {
  if (had_)
    setenv("ORVODTV_ROOT", old_.c_str(), 1);
  else
    unsetenv("ORVODTV_ROOT");
}

// Servers of the tests listen on ports below the kernel's ephemeral range
// (32768 and up here): a port the kernel hands out for port 0 may be taken a
// moment later as the local port of some client connection (the e2e cases
// make many), and the daemon would then fail to bind it.  Ports are drawn at
// random, and one that cannot be bound right now is passed over.
int FreePort() {
  static std::atomic<unsigned> seq{0};
  // Mixes pid, clock and a per-process counter so parallel test processes, and repeated calls in
  // one process, start from different seeds.
  unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u ^
                  static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                  (seq.fetch_add(1) * 40503u);
  for (int attempt = 0; attempt < 200; ++attempt) {
    seed = seed * 1103515245u + 12345u;
    // A linear congruential step; if (seed >> 8) % 15000 is 4321, the port tried is 14321.
    int port = 10000 + static_cast<int>((seed >> 8) % 15000);  // 10000..24999
    if (port == 9006) continue;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int one = 1;
    // SO_REUSEADDR lets a port left in TIME_WAIT still count as free, since the daemon can bind it
    // the same way.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return port;
  }
  // 0 when no socket could be created or all 200 draws failed.
  return 0;
}

std::chrono::milliseconds Stretch(std::chrono::milliseconds timeout) {
  // Read once per process; a value of 0, a negative or a non-number gives factor 1 and anything
  // above 20 gives 20, so 500 ms with ORVODTV_TEST_SLOWDOWN=3 becomes 1500 ms.
  static const long factor = [] {
    const char* v = getenv("ORVODTV_TEST_SLOWDOWN");
    long f = v ? strtol(v, nullptr, 10) : 1;
    return f < 1 ? 1L : f > 20 ? 20L : f;
  }();
  return timeout * factor;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + Stretch(timeout);
  for (;;) {
    // The predicate runs before the deadline is checked, so it is tried at least once even with a
    // zero timeout.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Background::Background(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env, const std::string& output_file) {
  // Built before fork: the child of a threaded test binary may only make
  // system calls.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Entries whose name is overridden by `env` are dropped so the child sees only the new value.
    if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (const auto& kv : env) envs.push_back(kv.first + "=" + kv.second);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDWR);
    int out = output_file.empty() ? -1
                                  : open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(devnull, 0);
    dup2(out >= 0 ? out : devnull, 1);
    dup2(out >= 0 ? out : devnull, 2);
    // execve takes args[0] as a path with no PATH search; a failed exec ends the child with 127,
    // which wait() then reports.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
}

Background::~Background() {
  // Only a child not yet reaped is killed, so a pid that wait() already collected, and the system
  // may have reused, is left alone.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

void Background::signal(int sig) const {
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

int Background::wait(std::chrono::milliseconds timeout) {
  // Once reaped, the stored status is returned without another waitpid.
  if (pid_ <= 0 || status_ >= 0) return status_;
  WaitFor(
      [&] {
        int st;
        if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
        // A child killed by SIGTERM (15) gives 143.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      timeout);
  return status_;
}

int Background::stop(int sig, std::chrono::milliseconds timeout) {
  signal(sig);
  return wait(timeout);
}

RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              std::chrono::milliseconds timeout) {
  RunResult r;
  int out[2];
  // On failure status stays -1.
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  if (pid == 0) {
    // dup2 clears close-on-exec on fd 1, so only the write end copied to standard output survives
    // exec; standard error stays the test's own.
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) dup2(devnull, 0);
    for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent must drop its write end, or read would never see end of file.
  close(out[1]);
  auto deadline = std::chrono::steady_clock::now() + Stretch(timeout);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    struct pollfd p = {out[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    // A poll timeout loops back to find no time left and kill the child; an interrupted poll just
    // retries.
    if (n <= 0) continue;
    ssize_t got = read(out[0], buf, sizeof buf);
    // End of file arrives once every holder of the write end has closed it, so a descendant that
    // keeps standard output open holds Run until the deadline.
    if (got <= 0) break;
    r.out.append(buf, static_cast<size_t>(got));
  }
  close(out[0]);
  int st = 0;
  // Blocks until the child is reaped, retrying on EINTR; after a SIGKILL this is prompt.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

namespace {
size_t Collect(char* ptr, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(ptr, size * n);
  // Returning the full count tells libcurl everything was taken; any other count aborts the
  // transfer.
  return size * n;
}

size_t CollectHeader(char* ptr, size_t size, size_t n, void* ud) {
  // Called once per header line, status line and final blank line included; those have no colon
  // and are skipped.
  std::string line(ptr, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // "Content-Length: 12\r\n" is stored as "content-length" -> "12", and a repeated header
    // overwrites the earlier one.
    for (char& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    (*static_cast<std::map<std::string, std::string>*>(ud))[name] = value;
  }
  return size * n;
}

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
}  // namespace

HttpReply Fetch(const std::string& url, const std::string& method,
                const std::vector<std::string>& extra, const std::string& body) {
  // A function-local static, so curl_global_init runs once, on first use.
  static CurlInit init;
  HttpReply r;
  CURL* c = curl_easy_init();
  if (!c) return r;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters in threaded test
  // binaries; NOPROXY "*" ignores any proxy set in the environment.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(Stretch(std::chrono::milliseconds(120000)).count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  struct curl_slist* headers = nullptr;
  for (const auto& h : extra) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    // Giving the size explicitly lets the body contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // POSTFIELDS alone makes a POST; other verbs such as PUT or DELETE keep the body and replace
    // the method name.
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    // answered means a transfer completed, whatever the HTTP status; a connection refused or a
    // timeout leaves it false.
    r.answered = true;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

HttpReply Http(int port, const std::string& method, const std::string& body,
               const std::string& content_type, const std::string& path) {
  // No content type at all when none is given: curl would add a form's.
  std::vector<std::string> headers = {content_type.empty() ? "Content-Type:" : "Content-Type: " + content_type,
                                      "Expect:"};
  // The empty "Expect:" header stops libcurl sending "Expect: 100-continue" and waiting before
  // larger bodies.
  return Fetch("http://127.0.0.1:" + std::to_string(port) + path, method, headers, body);
}

int SendCommandRaw(const std::string& socket_path, const std::string& raw, std::string* reply) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  // Rejects paths that leave no room for a terminating NUL in sun_path.
  if (socket_path.size() >= sizeof a.sun_path) {
    close(fd);
    return -1;
  }
  memcpy(a.sun_path, socket_path.data(), socket_path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a),
              static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size())) != 0) {
    close(fd);
    return -1;
  }
  // An empty `raw` sends nothing but still reads the reply; MSG_NOSIGNAL turns a closed peer into
  // an error instead of SIGPIPE.
  if (!raw.empty() && send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) < 0) {
    close(fd);
    return -1;
  }
  std::string got;
  char buf[64];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Reads until the daemon closes the connection.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (reply) *reply = got;
  if (got.empty()) return -1;
  // strtol takes the leading number: "3\n" gives 3, a reply without digits gives 0.
  return static_cast<int>(strtol(got.c_str(), nullptr, 10));
}

pid_t ReadPid(const std::string& pidfile) {
  std::ifstream f(pidfile, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // strtol stops at the NUL or newline; an empty or missing file gives 0.
  return static_cast<pid_t>(strtol(s.c_str(), nullptr, 10));
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return false;
  std::string line;
  std::getline(f, line);
  // The command name in parentheses may contain ')' or spaces, so the last ')' is used; in "1234
  // (a) b) S 1 ..." the state 'S' sits two characters after it.
  size_t rp = line.rfind(')');
  if (rp == std::string::npos || rp + 2 >= line.size()) return false;
  // Z is a zombie and X a dead task, both reported as gone.
  return line[rp + 2] != 'Z' && line[rp + 2] != 'X';
}

Daemon::Daemon(const TempRoot& root, std::map<std::string, std::string> env)
    : root_(root), env_(std::move(env)), port_(FreePort()) {
  // Set after the caller's map is taken, so these two values always win over the caller's.
  env_["ORVODTV_ROOT"] = root_.path();
  env_["ORVODTV_HTTP_PORT"] = std::to_string(port_);
}

Daemon::~Daemon() {
  if (alive()) stop();
}

bool Daemon::alive() const { return ProcessAlive(pid_); }

bool UnixListening(const std::string& path) {
  std::ifstream f("/proc/net/unix");
  std::string line;
  while (std::getline(f, line)) {
    // /proc/net/unix lines end with the socket path, so a suffix match finds the entry.
    if (line.size() < path.size() ||
        line.compare(line.size() - path.size(), path.size(), path) != 0)
      continue;
    std::istringstream in(line);
    std::string num, refs, proto, flags;
    in >> num >> refs >> proto >> flags;
    if (flags == "00010000") return true;  // __SO_ACCEPTCON
  }
  return false;
}

bool Daemon::start(std::chrono::milliseconds timeout) {
  // The launcher must exit 0; Run waits for its standard output to close, and `timeout` bounds
  // this step and the next one separately.
  RunResult r = Run({BinDir() + "/orvodtv"}, env_, timeout);
  if (r.status != 0) return false;
  std::string pidfile = root_.at("/var/run/orvodtv.pid");
  bool up = WaitFor(
      [&] {
        // Re-read each round because the pid file may appear after the launcher exits.
        pid_ = ReadPid(pidfile);
        // Any HTTP answer, whatever its status, counts as up.
        return pid_ > 0 && Http(port_, "PUT", "").answered;
      },
      timeout);
  // The HTTP server answers a moment before the main loop listens on its
  // command socket; give the loop a short while so a first command does not
  // meet a closed door.  Cases whose socket cannot be set up just wait it out.
  if (up) WaitFor([&] { return UnixListening(root_.etc("dtv_socket_daemon")); },
                  std::chrono::milliseconds(3000));
  // The result of the socket wait is ignored; only the HTTP readiness decides.
  return up;
}

bool Daemon::stop(std::chrono::milliseconds timeout) {
  // Never started, so there is nothing to stop.
  if (pid_ <= 0) return true;
  kill(pid_, SIGTERM);
  // No escalation to SIGKILL; false means the process outlived the timeout.
  return WaitFor([&] { return !ProcessAlive(pid_); }, timeout);
}

int Daemon::command(int code) const {
  // The code goes out as decimal text: 7 is sent as "7".
  return SendCommandRaw(root_.etc("dtv_socket_daemon"), std::to_string(code));
}

std::string Daemon::log() const { return root_.read("/var/log/orvodtv.log"); }

}  // namespace th
