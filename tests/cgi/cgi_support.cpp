/*
 * FakeDaemon listens on a loopback port the kernel picks and publishes it in ORVODTV_HTTP_PORT. A
 * background thread takes one request per connection, records its body and replies with the text
 * registered for that exact body, or with a success object. SetCgiEnv, Enc and Form build the CGI
 * environment and form bodies. WritePlatform and InstallIndexers lay files out under a TempRoot.
 * Lighttpd writes a config, forks lighttpd to serve the CGI programs (with basic auth under
 * /protected/), and curl sends requests through it.
 */
#include "tests/cgi/cgi_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/common/jsonx.h"

namespace cgit {

FakeDaemon::FakeDaemon() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads back the port it chose.
  a.sin_port = 0;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 16) == 0) {
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // setenv changes the environment of the whole process and of its children, and the destructor
  // unsets it, so two live instances would overwrite each other's value.
  setenv("ORVODTV_HTTP_PORT", std::to_string(port_).c_str(), 1);
  thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
  // serve checks stop_ after each poll of at most 50 ms, so join waits for that turn plus any
  // request in flight, which can take up to its 5 s deadline.
  stop_ = true;
  thread_.join();
  close(fd_);
  unsetenv("ORVODTV_HTTP_PORT");
}

void FakeDaemon::answer(const std::string& body, const std::string& reply) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_[body] = reply;
}

std::vector<std::string> FakeDaemon::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

int FakeDaemon::count(const std::string& body) const {
  int n = 0;
  // Matching is on whole bodies, and it runs over a copy taken under the lock.
  for (const auto& b : received()) n += b == body;
  return n;
}

void FakeDaemon::serve() {
  while (!stop_) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string req;
    char buf[4096];
    // `need` stays npos until the head is complete; after that it is the head length, plus 4 for
    // the blank line, plus Content-Length.
    size_t need = std::string::npos;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd q = {c, POLLIN, 0};
      if (poll(&q, 1, 100) <= 0) continue;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      size_t end = req.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        size_t length = 0;
        std::string head = req.substr(0, end);
        // Lowercasing makes the header name match in any case; 15 is the length of
        // "content-length:". For a head ending at 80 with "Content-Length: 17", strtoul skips the
        // space and gives 17, so need is 101.
        for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t cl = head.find("content-length:");
        if (cl != std::string::npos) length = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
        need = end + 4 + length;
      }
      // The loop also ends when the client closes or after 5 s, and a body cut short is still
      // recorded.
      if (need != std::string::npos && req.size() >= need) break;
    }
    std::string body;
    size_t end = req.find("\r\n\r\n");
    if (end != std::string::npos) body = req.substr(end + 4);
    // This reply is used when answer() registered nothing for this body.
    std::string reply = R"({"success":true})";
    {
      std::lock_guard<std::mutex> lock(mu_);
      received_.push_back(body);
      auto it = replies_.find(body);
      if (it != replies_.end()) reply = it->second;
    }
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply;
    // Each connection gets one write and is then closed, so one request is served per connection.
    ssize_t ignored = write(c, resp.data(), resp.size());
    (void)ignored;
    close(c);
  }
}

void SetCgiEnv(const Request& req) {
  // Unsetting stops a value left by an earlier request from leaking into this one.
  auto set = [](const char* name, const std::string& v, bool present) {
    if (present)
      setenv(name, v.c_str(), 1);
    else
      unsetenv(name);
  };
  set("REMOTE_USER", req.user, !req.user.empty());
  set("REQUEST_METHOD", req.method, true);
  set("QUERY_STRING", req.query, true);
  set("CONTENT_TYPE", req.content_type, req.method == "POST");
  // A negative content_length sends the real body size, e.g. "3" for "a=1"; a value of 0 or more
  // lets a test declare a length that differs from the body.
  long len = req.content_length >= 0 ? req.content_length : static_cast<long>(req.body.size());
  set("CONTENT_LENGTH", std::to_string(len), req.method == "POST");
}

Response ParseResponse(bool ok, const std::string& raw) {
  Response r;
  r.ok = ok;
  r.raw = raw;
  // Without a blank line, only ok and raw are filled in.
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.header = raw.substr(0, end);
  r.json_ok = jsonx::Parse(raw.substr(end + 4), r.json);
  return r;
}

std::string Enc(const std::string& v) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    // Unreserved characters pass through, and every other byte becomes %XX in uppercase hex, so "a
    // b&" becomes "a%20b%26" (space is not turned into '+').
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string Form(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string out;
  for (const auto& p : kv) {
    if (!out.empty()) out += '&';
    // Keys are sent as they are; only values are encoded.
    out += p.first + "=" + Enc(p.second);
  }
  return out;
}

void WritePlatform(const th::TempRoot& root, const std::vector<std::string>& privileged,
                   const std::string& shares_json) {
  Json::Value priv(Json::objectValue);
  // The privileged users are listed under this key, and shares_json is written verbatim.
  Json::Value& list = priv["ORVO.ZEP.Vidara.AppInstance"];
  list = Json::Value(Json::arrayValue);
  for (const auto& u : privileged) list.append(u);
  root.write("/etc/orvo/privileges.json", jsonx::Compact(priv));
  root.write("/etc/orvo/shares.json", shares_json);
}

void InstallIndexers(const th::TempRoot& root) {
  struct { const char* built; const char* installed; } progs[] = {
      {"orvoindex", "/usr/orvo/bin/orvoindex"},
      {"orvovideoindex", "/var/packages/Vidara/target/bin/orvovideoindex"},
  };
  for (const auto& p : progs) {
    std::string dest = root.at(p.installed);
    // The parent directory of the installed path is created before the built binary is copied in
    // and made executable.
    root.mkdirs(std::string(p.installed).substr(0, std::string(p.installed).rfind('/')));
    std::ifstream in(th::BinDir() + "/" + p.built, std::ios::binary);
    std::ofstream out(dest, std::ios::binary);
    out << in.rdbuf();
    out.close();
    chmod(dest.c_str(), 0755);
  }
}

Lighttpd::Lighttpd(const th::TempRoot& root, const std::map<std::string, std::string>& users,
                   int daemon_port)
    : root_(root) {
  // Both areas link to the same built programs. auth.require below guards only /protected/, and a
  // failed symlink returns before any server is started.
  for (const char* area : {"/www/protected", "/www/open"}) {
    root.mkdirs(area);
    for (const char* prog : {"tvstatus.cgi", "videofolder.cgi", "recording.cgi"}) {
      std::string link = root.at(std::string(area) + "/" + prog);
      if (symlink((th::BinDir() + "/" + prog).c_str(), link.c_str()) != 0) return;
    }
  }
  std::string passwords;
  for (const auto& u : users) passwords += u.first + ":" + u.second + "\n";
  // The plain backend reads user:password lines.
  root.write("/www-conf/users", passwords, 0600);

  port_ = th::FreePort();
  // cgi.assign with an empty handler runs each .cgi directly, and setenv hands every CGI the root
  // and the daemon's port.
  std::string conf =
      "server.document-root = \"" + root.at("/www") + "\"\n"
      "server.bind = \"127.0.0.1\"\n"
      "server.port = " + std::to_string(port_) + "\n"
      "server.errorlog = \"" + root.at("/www-conf/error.log") + "\"\n"
      "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_cgi\", \"mod_setenv\")\n"
      "cgi.assign = (\".cgi\" => \"\")\n"
      "server.stream-response-body = 2\n"
      "setenv.add-environment = (\"ORVODTV_ROOT\" => \"" + root.path() + "\", "
      "\"ORVODTV_HTTP_PORT\" => \"" + std::to_string(daemon_port) + "\")\n"
      "auth.backend = \"plain\"\n"
      "auth.backend.plain.userfile = \"" + root.at("/www-conf/users") + "\"\n"
      "auth.require = (\"/protected/\" => (\"method\" => \"basic\", \"realm\" => \"orvo\", "
      "\"require\" => \"valid-user\"))\n";
  root.write("/www-conf/lighttpd.conf", conf);

  pid_t pid = fork();
  if (pid == 0) {
    // The child keeps stderr but takes stdin and stdout from /dev/null. -D keeps lighttpd in the
    // foreground so `pid` is the server itself, and 127 reports a failed exec.
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    execl("/usr/sbin/lighttpd", "lighttpd", "-D", "-f", root.at("/www-conf/lighttpd.conf").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return;
  pid_ = pid;
  // The wait ends once the server answers a GET on /open/ or its process exits; which of the two
  // happened is checked next.
  bool up = th::WaitFor([&] {
    if (!th::ProcessAlive(pid_)) return true;
    return th::Http(port_, "GET", "", "", "/open/").answered;
  });
  // On a timeout or an exit the child is killed and reaped, and pid_ = -1 makes the destructor do
  // nothing.
  if (!up || !th::ProcessAlive(pid_)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

Lighttpd::~Lighttpd() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int st;
  // SIGTERM gets 5 s to take effect before SIGKILL.
  if (!th::WaitFor([&] { return waitpid(pid_, &st, WNOHANG) == pid_; },
                   std::chrono::milliseconds(5000))) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
  }
}

th::RunResult Lighttpd::curl(const std::string& path, const std::string& userpass,
                             const std::string& form,
                             const std::vector<std::string>& headers) const {
  // --noproxy "*" keeps loopback requests away from any proxy variables. --data-binary sends the
  // form as it is and makes curl use POST.
  std::vector<std::string> argv{"/usr/bin/curl", "-s", "--noproxy", "*", "--max-time", "90"};
  if (!userpass.empty()) {
    argv.push_back("-u");
    argv.push_back(userpass);
  }
  if (!form.empty()) {
    argv.push_back("--data-binary");
    argv.push_back(form);
  }
  for (const auto& h : headers) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
  return th::Run(argv);
}

std::string Lighttpd::error_log() const { return root_.read("/www-conf/error.log"); }

}  // namespace cgit
