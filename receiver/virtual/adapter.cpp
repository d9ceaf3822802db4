// adapter: reading and checking the virtual adapter's definition file.
#include "receiver/virtual/adapter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace vdvb {

namespace {

// Lets a caller fail in one return statement. err may be null, in which case the message is
// dropped.
bool Fail(std::string* err, const std::string& msg) {
  if (err) *err = msg;
  return false;
}

// An optional integer member within [lo, hi]; absent keeps `*v`.
bool OptInt(const Json::Value& obj, const char* key, int lo, int hi, int* v,
            const std::string& where, std::string* err) {
  // An absent (null) member leaves *v at the caller's default. A present one must be an integer
  // within [lo, hi] inclusive, and where prefixes the message.
  const Json::Value& m = jsonx::Get(obj, key);
  if (m.isNull()) return true;
  if (!jsonx::IsInt(m) || jsonx::Int(m) < lo || jsonx::Int(m) > hi)
    return Fail(err, where + "\"" + key + "\" must be an integer from " + std::to_string(lo) +
                         " to " + std::to_string(hi));
  *v = jsonx::Int(m);
  return true;
}

// The title ends up as the first field of a colon-separated channel list line
// of at most 255 characters, and as the tuner program's argument.
bool ValidTitle(const std::string& t) {
  // Only colons, C0 controls and DEL are refused. Bytes from 0x80 up pass, and the 120 limit
  // counts bytes.
  if (t.empty() || t.size() > 120) return false;
  for (unsigned char c : t)
    if (c == ':' || c < 0x20 || c == 0x7f) return false;
  return true;
}

// A null array leaves out untouched. Otherwise entries are appended in order, and the first bad
// one stops the parse with its index in the message.
bool ParseProgrammes(const Json::Value& arr, std::vector<Programme>* out, const std::string& where,
                     std::string* err) {
  if (arr.isNull()) return true;
  if (!arr.isArray()) return Fail(err, where + "\"programmes\" must be an array");
  for (Json::ArrayIndex i = 0; i < arr.size(); ++i) {
    const Json::Value& p = arr[i];
    std::string at = where + "programme " + std::to_string(i) + ": ";
    Programme pr;
    pr.title = jsonx::StrAt(p, "title");
    pr.description = jsonx::StrAt(p, "description");
    pr.duration = jsonx::IntAt(p, "duration");
    if (pr.title.empty()) return Fail(err, at + "\"title\" must be a non-empty string");
    if (pr.duration < 1) return Fail(err, at + "\"duration\" must be a positive integer (seconds)");
    const Json::Value& content = jsonx::Get(p, "content");
    if (!content.isNull() && !content.isArray())
      return Fail(err, at + "\"content\" must be an array of content bytes");
    // One content descriptor holds at most 127 kinds.
    if (jsonx::Size(content) > 127) return Fail(err, at + "\"content\" holds more than 127 kinds");
    // -1 is the fallback for non-integers, and IsInt is checked as well, so neither a string nor a
    // real passes.
    for (Json::ArrayIndex k = 0; k < jsonx::Size(content); ++k) {
      const Json::Value& b = jsonx::At(content, k);
      int v = jsonx::Int(b, -1);
      if (!jsonx::IsInt(b) || v < 0 || v > 255)
        return Fail(err, at + "\"content\" must hold integers from 0 to 255");
      pr.content.push_back(static_cast<uint8_t>(v));
    }
    // A programme is appended only after all its fields pass.
    out->push_back(pr);
  }
  return true;
}

// Fills out in the order it checks, so a failing member leaves out partly filled, with err naming
// that member.
bool ParseService(const Json::Value& s, Service* out, const std::string& where, std::string* err) {
  out->service_id = jsonx::IntAt(s, "service_id");
  if (out->service_id < 1 || out->service_id > 65535)
    return Fail(err, where + "\"service_id\" must be an integer from 1 to 65535");
  out->title = jsonx::StrAt(s, "title");
  if (!ValidTitle(out->title))
    return Fail(err, where + "\"title\" must be 1 to 120 characters without colons or control characters");
  out->provider = jsonx::StrAt(s, "provider");
  // "h264" is passed as the value for an absent "video", as "mp2" is for "audio" below.
  out->video = jsonx::StrAt(s, "video", "h264");
  if (out->video != "h264" && out->video != "mpeg2")
    return Fail(err, where + "\"video\" must be \"h264\" or \"mpeg2\"");
  // An absent "scrambled" means false; any other non-boolean value is refused rather than
  // converted.
  const Json::Value& scrambled = jsonx::Get(s, "scrambled");
  if (!scrambled.isNull() && !scrambled.isBool()) return Fail(err, where + "\"scrambled\" must be true or false");
  out->scrambled = jsonx::Bool(scrambled, false);
  const Json::Value& number = jsonx::Get(s, "number");
  if (!number.isNull()) {
    // The NIT's 0x83 descriptor holds ten bits; 0 means no number.
    if (!jsonx::IsInt(number) || number.asInt() < 1 || number.asInt() > 1023)
      return Fail(err, where + "\"number\" must be an integer from 1 to 1023");
    // An absent "number" leaves out->number untouched.
    out->number = number.asInt();
  }
  out->audio = jsonx::StrAt(s, "audio", "mp2");
  if (out->audio != "mp2" && out->audio != "aac")
    return Fail(err, where + "\"audio\" must be \"mp2\" or \"aac\"");
  // When a service gives no programmes, PatternFor falls back to the adapter-wide list.
  return ParseProgrammes(jsonx::Get(s, "programmes"), &out->programmes, where, err);
}

}  // namespace

// Resets out, then checks the top-level members, the stream settings, the shared programmes and
// each multiplex in turn, and stops at the first error. On failure out may hold part of the
// definition.
bool ParseAdapter(const Json::Value& doc, Adapter* out, std::string* err) {
  *out = Adapter();
  if (!doc.isObject()) return Fail(err, "the definition must be a JSON object");
  out->name = jsonx::StrAt(doc, "name", "Virtual DVB-T adapter");
  out->cache_dir = jsonx::StrAt(doc, "cache_dir");
  // Only a leading '/' is checked. An empty value passes here and is filled in by LoadAdapter.
  if (!out->cache_dir.empty() && out->cache_dir[0] != '/')
    return Fail(err, "\"cache_dir\" must be an absolute path");
  if (!OptInt(doc, "scan_ms_per_frequency", 0, 60000, &out->scan_ms_per_frequency, "", err) ||
      !OptInt(doc, "guide_ms_per_multiplex", 0, 600000, &out->guide_ms_per_multiplex, "", err))
    return false;
  const Json::Value& st = jsonx::Get(doc, "stream");
  // A missing "stream" reaches OptInt as null, so all four settings keep their defaults.
  if (!st.isNull() && !st.isObject()) return Fail(err, "\"stream\" must be an object");
  if (!OptInt(st, "seconds", 1, 600, &out->stream.seconds, "stream: ", err) ||
      !OptInt(st, "width", 64, 1920, &out->stream.width, "stream: ", err) ||
      !OptInt(st, "height", 64, 1080, &out->stream.height, "stream: ", err) ||
      !OptInt(st, "fps", 1, 60, &out->stream.fps, "stream: ", err))
    return false;
  // Encoders want even picture sizes.
  out->stream.width &= ~1;
  // Rounds an odd size down: 65 becomes 64 and 1079 becomes 1078. The lower bounds are even, so no
  // result falls under them.
  out->stream.height &= ~1;
  if (!ParseProgrammes(jsonx::Get(doc, "programmes"), &out->programmes, "", err)) return false;

  const Json::Value& muxes = jsonx::Get(doc, "multiplexes");
  // Unlike the other members, "multiplexes" is required.
  if (!muxes.isArray()) return Fail(err, "\"multiplexes\" must be an array");
  for (Json::ArrayIndex i = 0; i < muxes.size(); ++i) {
    std::string where = "multiplex " + std::to_string(i) + ": ";
    Multiplex m;
    m.frequency = jsonx::IntAt(muxes[i], "frequency");
    if (m.frequency < 1000000) return Fail(err, where + "\"frequency\" must be an integer in Hz");
    // Each multiplex is compared with all earlier ones, so no two accepted multiplexes lie within
    // kTuneTolerance of each other.
    for (const Multiplex& other : out->multiplexes)
      if (std::llabs(static_cast<long long>(other.frequency) - m.frequency) <= kTuneTolerance)
        return Fail(err, where + "\"frequency\" is too close to another multiplex");
    const Json::Value& sys = jsonx::Get(muxes[i], "delivery_system");
    if (!sys.isNull()) {
      if (!sys.isString() || (sys.asString() != "DVB-T" && sys.asString() != "DVB-T2"))
        return Fail(err, where + "\"delivery_system\" must be \"DVB-T\" or \"DVB-T2\"");
      m.t2 = sys.asString() == "DVB-T2";
    }
    // This check comes after delivery_system, so a "plp" on a DVB-T multiplex is refused.
    if (!jsonx::Get(muxes[i], "plp").isNull()) {
      if (!m.t2) return Fail(err, where + "\"plp\" is for a DVB-T2 multiplex");
      if (!OptInt(muxes[i], "plp", 0, 255, &m.plp, where, err)) return false;
    }
    const Json::Value& cn = jsonx::Get(muxes[i], "cn_db");
    if (!cn.isNull()) {
      if (!cn.isNumeric() || cn.asDouble() < 0 || cn.asDouble() > 60)
        return Fail(err, where + "\"cn_db\" must be a number of dB from 0 to 60");
      m.cn_db = cn.asDouble();
    }
    const Json::Value& capture = jsonx::Get(muxes[i], "capture");
    if (!capture.isNull()) {
      // Only an absolute path is required here. The file itself is opened and checked just below,
      // while the definition is read.
      if (!capture.isString() || capture.asString().empty() || capture.asString()[0] != '/')
        return Fail(err, where + "\"capture\" must be the absolute path of a .ts file");
      if (!jsonx::Get(muxes[i], "services").isNull())
        return Fail(err, where + "a multiplex has either \"services\" or a \"capture\"");
      m.capture = capture.asString();
      std::string why;
      if (!CheckCapture(m.capture, &why)) return Fail(err, where + "\"capture\": " + why);
      out->multiplexes.push_back(m);
      // A capture multiplex is stored without services and skips the service checks.
      continue;
    }
    const Json::Value& svcs = jsonx::Get(muxes[i], "services");
    if (!svcs.isArray()) return Fail(err, where + "\"services\" must be an array");
    // Each service takes 16 PIDs from 0x100 on.
    if (svcs.size() > 400) return Fail(err, where + "more than 400 services");
    // Ids and titles are unique per multiplex only. With the cap of 400, 16 PIDs each from 0x100
    // end below 0x1A00, inside the 13-bit PID range.
    std::set<int> ids;
    // One name twice on a multiplex no viewer could tell apart; on two
    // multiplexes it is a regional variant, as on air (scan tells them apart).
    std::set<std::string> titles;
    for (Json::ArrayIndex j = 0; j < svcs.size(); ++j) {
      Service s;
      std::string at = where + "service " + std::to_string(j) + ": ";
      if (!ParseService(svcs[j], &s, at, err)) return false;
      // insert reports false in second when the value was already present, which flags the
      // duplicate.
      if (!ids.insert(s.service_id).second) return Fail(err, at + "\"service_id\" appears twice");
      if (!titles.insert(s.title).second) return Fail(err, at + "\"title\" appears twice");
      m.services.push_back(s);
    }
    out->multiplexes.push_back(m);
  }
  return true;
}

// Opens the file read-only, requires a regular file, then reads at most 16 packets (3008 bytes)
// from offset 0. Every whole packet read must start with the sync byte.
bool CheckCapture(const std::string& path, std::string* err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(err, "cannot open " + path + ": " + strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Fail(err, path + " is not a regular file");
  }
  // The first packets decide: a transport stream has its sync byte every
  // 188 bytes from the first byte on.
  unsigned char head[188 * 16];
  ssize_t n = pread(fd, head, sizeof head, 0);
  close(fd);
  // Also catches a failed pread, which returns -1.
  if (n < 188) return Fail(err, path + " holds no whole 188-byte packet");
  // Only whole packets are checked. With 400 bytes read, offsets 0 and 188 are tested and the last
  // 24 bytes are ignored.
  for (ssize_t off = 0; off + 188 <= n; off += 188)
    if (head[off] != 0x47)
      return Fail(err, path + " is not a transport stream (no sync byte at offset " +
                           std::to_string(off) + ")");
  return true;
}

// Each failure message names the file. The cache_dir default is applied only after the whole
// definition passed.
bool LoadAdapter(Adapter* out, std::string* err) {
  std::string path = paths::VirtualAdapterFile();
  std::string text;
  if (!fileio::ReadFile(path, text)) return Fail(err, "cannot read " + path);
  Json::Value doc;
  if (!jsonx::Parse(text, doc)) return Fail(err, path + " is not valid JSON");
  std::string why;
  if (!ParseAdapter(doc, out, &why)) return Fail(err, path + ": " + why);
  if (out->cache_dir.empty()) out->cache_dir = paths::VirtualStreamCacheDir();
  return true;
}

// The file must exist and be a regular file; any stat failure gives false.
bool AdapterInstalled() {
  struct stat st;
  return stat(paths::VirtualAdapterFile().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Checks only that the path from paths::DvbFrontend(0, 0) exists, whatever its file type.
bool FrontendPresent() {
  struct stat st;
  return stat(paths::DvbFrontend(0, 0).c_str(), &st) == 0;
}

// Returns the first multiplex in file order within kTuneTolerance of frequency, or nullptr. The
// pointer stays valid while multiplexes is left unchanged.
const Multiplex* Adapter::FindMultiplex(long long frequency) const {
  for (const Multiplex& m : multiplexes)
    if (std::llabs(frequency - m.frequency) <= kTuneTolerance) return &m;
  return nullptr;
}

// Searches only the multiplex found by frequency. A capture multiplex lists no services, so it
// yields nullptr.
const Service* Adapter::FindService(int service_id, long long frequency) const {
  const Multiplex* m = FindMultiplex(frequency);
  if (!m) return nullptr;
  for (const Service& s : m->services)
    if (s.service_id == service_id) return &s;
  return nullptr;
}

// A service without programmes of its own uses the adapter-wide list, which may itself be empty.
const std::vector<Programme>& Adapter::PatternFor(const Service& s) const {
  return s.programmes.empty() ? programmes : s.programmes;
}

}  // namespace vdvb
