// The POST collector, seen through a server that answers with what it
// collected: the twelve keys, the 512-byte rule, joining of values handed
// over in pieces, the last occurrence winning, and parsing ending at the
// first unknown key.  Bad input must leave the server serving.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/api/dispatch.h"
#include "daemon/api/http.h"
#include "platform/common/jsonx.h"
#include "tests/api/endpoint_support.h"
#include "tests/support/harness.h"

namespace orvodtv {

namespace {

const char* const kKeys[] = {"action", "service_id", "date", "start_time", "channel_id", "enforce",
                             "type", "uid", "isweekly", "weekdaystatus", "end_date", "protocol"};

// Answers with every parameter as it was collected (null when missing).
std::string Echo(const ApiRequest& r) {
  const PostValue* fields[] = {&r.action, &r.service_id, &r.date, &r.start_time,
                               &r.channel_id, &r.enforce, &r.type, &r.uid,
                               &r.isweekly, &r.weekdaystatus, &r.end_date, &r.protocol};
  Json::Value doc(Json::objectValue);
  for (size_t i = 0; i < 12; ++i)
    doc[kKeys[i]] = *fields[i] ? Json::Value(fields[i]->get()) : Json::Value();
  return ReplyText(doc);
}

class Collector : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = th::FreePort();
    server_ = HttpServerStart(port_, Echo);
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override { HttpServerStop(server_); }

  // The collected parameters of one POST body sent in `pieces`.
  Json::Value Collect(const std::vector<std::string>& pieces,
                      const std::string& type = "application/x-www-form-urlencoded") {
    size_t len = 0;
    for (const auto& p : pieces) len += p.size();
    ep::RawReply r = ep::Raw(port_, ep::PostHead(len, type), pieces);
    Json::Value v;
    if (r.answered) jsonx::Parse(r.body, v);
    return v;
  }
  Json::Value Collect(const std::string& body) { return Collect(std::vector<std::string>{body}); }

  // The server still answers a plain request.
  bool StillServing() { return jsonx::StrAt(Collect("action=ping"), "action") == "ping"; }

  int port_ = 0;
  HttpServer* server_ = nullptr;
};

TEST_F(Collector, KeysAndValues) {
  Json::Value all = Collect(
      "action=a&service_id=1%402&date=20240101&start_time=5&channel_id=c&enforce=e&type=t&uid=9"
      "&isweekly=true&weekdaystatus=1%2C0&end_date=2024-1-2&protocol=http");
  const char* expected[] = {"a", "1@2", "20240101", "5", "c", "e",
                            "t", "9", "true", "1,0", "2024-1-2", "http"};
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(jsonx::StrAt(all, kKeys[i]), expected[i]) << kKeys[i];

  struct Case {
    const char* what;
    std::string body;
    Json::Value action, protocol;
  };
  const Case cases[] = {
      {"last occurrence wins", "action=scan_start&action=scan_stop", "scan_stop", Json::Value()},
      {"too long a last occurrence drops the earlier value", "action=x&action=" + std::string(600, 'b'), Json::Value(), Json::Value()},
      {"an empty last occurrence drops the earlier value", "action=x&action=&protocol=http", Json::Value(), "http"},
      {"unknown key ends the parsing", "action=dtv_status&bogus=1&protocol=http", "dtv_status", Json::Value()},
      {"unknown key first", "bogus=1&action=dtv_status", Json::Value(), Json::Value()},
      {"keys are case-sensitive", "Action=x&protocol=http", Json::Value(), Json::Value()},
      {"512 bytes are kept", "action=" + std::string(512, 'a'), std::string(512, 'a'), Json::Value()},
      {"513 bytes are not", "action=" + std::string(513, 'a') + "&protocol=http", Json::Value(), "http"},
      {"empty body", "", Json::Value(), Json::Value()},
      // "%00" is a NUL byte (URL encoding): every reader stops there.
      {"a value ends at an encoded NUL", "action=ab%00cd&protocol=http", "ab", "http"},
      {"a value that begins with one is missing", "action=x&action=%00ab&protocol=http", Json::Value(), "http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json::Value got = Collect(c.body);
    ASSERT_TRUE(got.isObject());
    EXPECT_EQ(got["action"], c.action);
    EXPECT_EQ(got["protocol"], c.protocol);
  }

  // A "%" cut short before the next "&": libmicrohttpd's form parser hands
  // the next value of the key over with a NUL for its first byte (found by
  // fuzzing).  Whatever it makes of it, a value is missing or not empty.
  for (const char* body : {"service_id=0085%&service_id=0085%40005600",
                           "service_id=0085%&service_id=0085%40005600&protocol=http"}) {
    SCOPED_TRACE(body);
    const Json::Value got = Collect(body);
    ASSERT_TRUE(got.isObject());
    EXPECT_TRUE(got["service_id"].isNull() || !jsonx::StrAt(got, "service_id").empty())
        << got["service_id"];
  }
}

TEST_F(Collector, ValuesArrivingInPiecesAreJoined) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    Json::Value action;
  };
  const std::string a300(300, 'a'), b212(212, 'b'), b213(213, 'b');
  const Case cases[] = {
      {"joined below the limit", {"action=" + a300.substr(0, 150), a300.substr(150) + "&type=1"}, a300},
      {"joined to exactly 512", {"action=" + a300, b212 + "&type=1"}, a300 + b212},
      {"joined to 513", {"action=" + a300, b213 + "&type=1"}, Json::Value()},
      {"joined without a closing &", {"action=" + a300, b212}, a300 + b212},
      {"escape split between pieces", {"action=x%4", "1y"}, "xAy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Collect(c.pieces)["action"], c.action);
  }
}

TEST_F(Collector, MultipartForms) {
  const std::string type = "multipart/form-data; boundary=XyZ";
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\ndtv_status\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"protocol\"\r\n\r\nlivehttp\r\n--XyZ--\r\n";
  Json::Value got = Collect(std::vector<std::string>{body}, type);
  EXPECT_EQ(jsonx::StrAt(got, "action"), "dtv_status");
  EXPECT_EQ(jsonx::StrAt(got, "protocol"), "livehttp");

  // Malformed multipart bodies: answered with what was collected or dropped,
  // never more.
  for (const std::string& bad :
       {std::string("--XyZ\r\nContent-Disposition: form-data\r\n\r\nx\r\n--XyZ--\r\n"),
        std::string("no boundary at all"), std::string("--XyZ\r\n\r\n\r\n--XyZ"),
        std::string("--XyZ\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\n") +
            std::string(2000, 'q')}) {
    Json::Value v = Collect(std::vector<std::string>{bad}, type);
    EXPECT_TRUE(v.isNull() || jsonx::Get(v, "action").isNull() ||
                jsonx::StrAt(v, "action").size() <= 512);
  }
  EXPECT_TRUE(StillServing());
}

TEST_F(Collector, BadInputLeavesTheServerServing) {
  // 10,000 parameters of a known key: the last one counts.
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "type=" + std::to_string(i) + "&";
  many += "action=last";
  Json::Value got = Collect(many);
  EXPECT_EQ(jsonx::StrAt(got, "type"), "9999");
  EXPECT_EQ(jsonx::StrAt(got, "action"), "last");

  // A 1 MB value is too long; the values after it still count.
  got = Collect("action=" + std::string(1 << 20, 'z') + "&protocol=http");
  EXPECT_TRUE(got["action"].isNull());
  EXPECT_EQ(jsonx::StrAt(got, "protocol"), "http");

  // Binary bytes, NULs included.
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 37) & 0xff);
  Collect("action=" + binary);
  Collect(binary);

  // A client that goes away in the middle of its body.
  ep::Raw(port_, ep::PostHead(100000), {"action=abc", std::string(1000, 'x')}, true);
  ep::Raw(port_, ep::PostHead(100000), {}, true);

  EXPECT_TRUE(StillServing());
}

TEST(CopyPostValue, LimitsAndTermination) {
  EXPECT_EQ(copyPostValue("abc", 0), nullptr);
  EXPECT_EQ(copyPostValue(std::string(513, 'x').data(), 513), nullptr);
  PostValue v = copyPostValue("abcdef", 3);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v.get(), "abc");
  std::string full(512, 'y');
  v = copyPostValue(full.data(), full.size());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v.get()), full);
}

}  // namespace

}  // namespace orvodtv
