// tuning: tuning files in, channel-list lines out, VLC's DVB-T options.
#include "receiver/virtual/tuning.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace vdvb {

namespace {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "2/3" -> "2_3"; anything with characters outside digits and '/' is not a ratio.
bool Ratio(const std::string& v, std::string* out) {
  // Needs a '/' and nothing but digits and slashes: "2/3" gives "2_3", while "AUTO" and "3/4X" are
  // rejected and the callers fall back to their AUTO value.
  if (v.empty() || v.find('/') == std::string::npos) return false;
  std::string r;
  for (char c : v) {
    if (c == '/') r += '_';
    else if (std::isdigit(static_cast<unsigned char>(c))) r += c;
    else return false;
  }
  *out = r;
  return true;
}

// Matching is case-insensitive: "none" gives FEC_NONE, "2/3" gives FEC_2_3, and "AUTO" or anything
// unreadable gives FEC_AUTO.
std::string Fec(const std::string& v) {
  std::string u = Upper(Trim(v)), r;
  if (u == "NONE") return "FEC_NONE";
  if (Ratio(u, &r)) return "FEC_" + r;
  return "FEC_AUTO";
}

// Requires a leading "QAM" and collects every digit in the value. "QAM/64" and "QAM64" both give
// QAM_64, while "64QAM" or "QAM/AUTO" give QAM_AUTO.
std::string Modulation(const std::string& v) {
  std::string u = Upper(Trim(v));
  if (u == "QPSK") return "QPSK";
  std::string digits;
  for (char c : u)
    if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
  if (u.compare(0, 3, "QAM") == 0 && !digits.empty()) return "QAM_" + digits;
  return "QAM_AUTO";
}

// Accepts a leading digit and a final 'K' within three characters, as in "2K", "8K" or "32K";
// "AUTO" and "" give the AUTO value.
std::string Transmission(const std::string& v) {
  std::string u = Upper(Trim(v));
  if (!u.empty() && u.back() == 'K' && u.size() <= 3 &&
      std::isdigit(static_cast<unsigned char>(u[0])))
    return "TRANSMISSION_MODE_" + u;
  return "TRANSMISSION_MODE_AUTO";
}

// "1/32" gives GUARD_INTERVAL_1_32. No case folding is needed, since Ratio accepts only digits and
// '/'.
std::string Guard(const std::string& v) {
  std::string r;
  if (Ratio(Trim(v), &r)) return "GUARD_INTERVAL_" + r;
  return "GUARD_INTERVAL_AUTO";
}

std::string Hierarchy(const std::string& v) {
  std::string u = Upper(Trim(v));
  // "0" is read as no hierarchy, the same as "NONE".
  if (u == "NONE" || u == "0") return "HIERARCHY_NONE";
  if (u == "1" || u == "2" || u == "4") return "HIERARCHY_" + u;
  return "HIERARCHY_AUTO";
}

std::string Inversion(const std::string& v) {
  std::string u = Upper(Trim(v));
  if (u == "ON" || u == "OFF") return "INVERSION_" + u;
  return "INVERSION_AUTO";
}

// Whole megahertz from 1 to 10 take the MHz form, so 8000000 gives BANDWIDTH_8_MHZ. 1712000 has
// its own name, and anything else, zero included, is AUTO.
std::string BandwidthHz(long long hz) {
  if (hz == 1712000) return "BANDWIDTH_1_712_MHZ";
  if (hz > 0 && hz % 1000000 == 0 && hz <= 10000000)
    return "BANDWIDTH_" + std::to_string(hz / 1000000) + "_MHZ";
  return "BANDWIDTH_AUTO";
}

// "8MHz" of the one-line form.
std::string BandwidthWord(const std::string& v) {
  std::string u = Upper(Trim(v));
  // atoll reads only the leading digits, so "8MHZ" gives 8, which is scaled to hertz for
  // BandwidthHz.
  if (u.size() > 3 && u.compare(u.size() - 3, 3, "MHZ") == 0)
    return BandwidthHz(std::atoll(u.c_str()) * 1000000);
  return "BANDWIDTH_AUTO";
}

// Value after a channel-list prefix ("FEC_2_3" with "FEC_" -> "2_3").
std::string After(const std::string& field, const std::string& prefix) {
  // An empty result also stands for a missing prefix, and callers treat it like AUTO.
  if (field.compare(0, prefix.size(), prefix) != 0) return "";
  return field.substr(prefix.size());
}

}  // namespace

// Reads two formats: "[name]" sections of KEY = value lines, and single lines whose first word is
// "T". Blank lines and lines starting with '#' are skipped.
std::vector<TuningEntry> ParseTuningFile(const std::string& text) {
  std::vector<TuningEntry> out;
  std::istringstream in(text);
  std::string line;
  TuningEntry cur;
  bool in_section = false, dvbt = false;
  // Keeps the entry being built only if it came from a section, that section is DVB-T and it has a
  // positive frequency; then it starts afresh. It runs at each new section, before each one-line
  // entry and at the end of input.
  auto flush = [&]() {
    if (in_section && dvbt && cur.frequency > 0) out.push_back(cur);
    cur = TuningEntry();
    in_section = false;
    dvbt = false;
  };
  while (std::getline(in, line)) {
    std::string l = Trim(line);
    if (l.empty() || l[0] == '#') continue;
    if (l[0] == '[') {
      flush();
      in_section = true;
      dvbt = true;  // until a DELIVERY_SYSTEM line says otherwise
      size_t close = l.find(']');
      // The name is the text between '[' and ']', or the rest of the line when no ']' follows.
      cur.name = l.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      continue;
    }
    size_t eq = l.find('=');
    // Keys are matched case-insensitively. Unknown keys are ignored, and a repeated key keeps its
    // last value.
    if (in_section && eq != std::string::npos) {
      std::string key = Upper(Trim(l.substr(0, eq))), val = Trim(l.substr(eq + 1));
      if (key == "DELIVERY_SYSTEM") dvbt = Upper(val) == "DVBT";
      else if (key == "FREQUENCY") cur.frequency = std::atoll(val.c_str());
      else if (key == "BANDWIDTH_HZ") cur.bandwidth = BandwidthHz(std::atoll(val.c_str()));
      else if (key == "CODE_RATE_HP") cur.fec_hp = Fec(val);
      else if (key == "CODE_RATE_LP") cur.fec_lp = Fec(val);
      else if (key == "MODULATION") cur.modulation = Modulation(val);
      else if (key == "TRANSMISSION_MODE") cur.transmission = Transmission(val);
      else if (key == "GUARD_INTERVAL") cur.guard = Guard(val);
      else if (key == "HIERARCHY") cur.hierarchy = Hierarchy(val);
      else if (key == "INVERSION") cur.inversion = Inversion(val);
      continue;
    }
    // The older one-line form.
    std::istringstream words(l);
    std::string kind;
    words >> kind;
    // Lines outside a section, or without '=', end up here, and only those whose first word is "T"
    // count. The flush closes any open section, so key lines that follow are dropped until the
    // next '['.
    if (kind != "T") continue;
    flush();
    std::string f, bw, hp, lp, mod, mode, guard, hier;
    // Missing trailing fields stay empty and become AUTO values: "T 506000000 8MHz" yields
    // FEC_AUTO, QAM_AUTO and so on. The entry is named after its frequency text, and its inversion
    // is not set here.
    words >> f >> bw >> hp >> lp >> mod >> mode >> guard >> hier;
    TuningEntry t;
    t.name = f;
    t.frequency = std::atoll(f.c_str());
    t.bandwidth = BandwidthWord(bw);
    t.fec_hp = Fec(hp);
    t.fec_lp = Fec(lp);
    t.modulation = Modulation(mod);
    t.transmission = Transmission(mode);
    t.guard = Guard(guard);
    t.hierarchy = Hierarchy(hier);
    if (t.frequency > 0) out.push_back(t);
  }
  // Saves the last section, which no following '[' closed.
  flush();
  return out;
}

std::string FormatChannelLine(const std::string& title, const TuningEntry& t, int vpid, int apid,
                              int service_id) {
  // The line is marked tuned because it carries the full set of tuning parameters; the field
  // layout is chanlist::Format's.
  chanlist::ChannelLine c;
  c.title = title;
  c.frequency = t.frequency;
  c.tuned = true;
  c.inversion = t.inversion;
  c.bandwidth = t.bandwidth;
  c.fec_hp = t.fec_hp;
  c.fec_lp = t.fec_lp;
  c.modulation = t.modulation;
  c.transmission = t.transmission;
  c.guard = t.guard;
  c.hierarchy = t.hierarchy;
  c.vpid = vpid;
  c.apid = apid;
  c.service_id = service_id;
  return chanlist::Format(c);
}

bool ParseChannelLine(const std::string& raw, ChannelLine* out) { return chanlist::Parse(raw, out); }

bool FindChannelByTitle(const std::string& list, const std::string& title, ChannelLine* out) {
  return chanlist::FindByTitle(list, title, out);
}

std::vector<std::string> VlcDvbInput(const ChannelLine& c, int adapter) {
  // VLC's dtv access names DVB-T2 by its own scheme; the PLP goes with it
  // (VLC's --dvb-plp-id, 0..255), and without one the demodulator picks.
  std::vector<std::string> v = {(c.t2 ? "dvb-t2://frequency=" : "dvb-t://frequency=") +
                                    std::to_string(c.frequency),
                                "--dvb-adapter=" + std::to_string(adapter)};
  // A PLP is passed only for T2 with a stream_id of 0 or more; a negative value means none.
  if (c.t2 && c.stream_id >= 0) v.push_back("--dvb-plp-id=" + std::to_string(c.stream_id));
  // A short line (title:frequency:...:sid) carries no tuning parameters and
  // leaves them all to the driver.
  if (c.tuned) {
    // Follows the channel line's field order, so each index matches its field: 2 inversion, 3
    // bandwidth, 4 and 5 code rates, 6 modulation, 7 transmission mode, 8 guard, 9 hierarchy. Slot
    // 1 is unused. An AUTO or empty value adds no option.
    const std::vector<std::string> f = {c.title,        "",           c.inversion, c.bandwidth,
                                        c.fec_hp,       c.fec_lp,     c.modulation, c.transmission,
                                        c.guard,        c.hierarchy};
    std::string inv = After(f[2], "INVERSION_");
    if (inv == "ON") v.push_back("--dvb-inversion=1");
    else if (inv == "OFF") v.push_back("--dvb-inversion=0");
    std::string bw = After(f[3], "BANDWIDTH_");
    if (bw == "1_712_MHZ") v.push_back("--dvb-bandwidth=2");
    else if (!bw.empty() && bw != "AUTO") v.push_back("--dvb-bandwidth=" + std::to_string(std::atoi(bw.c_str())));
    const char* fec_opt[2] = {"--dvb-code-rate-hp=", "--dvb-code-rate-lp="};
    for (int i = 0; i < 2; ++i) {
      std::string r = After(f[4 + i], "FEC_");
      // FEC_NONE becomes rate 0, and a ratio such as "2_3" is turned back into "2/3".
      if (r == "NONE") v.push_back(std::string(fec_opt[i]) + "0");
      else if (!r.empty() && r != "AUTO") {
        size_t u = r.find('_');
        if (u != std::string::npos) r[u] = '/';
        v.push_back(fec_opt[i] + r);
      }
    }
    if (f[6] == "QPSK") v.push_back("--dvb-modulation=QPSK");
    else {
      std::string q = After(f[6], "QAM_");
      // QAM_64 becomes "64QAM".
      if (!q.empty() && q != "AUTO") v.push_back("--dvb-modulation=" + q + "QAM");
    }
    std::string tm = After(f[7], "TRANSMISSION_MODE_");
    // atoi stops at the 'K', so "8K" gives 8.
    if (!tm.empty() && tm != "AUTO") v.push_back("--dvb-transmission=" + std::to_string(std::atoi(tm.c_str())));
    std::string g = After(f[8], "GUARD_INTERVAL_");
    if (!g.empty() && g != "AUTO") {
      size_t u = g.find('_');
      if (u != std::string::npos) g[u] = '/';
      v.push_back("--dvb-guard=" + g);
    }
    std::string h = After(f[9], "HIERARCHY_");
    // NONE becomes 0, and the listed levels pass through unchanged.
    if (h == "NONE") v.push_back("--dvb-hierarchy=0");
    else if (h == "1" || h == "2" || h == "4") v.push_back("--dvb-hierarchy=" + h);
  }
  // Selects the service within the tuned multiplex.
  v.push_back("--program=" + std::to_string(c.service_id));
  return v;
}

}  // namespace vdvb
