// The platform web layer: CGI request reading, JSON settings files, the
// privilege query, the request library, program runs and the video folder
// configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "platform/common/jsonx.h"
#include "platform/common/paths.h"
#include "platform/media/folderconf.h"
#include "platform/web/dtvrpc.h"
#include "platform/web/olibcexec.h"
#include "platform/web/webman.h"
#include "tests/cgi/cgi_support.h"

namespace {

// Each case puts its request into the CGI environment and feeds the body through an in-memory
// stream. The test then checks what LoadIn returns and what In gives back, with "DEFAULT" as the
// fallback, for every expected key.
TEST(WebMan, ReadsGetAndPostParameters) {
  struct Case {
    const char* name;
    cgit::Request req;
    bool loads;
    std::map<std::string, std::string> expect;  // a key starting with "-": absent
  };
  cgit::Request get;
  // In the expected values, "+" decodes to a space and %2F to a slash, so a reads "x y/z". The
  // malformed escapes of bad come back verbatim. An empty value is present and reads "" rather
  // than the fallback.
  get.query = "action=getinfo&a=x+y%2Fz&empty=&bad=%zz%4";
  cgit::Request post;
  post.method = "POST";
  post.query = "action=list&keep=q";
  // The body's action=save wins over the query's action=list. The query's keep=q is still kept, so
  // a POST sees both sources.
  post.body = "action=save&folders=%5B%5D";
  cgit::Request shorter = post;
  shorter.content_length = 1000;  // the body ends before its announced length
  cgit::Request longer = post;
  // A length of 15 covers exactly "action=save&x=1". The trailing GARBAGE is never read, so x
  // reads "1".
  longer.body = "action=save&x=1GARBAGE";
  longer.content_length = 15;
  cgit::Request multipart = post;
  // A multipart body is not parsed. LoadIn still succeeds, but only the query's action=list is
  // seen and folders stays absent.
  multipart.content_type = "multipart/form-data; boundary=x";
  cgit::Request huge = post;
  // One byte over kMaxBody makes LoadIn fail, and afterwards not even the query's parameters can
  // be read.
  huge.content_length = static_cast<long>(WebMan::kMaxBody) + 1;

  const Case cases[] = {
      {"get", get, true, {{"action", "getinfo"}, {"a", "x y/z"}, {"empty", ""}, {"bad", "%zz%4"}}},
      {"post", post, true, {{"action", "save"}, {"folders", "[]"}, {"keep", "q"}}},
      {"shorter", shorter, false, {{"-action", ""}}},
      {"longer", longer, true, {{"action", "save"}, {"x", "1"}}},
      {"multipart", multipart, true, {{"action", "list"}, {"-folders", ""}}},
      {"huge", huge, false, {{"-action", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cgit::SetCgiEnv(c.req);
    std::istringstream in(c.req.body);
    std::ostringstream out;
    WebMan web(false, in, out);
    EXPECT_EQ(web.LoadIn(), c.loads);
    for (const auto& kv : c.expect) {
      // A key marked with "-" must be absent; getting the fallback back proves it.
      if (kv.first[0] == '-')
        EXPECT_EQ(web.In(kv.first.substr(1), "DEFAULT"), "DEFAULT") << kv.first;
      else
        EXPECT_EQ(web.In(kv.first, "DEFAULT"), kv.second) << kv.first;
    }
  }

  cgit::SetCgiEnv(post);
  // This runs after SetCgiEnv, so it replaces the request's own length; a negative CONTENT_LENGTH
  // must make LoadIn fail.
  setenv("CONTENT_LENGTH", "-5", 1);
  std::istringstream in(post.body);
  std::ostringstream out;
  WebMan web(false, in, out);
  EXPECT_FALSE(web.LoadIn()) << "negative length";
}

TEST(WebMan, SessionAdminAndResponse) {
  cgit::Request req;
  cgit::SetCgiEnv(req);
  std::istringstream in;
  std::ostringstream out;
  WebMan web(false, in, out);
  // Both checks follow REMOTE_USER. They fail before it is set, and "root" passes both. The
  // numeric arguments are passed as they stand.
  EXPECT_FALSE(web.IsAuthorized(nullptr, 3, 1));
  EXPECT_FALSE(web.IsAdmin());
  setenv("REMOTE_USER", "root", 1);
  EXPECT_TRUE(web.IsAuthorized(nullptr, 3, 1));
  EXPECT_EQ(web.GetLoginUserName(), "root");
  EXPECT_TRUE(web.IsAdmin());
  setenv("REMOTE_USER", "nobody", 1);
  EXPECT_FALSE(web.IsAdmin());

  web.WriteHeader("text/plain; charset=\"UTF-8\"");
  Json::Value v;
  v["success"] = true;
  web.WriteBody(v);
  // The header line ends in CRLF and is followed by an empty CRLF line. The body is compact JSON
  // with one trailing newline.
  EXPECT_EQ(out.str(), "Content-Type: text/plain; charset=\"UTF-8\"\r\n\r\n{\"success\":true}\n");
}

TEST(WebMan, JsonFilesAndPrivileges) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  const std::string file = root.etc("stream.conf");
  // The value starts as 5 so the test can see that a failed load resets it to null.
  Json::Value v(5);
  EXPECT_FALSE(WebUtils::LoadJsonFile(v, file));
  EXPECT_TRUE(v.isNull());

  Json::Value doc;
  doc["passwd"] = "secret";
  // The requested 0600 mode must be the file's permission bits, checked below through stat.
  ASSERT_TRUE(WebUtils::SaveJsonFile(doc, file, 0600, true));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(WebUtils::LoadJsonFile(v, file));
  EXPECT_EQ(v, doc);
  // A save that cannot complete leaves the old file whole.
  root.mkdirs("/var/packages/Vidara/etc/dir.conf");
  EXPECT_FALSE(WebUtils::SaveJsonFile(doc, root.etc("dir.conf")));
  // Truncated JSON makes the load fail.
  root.write("/var/packages/Vidara/etc/bad.conf", "{\"a\":");
  EXPECT_FALSE(WebUtils::LoadJsonFile(v, root.etc("bad.conf")));

  const char* priv = "ORVO.ZEP.Vidara.AppInstance";
  // Without the privileges file nobody holds the privilege. Once it exists, an entry grants to a
  // user by name or, with a leading "@", to a group. A name listed under another privilege, or an
  // empty name, gets nothing.
  EXPECT_EQ(OLIBUserPrivilegeHas("alice", priv), 0) << "no privilege file";
  root.write("/etc/orvo/privileges.json",
             R"({"ORVO.ZEP.Vidara.AppInstance": ["alice", "@root"], "Other": ["bob"]})");
  EXPECT_NE(OLIBUserPrivilegeHas("alice", priv), 0);
  EXPECT_NE(OLIBUserPrivilegeHas("root", priv), 0) << "through its primary group";
  EXPECT_EQ(OLIBUserPrivilegeHas("bob", priv), 0);
  EXPECT_EQ(OLIBUserPrivilegeHas("", priv), 0);
  EXPECT_EQ(OLIBUserPrivilegeHas("alice", "Other"), 0);
}

TEST(DtvRpc, AsksTheDaemonAndReadsItsVerdict) {
  {
    // The fake daemon answers each request text with a canned reply and records requests in
    // arrival order. A reply that is not JSON still returns 0 but leaves the result null.
    cgit::FakeDaemon daemon;
    daemon.answer("action=dtv_status", R"({"success":true,"state":1})");
    daemon.answer("action=x", "not json");
    Json::Value result;
    EXPECT_EQ(ORVODTVRpcRequest("action=dtv_status", result), 0);
    EXPECT_EQ(jsonx::IntAt(result, "state"), 1);
    EXPECT_EQ(ORVODTVCheckRPCResultSuccess(result), 0);
    EXPECT_EQ(ORVODTVRpcRequest("action=x", result), 0);
    EXPECT_TRUE(result.isNull());
    EXPECT_EQ(daemon.received(), (std::vector<std::string>{"action=dtv_status", "action=x"}));
  }
  // Nobody listens on the port any more.
  int port = th::FreePort();
  // FreePort gives a port nobody listens on, so the request returns -1 and the result, set to 7
  // beforehand, becomes null.
  setenv("ORVODTV_HTTP_PORT", std::to_string(port).c_str(), 1);
  Json::Value result(7);
  EXPECT_EQ(ORVODTVRpcRequest("action=dtv_status", result), -1);
  EXPECT_TRUE(result.isNull());

  struct Case { const char* reply; int verdict; };
  // Only a boolean true under success gives verdict 0. The string "true", the number 1, a missing
  // key or a non-object reply all give 1.
  const Case cases[] = {
      {R"({"success":true})", 0}, {R"({"success":false})", 1}, {R"({"success":"true"})", 1},
      {R"({"success":1})", 1},    {R"({})", 1},                {R"([true])", 1},
  };
  for (const auto& c : cases) {
    Json::Value v;
    ASSERT_TRUE(jsonx::Parse(c.reply, v));
    EXPECT_EQ(ORVODTVCheckRPCResultSuccess(v), c.verdict) << c.reply;
  }
}

// OLIBCExec returns nonzero exactly when the program ran and exited with status 0.
TEST(OlibCExec, RunsWithoutShellAndReportsExitZero) {
  th::TempRoot root;
  struct Case { const char* prog; std::vector<const char*> args; int ok; };
  const Case cases[] = {
      {"/bin/true", {}, 1},
      {"/bin/false", {}, 0},
      {"/usr/bin/test", {"-d", "/"}, 1},
      {"/usr/bin/test", {"-d", "/no/such/dir"}, 0},
      {"/no/such/program", {}, 0},
      {"true", {}, 0},  // relative: never looked up
      {"/usr/bin/test", {"a b", "=", "a b"}, 1},  // a shell would split the words
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prog);
    // Unused argument slots stay null, which ends the argument list.
    const char* a[4] = {nullptr, nullptr, nullptr, nullptr};
    for (size_t i = 0; i < c.args.size(); ++i) a[i] = c.args[i];
    EXPECT_EQ(OLIBCExec(c.prog, a[0], a[1], a[2], a[3]) != 0, c.ok != 0);
  }
  // Without a shell the argument is one file name, substitution and all.
  const std::string odd = root.at("/m;$(touch x) *");
  EXPECT_NE(OLIBCExec("/usr/bin/touch", odd.c_str()), 0);
  EXPECT_TRUE(root.exists("/m;$(touch x) *"));
}

TEST(FolderConf, LoadSaveAndFolderMembership) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  // shares.json maps each share name to its volume path. Entries resolve as share path plus
  // subpath, e.g. video plus Movies gives /vol/video/Movies.
  root.write("/etc/orvo/shares.json", R"({"video": {"path": "/vol/video"}, "tv": {"path": "/vol/tv"}})");
  Json::Value folders;
  // Even a failed load leaves folders as an array.
  EXPECT_FALSE(ORVOVidara::ORVOVideoFolderConfLoad(folders)) << "no folder.conf";
  EXPECT_TRUE(folders.isArray());
  // An object instead of an array is refused.
  root.write("/var/packages/Vidara/etc/folder.conf", R"({"not": "an array"})");
  EXPECT_FALSE(ORVOVidara::ORVOVideoFolderConfLoad(folders));

  Json::Value next;
  ASSERT_TRUE(jsonx::Parse(R"([
    {"share": "video", "subpath": "Movies", "path": "/stale", "status": "indexing", "extra": 5},
    {"share": "tv", "subpath": "", "section": "tv_record"}])", next));
  Json::Value modified;
  ASSERT_TRUE(jsonx::Parse(R"([{"share": "video", "subpath": "Movies"}, {"share": "gone", "subpath": ""}])",
                           modified));
  // In the expected result, the saved entries lose path and status but keep other fields such as
  // extra and section. The modified video entry is queued for reindexing as "R:" plus its full
  // path. The share gone is not in shares.json and adds nothing to the queue.
  ASSERT_TRUE(ORVOVidara::ORVOVideoFolderConfSave(next, modified));
  ASSERT_TRUE(ORVOVidara::ORVOVideoFolderConfLoad(folders));
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_FALSE(folders[0].isMember("path"));
  EXPECT_FALSE(folders[0].isMember("status"));
  EXPECT_EQ(folders[0]["extra"], 5);
  EXPECT_EQ(folders[1]["section"], "tv_record");
  EXPECT_EQ(root.read("/var/spool/orvo_indexing_queue"), "R:/vol/video/Movies\n");

  // Membership goes by whole path components: Movies2 is not inside Movies. The bare share root
  // /vol/video is not a configured folder, while the tv entry's empty subpath covers its whole
  // share.
  struct Case { const char* path; int in; };
  const Case cases[] = {
      {"/vol/video/Movies", 1}, {"/vol/video/Movies/a/b.ts", 1}, {"/vol/video/Movies2/x", 0},
      {"/vol/video", 0},        {"/vol/tv/rec.ts", 1},           {"/elsewhere", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ORVOVidara::ORVOVideoFolderVideoTypeGet(folders, c.path) != 0, c.in != 0) << c.path;

  // Refused whole, the stored configuration unchanged.
  const std::string before = root.read("/var/packages/Vidara/etc/folder.conf");
  // The refused inputs are: a non-array, a non-object entry, a missing share, a subpath that
  // climbs out with ".." or starts at "/", and a subpath that is not a string.
  for (const char* bad : {R"({"share": "video"})", R"([5])", R"([{"subpath": "x"}])",
                          R"([{"share": "video", "subpath": "../../etc"}])",
                          R"([{"share": "video", "subpath": "/etc"}])",
                          R"([{"share": "video", "subpath": 3}])"}) {
    Json::Value v;
    ASSERT_TRUE(jsonx::Parse(bad, v));
    EXPECT_FALSE(ORVOVidara::ORVOVideoFolderConfSave(v, Json::Value())) << bad;
  }
  EXPECT_EQ(root.read("/var/packages/Vidara/etc/folder.conf"), before);
}

}  // namespace
