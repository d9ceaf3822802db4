// Test harness: temporary roots, the real daemon started inside one, an HTTP
// client and a command-socket client.  Every daemon test gets its own short
// root (Unix socket paths are limited to 107 bytes) and its own port, so the
// slow cases run in parallel.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace th {

// Built binaries and the source tree.
std::string BinDir();
std::string SourceDir();

// A directory under /tmp laid out as a minimal root (var/packages/Vidara/etc,
// var/log, var/run) and removed with everything in it on destruction.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  // Absolute path of a system path inside this root ("/var/log/x" -> root + it).
  std::string at(const std::string& abs) const { return path_ + abs; }
  // Writes a file (creating parent directories).
  void write(const std::string& abs, const std::string& content, mode_t mode = 0644) const;
  // Reads a file ("" when missing).
  std::string read(const std::string& abs) const;
  bool exists(const std::string& abs) const;
  void mkdirs(const std::string& abs) const;
  // Package etc directory shorthand.
  std::string etc(const std::string& name) const { return at("/var/packages/Vidara/etc/" + name); }

 private:
  std::string path_;
};

// Sets ORVODTV_ROOT (and restores the old value) for in-process tests.
class ScopedRoot {
 public:
  explicit ScopedRoot(const std::string& root);
  ~ScopedRoot();

 private:
  std::string old_;
  bool had_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A deadline stretched by ORVODTV_TEST_SLOWDOWN (a whole factor, 1 to 20):
// sanitizer builds run the same waits several times slower.  WaitFor and
// Run apply it themselves.
std::chrono::milliseconds Stretch(std::chrono::milliseconds timeout);

// Polls `pred` every 20 ms until it holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

struct RunResult {
  int status = -1;   // exit status, or 128 + signal, -1 when it could not run
  std::string out;   // standard output
};

// Runs a program (no shell) with extra environment variables, waits for it.
RunResult Run(const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& env = {},
              std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

// A program of ours left running while a case talks to it: standard input
// from /dev/null, standard output and error appended to `output_file` (none:
// /dev/null), `env` added to ours.  A case that leaves it running has it
// killed on destruction (SIGKILL, so helpers with a parent-death signal go
// along).
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
             const std::string& output_file = "");
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  void signal(int sig) const;
  // Exit status (128 + signal when killed), or -1 while still running after
  // `timeout` (stretched as WaitFor's).
  int wait(std::chrono::milliseconds timeout);
  // Sends `sig` and waits for the end; the exit status, -1 when it did not end.
  int stop(int sig, std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

struct HttpReply {
  bool answered = false;  // a status line came back
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case, last one kept
  std::string body;
};

// One request to `url` with extra headers ("Name: value"); `body` is sent
// for any method but GET and HEAD.  The tests' one HTTP client.
HttpReply Fetch(const std::string& url, const std::string& method = "GET",
                const std::vector<std::string>& headers = {}, const std::string& body = "");

// One request to 127.0.0.1:port.  `body` is sent as is with `content_type`
// (none when empty).
HttpReply Http(int port, const std::string& method, const std::string& body,
               const std::string& content_type = "application/x-www-form-urlencoded",
               const std::string& path = "/");
inline HttpReply Post(int port, const std::string& body) { return Http(port, "POST", body); }

// One command-socket exchange; -1 when it failed.  `raw` is sent as is.
int SendCommandRaw(const std::string& socket_path, const std::string& raw,
                   std::string* reply = nullptr);

// The real daemon in a root.
class Daemon {
 public:
  explicit Daemon(const TempRoot& root, std::map<std::string, std::string> env = {});
  ~Daemon();  // stops it if still running

  // Starts build/bin/orvodtv and waits until it answers on its port.
  bool start(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
  // SIGTERM and wait for the process to go away.
  bool stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool alive() const;
  HttpReply post(const std::string& body) const { return Post(port_, body); }
  int command(int code) const;
  const std::map<std::string, std::string>& env() const { return env_; }
  std::string log() const;

 private:
  const TempRoot& root_;
  std::map<std::string, std::string> env_;
  int port_;
  pid_t pid_ = 0;
};

// Whether a Unix socket at `path` is listening (kernel socket table).
bool UnixListening(const std::string& path);

// Reads the pid from a pid file ("%ld" and a NUL); 0 when missing.
pid_t ReadPid(const std::string& pidfile);

// Whether a process exists and is not a zombie.
bool ProcessAlive(pid_t pid);

}  // namespace th
