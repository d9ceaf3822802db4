// Helpers for the black-box action tests: form bodies, reply parsing, and
// a baseline set of data files (channel list, stream settings, one week of
// guide, a schedule list and a repeat schedule) laid out around a given now.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "daemon/schedule/entry.h"
#include "platform/common/jsonx.h"
#include "tests/support/harness.h"

namespace orvodtv {

namespace actions_http {

constexpr int kSid = 5;
constexpr int kFreq = 506000000;
constexpr const char* kChannel = "5@506000000";

// A parameter: key and value; a null value leaves the key out of the body.
using Param = std::pair<std::string, const char*>;

inline std::string UrlEncode(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

inline std::string Body(const std::string& action, const std::vector<Param>& params) {
  std::string body = "action=" + UrlEncode(action);
  for (const auto& p : params)
    if (p.second) body += "&" + p.first + "=" + UrlEncode(p.second);
  return body;
}

// The reply of one request, parsed; fails the test when it is not one JSON
// object followed by a line feed.
inline Json::Value Call(const th::Daemon& d, const std::string& action,
                        const std::vector<Param>& params = {}) {
  th::HttpReply r = d.post(Body(action, params));
  EXPECT_TRUE(r.answered) << action;
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(!r.body.empty() && r.body.back() == '\n') << r.body;
  Json::Value v;
  EXPECT_TRUE(jsonx::Parse(r.body, v) && v.isObject()) << r.body;
  return v;
}

inline std::string T(int64_t t) { return std::to_string(t); }

// The baseline files.  Times are on whole hours of `now`'s clock:
//   guide: a half-hour programme at every hour from a day ago to eight days on;
//   schedule: a recording at base + 3 h and the guide update a day on;
//   repeat schedule: daily from base + 2 days + 8 h.
struct Baseline {
  explicit Baseline(time_t now) : base(now / 3600 * 3600) {}

  int64_t base;
  int64_t recordingStart() const { return base + 3 * 3600; }
  int64_t repeatAddStart() const { return base + 5 * 3600; }
  int64_t repeatStart() const { return base + 2 * 86400 + 8 * 3600; }

  static Json::Value Event(int64_t start, int duration, const std::string& name) {
    Json::Value e;
    e["start_time"] = Json::Int64(start);
    e["duration"] = duration;
    e["event_name"] = name;
    e["text_name"] = "About " + name;
    e["finalprogram"] = false;
    e["event_id"] = int(start % 100000);
    return e;
  }

  Json::Value guide() const {
    Json::Value g;
    g["unique_id"] = kChannel;
    g["eventdata"] = Json::Value(Json::arrayValue);
    for (int64_t t = base - 86400; t < base + 8 * 86400; t += 3600)
      g["eventdata"].append(Event(t, 1800, "Show " + T(t)));
    return g;
  }

  Json::Value recording(int64_t start, int duration, int status = 4) const {
    Json::Value e = Event(start, duration, "Show " + T(start));
    e["command"] = 5;
    e["status"] = status;
    e["service_id"] = kSid;
    e["frequency"] = kFreq;
    e["channel"] = "Channel Five";
    e["uid"] = 1026;
    return e;
  }

  Json::Value schedule() const {
    Json::Value list(Json::arrayValue);
    list.append(recording(recordingStart(), 1800));
    list.append(sched::GuideUpdateEntry(base + 86400 + 1800));
    return list;
  }

  Json::Value repeats() const {
    Json::Value r;
    r["title"] = "Daily";
    r["start_time"] = Json::Int64(repeatStart());
    r["duration"] = 1800;
    r["description"] = "";
    r["id"] = kSid;
    r["frequency"] = kFreq;
    r["uid"] = 1026;
    r["channel_name"] = "Channel Five";
    r["isweekly"] = false;
    r["start_date"] = "";
    r["weekdaystatus"] = "1,1,1,1,1,1,1";
    r["lastcreatetime"] = 0;
    r["end_date"] = "1";
    r["status"] = 20;
    Json::Value list(Json::arrayValue);
    list.append(r);
    return list;
  }

  void write(const th::TempRoot& root) const {
    const std::string etc = "/var/packages/Vidara/etc/";
    root.write(etc + "channels.conf",
               "News 24:514000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:4171\n"
               "Channel Five:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:5\n");
    root.write(etc + "stream.conf", "{\"channel_id\":5,\"frequency\":506000000}");
    root.write(etc + "EPG/epg.5@506000000", jsonx::Compact(guide()));
    root.write(etc + "dtv_schedule.json", jsonx::Compact(schedule()) + "\n");
    root.write(etc + "dtv_repeat_schedule.json", jsonx::Compact(repeats()) + "\n");
    root.write("/dev/dvb/adapter0/frontend0", "");
  }
};

}  // namespace actions_http

}  // namespace orvodtv
