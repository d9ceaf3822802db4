// videofolder.cgi: list, save, re-index, and the indexing status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "cgi/videofolder/action_video_folder.h"
#include "platform/common/jsonx.h"
#include "tests/cgi/cgi_support.h"

namespace {

// A folder's path is its share's path joined with its subpath, e.g. video plus Movies gives
// /vol/video/Movies.
const char kShares[] = R"({"video": {"path": "/vol/video", "writers": ["@root"]},
                           "tv": {"path": "/vol/tv"}})";
// Three stored folders. The first carries an extra member and the second a section, both of which
// the listing passes on. The third names a share that does not exist, so it gets neither a path
// nor a status.
const char kFolders[] =
    R"([{"share": "video", "subpath": "Movies", "extra": "x"},
        {"share": "tv", "subpath": "", "section": "tv_record"},
        {"share": "gone", "subpath": "a"}])";
// Stored stream settings whose password must never appear in a listing; channel_id and temppath
// are members the save form does not send.
const char kStream[] =
    R"({"channel_id": 5, "temppath": "/tmp/live", "enableauth": "yes", "account": "tv",
        "passwd": "s3cret-Pw", "enable_viewer_limit": "yes", "streaminglimit": 3})";

// Parses expected JSON for comparison; the parse result is unchecked, so only valid texts are
// passed in.
Json::Value Obj(const std::string& text) {
  Json::Value v;
  jsonx::Parse(text, v);
  return v;
}

// A root with the platform files, the folder configuration and a member
// ("alice", privilege but no administrator) and an administrator (root).
struct Fixture {
  th::TempRoot root;
  th::ScopedRoot scoped{root.path()};
  cgit::FakeDaemon daemon;
  // Requests come from the settings page of the server itself unless a
  // case says otherwise.
  Fixture() {
    // Registers both users and kShares, and folder.conf holds kFolders, so every test starts from
    // the three folders above.
    cgit::WritePlatform(root, {"alice", "root"}, kShares);
    root.write("/var/packages/Vidara/etc/folder.conf", kFolders);
    setenv("HTTP_HOST", "nas.example:5000", 1);
    setenv("HTTP_ORIGIN", "http://nas.example:5000", 1);
  }
  ~Fixture() {
    unsetenv("HTTP_HOST");
    unsetenv("HTTP_ORIGIN");
  }
  // Every request made through run is a POST with the form in the body; tests of other methods
  // build their requests by hand.
  cgit::Response run(const std::string& user, const std::string& body) {
    cgit::Request req;
    req.user = user;
    req.method = "POST";
    req.body = body;
    return cgit::RunHandler<VideoFolderHandler>(req);
  }
  // Reads and parses a file from the package's etc folder, so tests compare content rather than
  // formatting.
  Json::Value file(const std::string& name) { return Obj(root.read("/var/packages/Vidara/etc/" + name)); }
};

// With no stream.conf or record.conf, list answers with the defaults shown. total counts all three
// folders, the unknown share included, and the tv folder's empty subpath yields /vol/tv with no
// trailing slash.
TEST(VideoFolderList, FoldersAndDefaultsWithoutSettingsFiles) {
  Fixture f;
  cgit::Response r = f.run("alice", "action=list");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json, Obj(R"({"success": true, "total": 3,
      "folders": [{"share": "video", "subpath": "Movies", "extra": "x", "path": "/vol/video/Movies"},
                  {"share": "tv", "subpath": "", "section": "tv_record", "path": "/vol/tv"},
                  {"share": "gone", "subpath": "a"}],
      "closestreaming": "no", "pre_recording": 180, "post_recording": 120,
      "enable_viewer_limit": "no", "streaminglimit": 1, "guide_language": "",
      "lineup_enabled": false, "lineup_port": 5004,
      "lineup_networks": "127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, ::1/128, fc00::/7, fe80::/10"})"));

  // Without a folder configuration there is nothing to list.
  f.root.write("/var/packages/Vidara/etc/folder.conf", "garbage");
  // An unparsable folder.conf makes list fail, but it still answers with an empty folders array.
  r = f.run("alice", "action=list");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, Obj(R"({"success": false, "folders": []})"));
}

TEST(VideoFolderList, SettingsWithoutThePassword) {
  Fixture f;
  f.root.write("/var/packages/Vidara/etc/stream.conf", kStream);
  f.root.write("/var/packages/Vidara/etc/record.conf",
               R"({"closestreaming": "yes", "pre_recording": 30})");
  cgit::Response r = f.run("alice", "action=list");
  ASSERT_TRUE(r.ok);
  // The raw answer is searched, so the password cannot appear under any member name.
  EXPECT_EQ(r.raw.find("s3cret"), std::string::npos) << r.raw;
  // The stored password is replaced by two fixed placeholders for passwd and passwd_confirm;
  // members missing from record.conf, such as post_recording, keep their default of 120.
  Json::Value expect = Obj(R"({"closestreaming": "yes", "pre_recording": 30, "post_recording": 120,
      "enableauth": "yes", "account": "tv", "passwd": "90817263", "passwd_confirm": "36271809",
      "enable_viewer_limit": "yes", "streaminglimit": 3})");
  // Only the listed members are compared; the answer holds more.
  for (const auto& key : expect.getMemberNames()) EXPECT_EQ(r.json[key], expect[key]) << key;
}

// In orvo_indexing_queue an A or R line marks a folder only when its path equals the folder's
// exactly, a D line never does, and the long form job:flag:op:path counts only with flag 1. In the
// metadata queue any path below a folder matches, with or without a prefix, except u: lines. Each
// .tmp file counts like the queue it goes with.
TEST(VideoFolderList, IndexingStatusFromBothQueueFormats) {
  struct Case {
    const char* name;
    const char* file;  // under /var/spool
    const char* content;
    bool movies, tv;
  };
  const Case cases[] = {
      {"add", "orvo_indexing_queue", "A:/vol/video/Movies\n", true, false},
      {"delete", "orvo_indexing_queue", "D:/vol/video/Movies\n", false, false},
      {"reindex, tmp file", "orvo_indexing_queue.tmp", "R:/vol/tv\n", false, true},
      {"file below is not the folder", "orvo_indexing_queue", "A:/vol/video/Movies/a.ts\n", false, false},
      {"long form enabled", "orvo_indexing_queue", "job:1:A:/vol/tv\n", false, true},
      {"long form disabled", "orvo_indexing_queue", "job:0:A:/vol/tv\njob:11:R:/vol/tv\n", false, false},
      {"bad lines, no final newline", "orvo_indexing_queue", "\nnocolon\nx:y\nA:/vol/tv", false, true},
      {"metadata file below", "orvo_video_metadata.queue", "A:/vol/video/Movies/x/y.mkv\n", true, false},
      {"metadata bare path, tmp", "orvo_video_metadata.queue.tmp", "/vol/tv/rec.ts\n", false, true},
      {"metadata u: skipped", "orvo_video_metadata.queue", "u:/vol/tv/rec.ts\n", false, false},
      {"metadata outside folders", "orvo_video_metadata.queue", "A:/vol/video/Other/z.ts\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps earlier queue files from marking folders.
    Fixture f;
    f.root.write(std::string("/var/spool/") + c.file, c.content);
    cgit::Response r = f.run("alice", "action=list");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.json["folders"][0]["status"] == "indexing", c.movies);
    EXPECT_EQ(r.json["folders"][1]["status"] == "indexing", c.tv);
    // The folder of the missing share never gets a status member.
    EXPECT_FALSE(r.json["folders"][2].isMember("status"));
  }
}

// Builds a full save form whose passwd and password_confirm hold the two placeholders list
// returns, so by default the stored password stays. Each extra pair replaces the pair of the same
// name or is appended.
std::string SaveForm(std::vector<std::pair<std::string, std::string>> extra) {
  std::vector<std::pair<std::string, std::string>> kv{
      {"action", "save"}, {"enableauth", "true"}, {"account", "tv"},
      {"passwd", "90817263"}, {"password_confirm", "36271809"},
      {"streaming_limit", "2"}, {"enable_viewer_limit", "true"}, {"closestreaming", "TRUE"},
      {"pre_recording", "60"}, {"post_recording", "90"}, {"folders", kFolders}};
  for (auto& e : extra) {
    bool replaced = false;
    for (auto& p : kv)
      if (p.first == e.first) p.second = e.second, replaced = true;
    if (!replaced) kv.push_back(e);
  }
  return cgit::Form(kv);
}

// Worked example: streaming_limit 2 becomes streaminglimit 2, closestreaming "TRUE" is stored as
// "yes", and channel_id and temppath survive, but record.conf's unknown "junk" member is dropped.
TEST(VideoFolderSave, WritesSettingsAndKeepsThePasswordBehindPlaceholders) {
  Fixture f;
  f.root.write("/var/packages/Vidara/etc/stream.conf", kStream);
  f.root.write("/var/packages/Vidara/etc/record.conf", R"({"pre_recording": 5, "junk": 1})");
  cgit::Response r = f.run("root", SaveForm({}));
  ASSERT_TRUE(r.ok) << r.raw;
  EXPECT_EQ(r.json, Obj(R"({"success": true})"));
  EXPECT_EQ(f.file("stream.conf"), Obj(R"({"channel_id": 5, "temppath": "/tmp/live",
      "enableauth": "yes", "account": "tv", "passwd": "s3cret-Pw",
      "enable_viewer_limit": "yes", "streaminglimit": 2})"));
  EXPECT_EQ(f.file("record.conf"),
            Obj(R"({"closestreaming": "yes", "pre_recording": 60, "post_recording": 90})"));
  // Password and account stay as stored, so no broadcast_stop is sent.
  EXPECT_EQ(f.daemon.count("action=broadcast_stop"), 0) << "protection unchanged";
  struct stat st;
  ASSERT_EQ(stat(f.root.etc("stream.conf").c_str(), &st), 0);
  // Only the owner may read or write stream.conf, which holds the password as typed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A stop follows only a change of protection: a new password (compared with its letter case), a
// new account (compared without it, so TV equals tv), protection switched off, or an empty
// password, which is stored as null. A placeholder in password_confirm keeps the stored password
// even when passwd holds something else.
TEST(VideoFolderSave, ProtectionChangesStopTheBroadcast) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> params;
    bool stop;
    const char* passwd;  // stored afterwards; null: null
  };
  const Case cases[] = {
      {"placeholder password", {}, false, "s3cret-Pw"},
      {"placeholder confirmation only", {{"passwd", "typed"}}, false, "s3cret-Pw"},
      {"account letter case", {{"account", "TV"}}, false, "s3cret-Pw"},
      {"new password", {{"passwd", "other"}, {"password_confirm", "other"}}, true, "other"},
      {"password letter case", {{"passwd", "S3CRET-pW"}, {"password_confirm", "x"}}, true, "S3CRET-pW"},
      {"new account", {{"account", "viewer"}}, true, "s3cret-Pw"},
      {"protection off", {{"enableauth", "false"}}, true, "s3cret-Pw"},
      {"empty password", {{"passwd", ""}}, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case makes each stop count start from zero.
    Fixture f;
    f.root.write("/var/packages/Vidara/etc/stream.conf", kStream);
    cgit::Response r = f.run("root", SaveForm(c.params));
    EXPECT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(f.daemon.count("action=broadcast_stop"), c.stop ? 1 : 0);
    Json::Value stream = f.file("stream.conf");
    if (c.passwd)
      EXPECT_EQ(stream["passwd"], c.passwd);
    else
      EXPECT_TRUE(stream.isMember("passwd") && stream["passwd"].isNull());
  }

  // Switching protection on where none was stored, on a file that lacked a
  // channel: the broadcast stops and the channel reads as "none".
  Fixture f;
  // The stored file has neither password nor protection, so switching protection on stops the
  // broadcast. The missing channel is written as -1, while temppath is kept.
  f.root.write("/var/packages/Vidara/etc/stream.conf", R"({"temppath": "/t"})");
  EXPECT_TRUE(f.run("root", SaveForm({{"passwd", "pw"}})).ok);
  EXPECT_EQ(f.daemon.count("action=broadcast_stop"), 1);
  EXPECT_EQ(f.file("stream.conf")["channel_id"], -1);
  EXPECT_EQ(f.file("stream.conf")["temppath"], "/t");

  // Switching it off stops; off before and after, whatever the account, not.
  EXPECT_TRUE(f.run("root", SaveForm({{"enableauth", "no"}})).ok);
  EXPECT_EQ(f.daemon.count("action=broadcast_stop"), 2);
  EXPECT_TRUE(f.run("root", SaveForm({{"enableauth", "false"}, {"account", "x"}})).ok);
  EXPECT_EQ(f.daemon.count("action=broadcast_stop"), 2);
}

TEST(VideoFolderSave, RefusalsAndFailures) {
  Fixture f;
  f.root.write("/var/packages/Vidara/etc/stream.conf", kStream);
  const std::string stream_before = f.root.read("/var/packages/Vidara/etc/stream.conf");
  const std::string folders_before = f.root.read("/var/packages/Vidara/etc/folder.conf");

  // A member is not an administrator: nothing is written.
  cgit::Response r = f.run("alice", SaveForm({{"passwd", "new"}}));
  // A member without administrator rights gets the privilege error, stream.conf keeps its text,
  // and record.conf is not created.
  EXPECT_EQ(r.json, Obj(R"({"success": false,
      "errno": {"section": "error", "key": "error_privilege_not_enough", "line": 290}})"));
  EXPECT_EQ(f.root.read("/var/packages/Vidara/etc/stream.conf"), stream_before);
  EXPECT_FALSE(f.root.exists("/var/packages/Vidara/etc/record.conf"));

  // A refused save changes no file: folder texts that are not JSON, and a
  // folder list the platform refuses (a plain failure).
  const std::string record_before = R"({"closestreaming":"no","post_recording":120,"pre_recording":180})";
  f.root.write("/var/packages/Vidara/etc/record.conf", record_before);
  // Unparsable JSON in folders or modified gives error_system; a folder whose subpath leaves its
  // share or is absolute gives a bare success false.
  const struct {
    const char* param;
    const char* value;
    const char* reply;
  } refused[] = {
      {"folders", "[{", R"({"success": false,
          "errno": {"section": "common", "key": "error_system", "line": 352}})"},
      {"modified", "[{", R"({"success": false,
          "errno": {"section": "common", "key": "error_system", "line": 352}})"},
      {"folders", R"([{"share": "video", "subpath": "../.."}])", R"({"success": false})"},
      {"folders", R"([{"share": "video", "subpath": "../../etc"}])", R"({"success": false})"},
      {"folders", R"([{"share": "video", "subpath": "/etc"}])", R"({"success": false})"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.param) + "=" + c.value);
    // Each form also changes pre_recording and the password, which would rewrite both files and
    // stop the broadcast. Unchanged files and a zero stop count show the whole save was refused
    // before anything was written.
    r = f.run("root", SaveForm({{c.param, c.value}, {"pre_recording", "0"}, {"passwd", "other"}}));
    EXPECT_EQ(r.json, Obj(c.reply));
    EXPECT_EQ(f.root.read("/var/packages/Vidara/etc/record.conf"), record_before);
    EXPECT_EQ(f.root.read("/var/packages/Vidara/etc/stream.conf"), stream_before);
    EXPECT_EQ(f.root.read("/var/packages/Vidara/etc/folder.conf"), folders_before);
    EXPECT_EQ(f.daemon.count("action=broadcast_stop"), 0);
  }

  // A settings file that cannot be written fails the save, after the rest.
  f.root.write("/var/packages/Vidara/etc/record.conf", "");
  unlink(f.root.etc("record.conf").c_str());
  f.root.mkdirs("/var/packages/Vidara/etc/record.conf");
  r = f.run("root", SaveForm({{"folders", R"([{"share": "video", "subpath": "New"}])"}}));
  EXPECT_EQ(r.json, Obj(R"({"success": false,
      "errno": {"section": "common", "key": "error_system", "line": 355}})"));
  // folder.conf already holds the new list although the save reports error_system, so a failure on
  // record.conf does not undo the folders.
  EXPECT_EQ(f.file("folder.conf"), Obj(R"([{"share": "video", "subpath": "New"}])"));
}

// An administrator's browser sends the login with requests that pages of
// other sites make it send: a save must be a POST of the server's own page,
// or nothing is written and the broadcast is left alone.
TEST(VideoFolderSave, OnlyAPostOfTheServersOwnPageSaves) {
  Fixture f;
  f.root.write("/var/packages/Vidara/etc/stream.conf", kStream);
  const std::string stream_before = f.root.read("/var/packages/Vidara/etc/stream.conf");
  const std::string folders_before = f.root.read("/var/packages/Vidara/etc/folder.conf");
  const std::string form =
      SaveForm({{"account", "evil"}, {"passwd", "pw"}, {"folders", R"([{"share": "tv", "subpath": "x"}])"}});
  struct Case {
    const char* name;
    const char* method;
    const char* origin;  // null: no Origin header
    const char* key;
    int line;
  };
  // Each case fails either the method check or the origin check. A GET fails whatever its Origin.
  // A POST fails when its Origin is missing, differs in scheme or port, is "null", or only starts
  // with the server's host and port.
  const Case cases[] = {
      {"GET", "GET", "http://nas.example:5000", "error_method", 61},
      {"no Origin", "POST", nullptr, "error_origin", 62},
      {"other site", "POST", "http://evil.example", "error_origin", 62},
      {"same host, other port", "POST", "http://nas.example:5001", "error_origin", 62},
      {"other scheme", "POST", "https://nas.example:5000", "error_origin", 62},
      {"opaque origin", "POST", "null", "error_origin", 62},
      {"host as prefix", "POST", "http://nas.example:5000.evil.example", "error_origin", 62},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.origin)
      setenv("HTTP_ORIGIN", c.origin, 1);
    else
      unsetenv("HTTP_ORIGIN");
    cgit::Request req;
    req.user = "root";
    req.method = c.method;
    (std::string(c.method) == "GET" ? req.query : req.body) = form;
    cgit::Response r = cgit::RunHandler<VideoFolderHandler>(req);
    // The expected answer is built from the case's key and line under section common.
    Json::Value want = Obj(R"({"success": false, "errno": {"section": "common"}})");
    want["errno"]["key"] = c.key;
    want["errno"]["line"] = c.line;
    EXPECT_EQ(r.json, want);
    EXPECT_EQ(f.root.read("/var/packages/Vidara/etc/stream.conf"), stream_before);
    EXPECT_EQ(f.root.read("/var/packages/Vidara/etc/folder.conf"), folders_before);
    EXPECT_FALSE(f.root.exists("/var/packages/Vidara/etc/record.conf"));
    EXPECT_EQ(f.daemon.count("action=broadcast_stop"), 0);
  }
  // The same save from the page itself goes through.
  setenv("HTTP_ORIGIN", "http://NAS.example:5000", 1);
  // The Origin's host differs from HTTP_HOST only in letter case and still passes; this save
  // changes the account and the folders.
  EXPECT_TRUE(f.run("root", form).ok);
  EXPECT_EQ(f.file("stream.conf")["account"], "evil");
  EXPECT_EQ(f.file("folder.conf"), Obj(R"([{"share": "tv", "subpath": "x"}])"));
}

// Settings saved without a folder list (the margins alone) keep the stored
// folders; an empty list sent on purpose still empties it.
TEST(VideoFolderSave, WithoutFoldersTheStoredListStays) {
  // Without the folders parameter the stored list stays, and closestreaming, which is not sent, is
  // stored as "no".
  Fixture f;
  const std::string folders_before = f.root.read("/var/packages/Vidara/etc/folder.conf");
  cgit::Response r = f.run("root", cgit::Form({{"action", "save"}, {"pre_recording", "7"},
                                               {"post_recording", "8"}}));
  EXPECT_TRUE(r.ok) << r.raw;
  EXPECT_EQ(f.file("record.conf"),
            Obj(R"({"closestreaming": "no", "pre_recording": 7, "post_recording": 8})"));
  EXPECT_EQ(f.root.read("/var/packages/Vidara/etc/folder.conf"), folders_before);

  // An explicit empty array does empty folder.conf.
  r = f.run("root", cgit::Form({{"action", "save"}, {"folders", "[]"}}));
  EXPECT_TRUE(r.ok) << r.raw;
  EXPECT_EQ(f.file("folder.conf"), Obj("[]"));
}

// The guide's language: saved when sent (an ISO 639-2 code, or "" for the
// broadcaster's first), kept when not, refused whole when not a code.
TEST(VideoFolderSave, GuideLanguage) {
  // The cases run in order on one fixture, so each sees what the case before stored; a refused
  // code fails the whole save and leaves "swe" in place.
  Fixture f;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> form;
    bool ok;
    std::string stored;  // guide.conf's "language" afterwards, "-" for no file
  };
  const Case cases[] = {
      {"not sent: no file", {}, true, "-"},
      {"Swedish, upper case", {{"guide_language", "SWE"}}, true, "swe"},
      {"not sent: kept", {}, true, "swe"},
      {"two letters refused", {{"guide_language", "sv"}}, false, "swe"},
      {"a path refused", {{"guide_language", "../x"}}, false, "swe"},
      {"empty: the first sent", {{"guide_language", ""}}, true, ""},
  };
  for (const Case& c : cases) {
    cgit::Response r = f.run("root", SaveForm(c.form));
    EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.raw;
    // "-" means no guide.conf may exist yet.
    if (c.stored == "-") {
      EXPECT_FALSE(f.root.exists("/var/packages/Vidara/etc/guide.conf")) << c.what;
      continue;
    }
    EXPECT_EQ(f.file("guide.conf")["language"].asString(), c.stored) << c.what;
    // A plain member's list reports the stored code, so listing needs no administrator.
    cgit::Response l = f.run("alice", "action=list");
    EXPECT_EQ(l.json["guide_language"].asString(), c.stored) << c.what;
  }
}

TEST(VideoFolderReindex, QueuesFoldersThroughTheIndexerPrograms) {
  Fixture f;
  // Puts the indexer programs into the test root so reindex can run them.
  cgit::InstallIndexers(f.root);
  const std::string list =
      R"([{"share": "video", "subpath": "Movies"}, {"share": "tv", "subpath": ""},
          {"share": "gone", "subpath": "x"}, {"share": "video"}, 7])";
  // Entries for the missing share, without a subpath, or that are not objects at all (7) are
  // skipped without failing the request. reindex-noupdate writes R lines for the two valid folders
  // and leaves the metadata queue uncreated.
  cgit::Response r = f.run("alice", cgit::Form({{"action", "reindex-noupdate"}, {"path", list}}));
  EXPECT_TRUE(r.ok) << r.raw;
  EXPECT_EQ(f.root.read("/var/spool/orvo_indexing_queue"), "R:/vol/video/Movies\nR:/vol/tv\n");
  EXPECT_FALSE(f.root.exists("/var/spool/orvo_video_metadata.queue"));

  // reindex-update writes A lines to the metadata queue and also appends R lines to the indexing
  // queue, as the five lines expected further down show.
  r = f.run("alice", cgit::Form({{"action", "reindex-update"}, {"path", list}}));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(f.root.read("/var/spool/orvo_video_metadata.queue"), "A:/vol/video/Movies\nA:/vol/tv\n");

  // Listed as being indexed now.
  r = f.run("alice", "action=list");
  EXPECT_EQ(r.json["folders"][0]["status"], "indexing");
  EXPECT_EQ(r.json["folders"][1]["status"], "indexing");

  // A subpath leaving its share is refused; the others still go.
  r = f.run("alice", cgit::Form({{"action", "reindex-noupdate"},
                                 {"path", R"([{"share": "video", "subpath": "../../etc"},
                                              {"share": "video", "subpath": "/etc"},
                                              {"share": "tv", "subpath": "ok"}])"}}));
  // Any refused entry makes the answer a bare failure, yet the valid tv/ok entry is still appended
  // after the four earlier lines.
  EXPECT_EQ(r.json, Obj(R"({"success": false})"));
  EXPECT_EQ(f.root.read("/var/spool/orvo_indexing_queue"),
            "R:/vol/video/Movies\nR:/vol/tv\nR:/vol/video/Movies\nR:/vol/tv\nR:/vol/tv/ok\n");

  // An indexer that cannot run: a plain failure.
  unlink(f.root.at("/usr/orvo/bin/orvoindex").c_str());
  r = f.run("alice", cgit::Form({{"action", "reindex-noupdate"}, {"path", list}}));
  EXPECT_EQ(r.json, Obj(R"({"success": false})"));

  struct Case { const char* path; int line; };
  // Text that is not JSON, and JSON that is not an array, each fail with their own errno entry.
  for (const Case& c : {Case{"[", 402}, Case{"{\"share\": \"tv\"}", 407}, Case{"\"x\"", 407}}) {
    r = f.run("alice", cgit::Form({{"action", "reindex-update"}, {"path", c.path}}));
    EXPECT_EQ(r.json["errno"]["line"], c.line) << c.path;
    EXPECT_EQ(r.json["success"], false);
  }
}

// A member's browser sent to re-index by another site (a link, an image, a
// form there): refused before anything is queued.
TEST(VideoFolderReindex, OnlyAPostOfTheServersOwnPageQueues) {
  Fixture f;
  cgit::InstallIndexers(f.root);
  const std::string form =
      cgit::Form({{"action", "reindex-update"}, {"path", R"([{"share": "video", "subpath": ""}])"}});
  struct Case {
    const char* name;
    const char* method;
    const char* origin;  // null: no Origin header
    const char* key;
    int line;
  };
  // All cases come from a plain member, who may re-index, so only the method and origin checks
  // stand in the way.
  const Case cases[] = {
      {"cross-site GET (a link or an image)", "GET", nullptr, "error_method", 61},
      {"GET naming our own page", "GET", "http://nas.example:5000", "error_method", 61},
      {"POST of another site", "POST", "http://evil.example", "error_origin", 62},
      {"POST without Origin", "POST", nullptr, "error_origin", 62},
      {"POST of another port", "POST", "http://nas.example:5001", "error_origin", 62},
  };
  // Both reindex actions face the same method and origin checks.
  for (const char* action : {"reindex-update", "reindex-noupdate"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(action) + ": " + c.name);
      if (c.origin)
        setenv("HTTP_ORIGIN", c.origin, 1);
      else
        unsetenv("HTTP_ORIGIN");
      cgit::Request req;
      req.user = "alice";
      req.method = c.method;
      (std::string(c.method) == "GET" ? req.query : req.body) =
          cgit::Form({{"action", action}, {"path", R"([{"share": "video", "subpath": ""}])"}});
      cgit::Response r = cgit::RunHandler<VideoFolderHandler>(req);
      Json::Value want = Obj(R"({"success": false, "errno": {"section": "common"}})");
      want["errno"]["key"] = c.key;
      want["errno"]["line"] = c.line;
      EXPECT_EQ(r.json, want);
      // Neither queue file exists, so no refused request queued anything.
      EXPECT_FALSE(f.root.exists("/var/spool/orvo_indexing_queue"));
      EXPECT_FALSE(f.root.exists("/var/spool/orvo_video_metadata.queue"));
    }
  }
  // Our own page's POST queues.
  setenv("HTTP_ORIGIN", "http://nas.example:5000", 1);
  EXPECT_TRUE(f.run("alice", form).ok);
  // An empty subpath queues the share's own path, /vol/video.
  EXPECT_EQ(f.root.read("/var/spool/orvo_indexing_queue"), "R:/vol/video\n");
}

TEST(VideoFolder, BadInputAlwaysAnswersAJsonObject) {
  Fixture f;
  f.root.write("/var/packages/Vidara/etc/stream.conf", kStream);
  // 1 << 20 opening brackets nest arrays 1,048,576 deep, and mb_strings puts 262,144 quote
  // characters between brackets; both must still get a JSON object back.
  const std::string mb(1 << 20, '[');
  const std::string mb_strings = "[" + std::string((1 << 20) / 4, '"') + "]";
  struct Case {
    const char* name;
    std::string body;
    long length;  // -1: the body's
    bool ok;
  };
  // Worked example: a declared length of 11 is exactly "action=list", so the GARBAGE after it is
  // never read and the list succeeds, while a declared 500 for that 11-byte body fails. modified
  // or path holding plain strings, and a 100000-digit streaming_limit, still succeed.
  const Case cases[] = {
      {"no action", "", -1, false},
      {"unknown action", "action=LIST", -1, false},
      {"folders not JSON", SaveForm({{"folders", "nope"}}), -1, false},
      {"folders not an array", SaveForm({{"folders", "{}"}}), -1, false},
      {"folders of strings", SaveForm({{"folders", R"(["a", "b"])"}}), -1, false},
      {"folders 1 MB deep", SaveForm({{"folders", mb}}), -1, false},
      {"modified of strings", SaveForm({{"modified", R"(["a"])"}}), -1, true},
      {"modified 1 MB", SaveForm({{"modified", mb_strings}}), -1, false},
      {"path of strings", cgit::Form({{"action", "reindex-update"}, {"path", R"(["a"])"}}), -1, true},
      {"path 1 MB deep", cgit::Form({{"action", "reindex-update"}, {"path", mb}}), -1, false},
      {"streaming_limit huge", SaveForm({{"streaming_limit", std::string(100000, '9')}}), -1, true},
      {"body shorter than its length", "action=list", 500, false},
      {"body longer than its length", "action=listGARBAGE", 11, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cgit::Request req;
    req.user = "root";
    req.method = "POST";
    req.body = c.body;
    // -1 lets the body's own length be sent as the content length.
    req.content_length = c.length;
    cgit::Response r = cgit::RunHandler<VideoFolderHandler>(req);
    // json_ok shows the output parsed as JSON; only the first 200 characters are printed on
    // failure, since some bodies are 1 MiB.
    ASSERT_TRUE(r.json_ok) << r.raw.substr(0, 200);
    ASSERT_TRUE(r.json.isObject());
    EXPECT_EQ(r.json["success"], c.ok);
    // r.ok must agree with the answer's success member.
    EXPECT_EQ(r.ok, c.ok);
  }
  // Missing settings files: list still answers with its defaults.
  unlink(f.root.etc("stream.conf").c_str());
  unlink(f.root.etc("record.conf").c_str());
  cgit::Response r = f.run("root", "action=list");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json["streaminglimit"], 1);
  EXPECT_FALSE(r.json.isMember("passwd"));
}

}  // namespace
