// The HTTP endpoint of the real daemon: methods, body encodings and the
// reply envelope as a client sees them.
#include <gtest/gtest.h>

#include <string>

#include "tests/api/endpoint_support.h"
#include "tests/support/harness.h"

namespace orvodtv {

namespace {

// The reply when no usable action was collected; like every dispatched reply it ends in a line
// feed.
const char kNoAction[] = "{\"errno\":401,\"success\":false}\n";

TEST(Endpoint, MethodsAndEncodings) {
  th::TempRoot root;
  th::Daemon d(root);
  ASSERT_TRUE(d.start());
  const int port = d.port();

  // GET: no reply at all.
  th::HttpReply get = th::Http(port, "GET", "");
  // A GET gets no answer at all, not even an error envelope.
  EXPECT_FALSE(get.answered);

  // Any other method: the fixed fallback, exactly 28 bytes, status 200,
  // with or without a body.
  for (const char* method : {"PUT", "DELETE", "PATCH"}) {
    // Each method is tried with and without a body to show the body is ignored.
    for (const std::string body : {"", "action=dtv_status"}) {
      SCOPED_TRACE(std::string(method) + " " + body);
      th::HttpReply r = th::Http(port, method, body);
      ASSERT_TRUE(r.answered);
      EXPECT_EQ(r.status, 200);
      // Unlike the POST replies below, this fallback has no trailing line feed.
      EXPECT_EQ(r.body, "{\"errno\":-1,\"success\":false}");
    }
  }

  // POST with a form body, to any path; the reply declares no content type.
  std::string head = ep::PostHead(8);
  // Swaps the request path (13 bytes) for another; the declared length stays 8, the size of
  // "action=x".
  head.replace(head.find("/any/path?x=1"), 13, "/x/y/z");
  ep::RawReply any = ep::Raw(port, head, {"action=x"});
  ASSERT_TRUE(any.answered);
  EXPECT_EQ(any.status, 200);
  // An unknown action is answered with the JSON null and a line feed.
  EXPECT_EQ(any.body, "null\n");
  EXPECT_EQ(any.headers.find("Content-Type"), std::string::npos) << any.headers;

  struct Case {
    const char* what;
    std::string type, body;
    bool answered;
    std::string reply;
  };
  // Action names must match exactly, an unknown key before the action hides it, an over-long last
  // occurrence removes the earlier value, and bodies that are neither form nor multipart get no
  // answer.
  const Case cases[] = {
      {"empty form body", "application/x-www-form-urlencoded", "", true, kNoAction},
      {"no action", "application/x-www-form-urlencoded", "protocol=http", true, kNoAction},
      {"action in another case", "application/x-www-form-urlencoded", "action=DTV_STATUS", true, "null\n"},
      {"action with a tail", "application/x-www-form-urlencoded", "action=dtv_statusx", true, "null\n"},
      {"unknown key before the action", "application/x-www-form-urlencoded", "foo=1&action=x", true, kNoAction},
      {"last action wins", "application/x-www-form-urlencoded", "action=x&action=" + std::string(513, 'b'), true, kNoAction},
      {"last action wins again", "application/x-www-form-urlencoded", "action=dtv_status&action=x", true, "null\n"},
      {"512-byte action is kept", "application/x-www-form-urlencoded", "action=" + std::string(512, 'a'), true, "null\n"},
      {"513-byte action is missing", "application/x-www-form-urlencoded", "action=" + std::string(513, 'a'), true, kNoAction},
      {"multipart", "multipart/form-data; boundary=Bd",
       "--Bd\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nx\r\n--Bd--\r\n", true, "null\n"},
      {"JSON body", "application/json", "{\"action\":\"dtv_status\"}", false, ""},
      {"no declared encoding", "", "action=dtv_status", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    th::HttpReply r = th::Http(port, "POST", c.body, c.type);
    EXPECT_EQ(r.answered, c.answered);
    if (c.answered) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, c.reply);
    }
  }
  EXPECT_TRUE(d.alive());
}

TEST(Endpoint, BadInputKeepsTheDaemonServing) {
  th::TempRoot root;
  th::Daemon d(root);
  ASSERT_TRUE(d.start());

  std::string many;
  for (int i = 0; i < 10000; ++i) many += "enforce=1&";
  // Ten thousand copies of a known key, but no action, still give the plain 401 envelope.
  EXPECT_EQ(d.post(many).body, kNoAction);
  EXPECT_EQ(d.post(std::string(1 << 20, 'q')).answered, true);
  std::string binary;
  for (int i = 0; i < 2048; ++i) binary += static_cast<char>(i & 0xff);
  d.post(binary);
  th::Http(d.port(), "POST", "--Bd\r\n\r\ngarbage", "multipart/form-data; boundary=Bd");
  // The client leaves mid-body, with a key split across two pieces.
  ep::Raw(d.port(), ep::PostHead(50000), {"action=x&enf", "orce=1"}, true);

  // The daemon answers normally after all of the input above.
  EXPECT_EQ(d.post("").body, kNoAction);
  EXPECT_TRUE(d.alive());
}

}  // namespace

}  // namespace orvodtv
