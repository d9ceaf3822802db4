// The Czech DVB-T2 capture replayed by the virtual adapter as a DVB-T2
// multiplex: what scan lists and what the guide grabber writes against
// dvbinfo's decoding of the same file (tests/dvb/data), the SDT's service
// descriptors read from dvbinfo's raw bytes by the standard's layout.
#include <gtest/gtest.h>

#include <json/json.h>

#include <map>
#include <set>

#include "tests/dvb/dvb_support.h"
#include "platform/common/channel_line.h"
#include "platform/common/jsonx.h"
#include "receiver/dvb/jobs.h"
#include "receiver/virtual/adapter.h"
#include "receiver/virtual/virtual_frontend.h"
#include "tests/support/harness.h"

namespace {

constexpr long long kFreq = 522000000;

struct SdtEntry {
  int type = 0;
  bool scrambled = false;
  std::string name;  // raw bytes of the service descriptor's name
};

// dvbinfo's SDT: per service its "Free CA" line and its service descriptor
// (0x48: service_type, provider length, provider, name length, name).
std::map<int, SdtEntry> DvbinfoServices(const std::string& d) {
  std::map<int, SdtEntry> out;
  size_t pos = d.find("SDT: ");
  const std::string key = "| Service id   : 0x";
  while ((pos = d.find(key, pos)) != std::string::npos) {
    int sid = static_cast<int>(std::stol(d.substr(pos + key.size(), 6), nullptr, 16));
    size_t next = d.find(key, pos + 1);
    SdtEntry e;
    size_t ca = d.find("| Free CA      : ", pos);
    if (ca != std::string::npos && ca < next) e.scrambled = d.compare(ca + 17, 3, "yes") == 0;
    size_t sd = d.find("] 0x48 : \"", pos);
    if (sd != std::string::npos && sd < next) {
      size_t b = sd + 10;
      e.type = static_cast<unsigned char>(d[b]);
      size_t pl = static_cast<unsigned char>(d[b + 1]);
      size_t nl = static_cast<unsigned char>(d[b + 2 + pl]);
      e.name = d.substr(b + 3 + pl, nl);
    }
    out[sid] = e;
    pos += 1;
  }
  return out;
}

bool Ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x80) return false;
  return true;
}

TEST(Dvbt2Capture, ServicesAndEventsAgreeWithDvbinfo) {
  std::string capture = dvbt::Sample("cz-dvbt2-ct-mux21-eit-2022.ts");
  if (dvbt::SamplesDir().empty()) GTEST_SKIP() << "shared/dvb-samples not found";
  const std::string dump = dvbt::ReadAll(dvbt::DataFile("cz-dvbt2-ct-mux21-eit-2022.dvbinfo"));
  std::map<int, SdtEntry> sdt = DvbinfoServices(dump);
  // TV (MPEG-2 SD and HD, H.264 SD and HD, HEVC) and radio (MPEG, advanced codec) by EN 300 468's table.
  const std::set<int> tv = {0x01, 0x11, 0x16, 0x19, 0x1f}, radio = {0x02, 0x0a};
  std::map<int, std::string> want;
  for (const auto& kv : sdt)
    if ((tv.count(kv.second.type) || radio.count(kv.second.type)) && !kv.second.scrambled)
      want[kv.first] = kv.second.name;
  ASSERT_GE(want.size(), 10u) << "dvbinfo's SDT lists TV and radio services";

  th::TempRoot root;
  Json::Value def;
  ASSERT_TRUE(jsonx::Parse(R"({"multiplexes": [{"frequency": )" + std::to_string(kFreq) +
                               R"(, "delivery_system": "DVB-T2", "capture": ")" + capture + R"("}]})",
                           def));
  vdvb::Adapter adapter;
  std::string err;
  ASSERT_TRUE(vdvb::ParseAdapter(def, &adapter, &err)) << err;

  // Asked as DVB-T the multiplex stays dark; as DVB-T2 it is scanned.
  for (bool t2 : {false, true}) {
    vdvb::VirtualFrontend fe(adapter);
    dvb::ScanJob job;
    dvb::TuneParams p;
    p.frequency = kFreq;
    p.bandwidth = 8000000;
    if (t2) p.delivery = dvb::DeliverySystem::kDvbT2;
    job.entries = {p};
    job.list_path = root.at("/channels.conf");
    std::string last;
    int count = 0;
    ASSERT_EQ(dvb::RunScan(fe, job, &last, &count, &err), dvb::kJobDone) << err;
    EXPECT_EQ(count, t2 ? static_cast<int>(want.size()) : 0) << t2;
  }
  std::map<int, chanlist::ChannelLine> listed;
  for (auto& l : chanlist::ParseList(root.read("/channels.conf"))) listed[l.service_id] = l;
  ASSERT_EQ(listed.size(), want.size());
  for (const auto& kv : want) {
    ASSERT_EQ(listed.count(kv.first), 1u) << kv.first;
    const chanlist::ChannelLine& l = listed[kv.first];
    EXPECT_TRUE(l.t2) << kv.first;
    EXPECT_EQ(l.frequency, kFreq);
    if (Ascii(kv.second)) {
      // A title holds no colon: the list's fields are separated by them.
      std::string title = kv.second;
      for (char& ch : title)
        if (ch == ':') ch = ' ';
      EXPECT_EQ(l.title, title) << kv.first;
    }
  }

  // The guide of the listed channels, tuned from the list's T2 lines.
  vdvb::VirtualFrontend fe(adapter);
  dvb::GuideJob g;
  g.channel_list = root.read("/channels.conf");
  g.guide_dir = root.at("/EPG");
  g.options.tables_deadline = std::chrono::milliseconds(120000);
  int files = 0, failed = 0;
  ASSERT_EQ(dvb::RunGuide(fe, g, &files, &err, &failed), dvb::kJobDone) << err;
  EXPECT_EQ(failed, 0);
  size_t compared = 0;
  for (const dvbt::DvbinfoEvent& w : dvbt::ParseDvbinfoEvents(dump)) {
    if (!listed.count(w.service_id)) continue;
    Json::Value doc;
    std::string id = std::to_string(w.service_id) + "@" + std::to_string(kFreq);
    ASSERT_TRUE(jsonx::Parse(root.read("/EPG/epg." + id), doc)) << id;
    const Json::Value* found = nullptr;
    const Json::Value& ev = jsonx::Get(doc, "eventdata");
    for (Json::ArrayIndex i = 0; i < jsonx::Size(ev); ++i)
      if (jsonx::IntAt(ev[i], "event_id") == w.event_id) found = &ev[i];
    ASSERT_NE(found, nullptr) << id << " event " << w.event_id;
    auto bcd = [](unsigned v) { return (v >> 4) * 10 + (v & 15); };
    long long mjd = static_cast<long long>(w.start >> 24);
    long long start = (mjd - 40587) * 86400 + bcd((w.start >> 16) & 0xFF) * 3600 +
                      bcd((w.start >> 8) & 0xFF) * 60 + bcd(w.start & 0xFF);
    int duration = bcd((w.duration >> 16) & 0xFF) * 3600 + bcd((w.duration >> 8) & 0xFF) * 60 +
                   bcd(w.duration & 0xFF);
    EXPECT_EQ(jsonx::Int64At(*found, "start_time"), start) << w.event_id;
    EXPECT_EQ(jsonx::IntAt(*found, "duration"), duration) << w.event_id;
    if (Ascii(w.name)) {
      EXPECT_EQ(jsonx::StrAt(*found, "event_name"), w.name) << w.event_id;
    }
    ++compared;
  }
  EXPECT_GE(compared, 50u);
}

}  // namespace
