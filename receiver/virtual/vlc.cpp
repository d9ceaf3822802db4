// vlc: VLC argument vectors and the reading of its error lines.
#include "receiver/virtual/vlc.h"

#include <unistd.h>

#ifndef ORVO_VLC_PLUGIN_CACHE
#define ORVO_VLC_PLUGIN_CACHE "/usr/lib/x86_64-linux-gnu/vlc/plugins/plugins.dat"
#endif

namespace vdvb {

namespace {

std::vector<std::string> Base() {
  // No audio device, session bus or user configuration: VLC only moves
  // streams here, and the Lua playlist probes only cost time on them.
  std::vector<std::string> v = {kVlcProgram, "-I",         "dummy",         "--ignore-config",
                                "--no-interact", "--no-stats", "--no-dbus", "--aout=adummy",
                                "--no-lua"};
  // The VLC package renews its plugin cache whenever plugins change, so a
  // start need not stat every plugin file (a fifth of a second); without
  // the cache VLC must scan, or it would find no plugin at all.
  if (access(ORVO_VLC_PLUGIN_CACHE, R_OK) == 0) v.push_back("--no-plugins-scan");
  return v;
}

// Both VLCs of a channel sit on loopback or a pipe, without jitter: what
// each one holds back before passing a stream on (input caching, the
// transport-stream muxer's shaping window and decoding delay, the muxer's
// caching) is time a viewer waits at every channel change and that a
// recording loses at its start.  The defaults are sized for networks.  The
// tuner feeds every consumer and reads a device or a pipe that a busy
// machine may starve for a moment, so its input keeps a third of a second;
// the players read the tuner over loopback and keep a tenth.
void LowLatency(std::vector<std::string>* v, int input_ms) {
  const std::string in = std::to_string(input_ms);
  v->insert(v->end(), {"--file-caching=" + in, "--network-caching=" + in, "--live-caching=" + in,
                       "--sout-mux-caching=100", "--sout-ts-shaping=100",
                       "--sout-ts-dts-delay=100"});
}

// What both VLCs read is always a transport stream, so the demultiplexer is
// named instead of found: VLC would otherwise load and try some thirty
// demultiplexers before the one that fits.  Its packetizers are tried in
// order of their own ranking, where a general one backed by libavcodec comes
// before the MPEG audio one: every channel with MPEG or AC-3 sound would
// load libavcodec and its hundred libraries first.  The broadcast formats go
// first; anything else still finds its packetizer among the rest.
void KnownFormats(std::vector<std::string>* v) {
  v->insert(v->end(), {"--demux=ts",
                       "--packetizer=h264,mpegvideo,mpegaudio,a52,mpeg4audio,hevc,any"});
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
  LowLatency(&v, 300);
  KnownFormats(&v);
  // On a stream input "--program" only picks what plays and still streams
  // every program; "--programs" keeps the others out of the output.
  v.insert(v.end(), {"--play-and-exit", "-", "--programs=" + std::to_string(service_id), "--sout",
                     TunerOutputChain(service_id)});
  return v;
}

std::vector<std::string> TuneDvbArgs(const ChannelLine& c, int adapter) {
  std::vector<std::string> v = Base();
  LowLatency(&v, 300);
  KnownFormats(&v);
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
  LowLatency(&v, 100);
  KnownFormats(&v);
  v.insert(v.end(), {"--play-and-exit", TunerUrl(service_id), "--sout", chain});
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
