// vlc: VLC argument vectors and the reading of its error lines.
#include "platform/virtual/vlc.h"

namespace vdvb {

namespace {

std::vector<std::string> Base() {
  // No audio device, session bus or user configuration: VLC only moves
  // streams here.
  return {kVlcProgram, "-I", "dummy", "--ignore-config", "--no-interact", "--no-stats",
          "--no-dbus", "--aout=adummy"};
}

}  // namespace

std::string TunerUrl(int service_id) {
  return std::string("http://") + kTunerAddress + ":" + std::to_string(service_id);
}

std::string TunerOutputChain(int service_id) {
  return std::string("#std{access=http,mux=ts,dst=") + kTunerAddress + ":" +
         std::to_string(service_id) + "}";
}

std::vector<std::string> TuneVirtualArgs(int service_id) {
  std::vector<std::string> v = Base();
  // On a stream input "--program" only picks what plays and still streams
  // every program; "--programs" keeps the others out of the output.
  v.insert(v.end(), {"--play-and-exit", "-", "--programs=" + std::to_string(service_id), "--sout",
                     TunerOutputChain(service_id)});
  return v;
}

std::vector<std::string> TuneDvbArgs(const ChannelLine& c, int adapter) {
  std::vector<std::string> v = Base();
  // A frontend that cannot tune ends VLC, and with it tune, instead of
  // leaving an idle player that holds the device.
  v.push_back("--play-and-exit");
  std::vector<std::string> in = VlcDvbInput(c, adapter);
  v.insert(v.end(), in.begin(), in.end());
  v.insert(v.end(), {"--sout", TunerOutputChain(c.service_id)});
  return v;
}

std::vector<std::string> PlayerArgs(int service_id, const std::string& chain) {
  std::vector<std::string> v = Base();
  // The tuner's stream comes over loopback without jitter: a short input
  // buffer (default one second) gets a viewer's first picture sooner, and so
  // does a short muxer buffer (default 1.5 s): the plain stream's first bytes
  // and the first live segment come about 0.6 s earlier, with both streams of
  // every chain still interleaved.
  v.insert(v.end(), {"--network-caching=300", "--sout-mux-caching=200", "--play-and-exit",
                     TunerUrl(service_id), "--sout", chain});
  return v;
}

std::string OutputTargetOf(const std::string& chain) {
  for (size_t pos = 0; pos < chain.size(); ++pos) {
    size_t len = 0;
    if (chain.compare(pos, 4, "dst=") == 0) len = 4;
    else if (chain.compare(pos, 6, "index=") == 0) len = 6;
    else continue;
    // Only whole keys: "index-url=" and "xdst=" are not ours.
    if (pos > 0) {
      char before = chain[pos - 1];
      if (before != '{' && before != ',' && before != ' ') continue;
    }
    size_t v = pos + len;
    while (v < chain.size() && chain[v] == ' ') ++v;
    std::string value;
    if (v < chain.size() && (chain[v] == '"' || chain[v] == '\'')) {
      char q = chain[v];
      size_t end = chain.find(q, v + 1);
      value = chain.substr(v + 1, end == std::string::npos ? std::string::npos : end - v - 1);
    } else {
      size_t end = chain.find_first_of(",}", v);
      value = chain.substr(v, end == std::string::npos ? std::string::npos : end - v);
      while (!value.empty() && value.back() == ' ') value.pop_back();
    }
    if (!value.empty() && value[0] == '/') return value;
  }
  return "";
}

VlcTrouble ClassifyVlcLine(const std::string& line) {
  if (line.find(" error: ") == std::string::npos) return VlcTrouble::kNone;
  for (const char* s : {"stream chain failed", "cannot start stream output instance",
                        "access out error", "no suitable sout access module",
                        "no suitable sout mux module"})
    if (line.find(s) != std::string::npos) return VlcTrouble::kOutput;
  // Only an input that never opened: after a stream broke off VLC may log
  // connection errors too, and that is a different ending.
  for (const char* s : {"Your input can't be opened", "VLC is unable to open the MRL"})
    if (line.find(s) != std::string::npos) return VlcTrouble::kInput;
  return VlcTrouble::kNone;
}

}  // namespace vdvb
