// videofolder.cgi's scan settings: the tuning tables by country and region
// with their DVB-T2 share, and the saved choice in scan.conf.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "cgi/videofolder/action_video_folder.h"
#include "cgi/videofolder/scan_settings.h"
#include "platform/common/jsonx.h"
#include "tests/cgi/cgi_support.h"

namespace {

// Root folder of the tuning tables inside the test root: each subfolder is a country and each
// readable file or link in it is a region, which is how the fixture and the tests lay them out.
const char kTables[] = "/var/packages/Vidara/target/etc/orvodvb_t";

// dvbv5's format: two DVB-T entries, one DVB-T2, one cable entry that a
// terrestrial scan never uses.
const char kMixed[] = R"(# a region
[CH21]
	DELIVERY_SYSTEM = DVBT
	FREQUENCY = 474000000
[CH35]
	DELIVERY_SYSTEM = DVBT2
	FREQUENCY = 586000000
	STREAM_ID = 0
[CH40]
  DELIVERY_SYSTEM=DVBT
	FREQUENCY = 626000000
[C1]
	DELIVERY_SYSTEM = DVBC/ANNEX_A
	FREQUENCY = 114000000
)";

// Parses an expected JSON text into a value for comparison with the handler's answer; the parse
// result is not checked, so each text passed in must itself be valid JSON.
Json::Value Obj(const std::string& text) {
  Json::Value v;
  jsonx::Parse(text, v);
  return v;
}

// Each test gets its own temporary root that the handler sees as the file-system root, a fake
// daemon, and platform files naming a plain member and root. It also writes three tables:
// Germany/All with one DVB-T2 entry, Germany/Berlin with one DVB-T entry, and Czech Republic/Praha
// holding kMixed.
struct Fixture {
  th::TempRoot root;
  th::ScopedRoot scoped{root.path()};
  cgit::FakeDaemon daemon;
  Fixture() {
    cgit::WritePlatform(root, {"alice", "root"}, "{}");
    // Host and Origin name the same scheme, host and port, so a POST counts as coming from the
    // server's own page; tests that probe the origin check overwrite or unset HTTP_ORIGIN
    // afterwards.
    setenv("HTTP_HOST", "nas.example:5000", 1);
    setenv("HTTP_ORIGIN", "http://nas.example:5000", 1);
    root.write(std::string(kTables) + "/Germany/All", "[T2]\n\tDELIVERY_SYSTEM = DVBT2\n\tFREQUENCY = 474000000\n");
    root.write(std::string(kTables) + "/Germany/Berlin", "[T]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 506000000\n");
    root.write(std::string(kTables) + "/Czech Republic/Praha", kMixed);
  }
  // Clearing both variables keeps later tests from inheriting an origin that passes the check.
  ~Fixture() {
    unsetenv("HTTP_HOST");
    unsetenv("HTTP_ORIGIN");
  }
  // Mirrors CGI: a GET carries the form in the query string and any other method carries it in the
  // body. The default is POST, the method scan_save needs.
  cgit::Response run(const std::string& user, const std::string& body, const char* method = "POST") {
    cgit::Request req;
    req.user = user;
    req.method = method;
    (std::string(method) == "GET" ? req.query : req.body) = body;
    return cgit::RunHandler<VideoFolderHandler>(req);
  }
  // scan.conf is the file scan_save writes and from which scan_regions reads back the stored
  // choice.
  std::string conf() { return root.read("/var/packages/Vidara/etc/scan.conf"); }
};

// Worked example for kMixed: CH21 and CH40 are DVB-T and CH35 is DVB-T2, giving 3 frequencies of
// which 1 is T2; the DVBC/ANNEX_A entry counts in neither, and CH40 shows the spaces around "="
// are optional. The one-line format counts T and T2 lines but not C lines, a key that merely ends
// in DELIVERY_SYSTEM is no match, and a last entry without a line feed still counts.
TEST(ScanTables, EntriesOfBothFormatsAreCountedByDeliverySystem) {
  const struct {
    const char* name;
    const char* text;
    int frequencies, t2;
  } cases[] = {
      {"dvbv5, mixed", kMixed, 3, 1},
      {"old one-line format", "# T freq bw fec_hi fec_lo mod mode guard hier\n"
                              "T 506000000 8MHz 2/3 NONE QAM16 8k 1/8 NONE\n"
                              "T2 0 522000000 8MHz AUTO AUTO AUTO AUTO AUTO NONE\n"
                              "C 346000000 6900000 NONE QAM64\n", 2, 1},
      {"comments and blanks only", "# nothing here\n\n   \n", 0, 0},
      {"a key that only contains the name", "[x]\n\tOLD_DELIVERY_SYSTEM = DVBT2\n", 0, 0},
      {"no final line feed", "[x]\n\tDELIVERY_SYSTEM = DVBT2", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // CountEntries works on the text alone, so these cases need no fixture or files.
    scanset::Region r = scanset::CountEntries(c.text);
    EXPECT_EQ(r.frequencies, c.frequencies);
    EXPECT_EQ(r.t2, c.t2);
  }
}

TEST(ScanRegions, ListsCountriesAndRegionsWithTheirDvbT2Share) {
  Fixture f;
  // Left out: hidden files and folders, a link whose table went away, a
  // folder inside a country, a country without any table.
  f.root.write(std::string(kTables) + "/Germany/.Berlin.swp", "x");
  f.root.write(std::string(kTables) + "/.hidden/Region", "x");
  f.root.mkdirs(std::string(kTables) + "/Germany/Sub");
  f.root.mkdirs(std::string(kTables) + "/Empty");
  // The link points at a missing path, so the Gone region cannot be read and must not show up in
  // the listing.
  ASSERT_EQ(symlink("/nonexistent/xx-Gone", f.root.at(std::string(kTables) + "/Germany/Gone").c_str()), 0);
  // A link to a table elsewhere (as the package links Debian's tables) counts.
  f.root.write("/usr/share/dvb/dvb-t/de-Hamburg", kMixed);
  ASSERT_EQ(symlink(f.root.at("/usr/share/dvb/dvb-t/de-Hamburg").c_str(),
                    f.root.at(std::string(kTables) + "/Germany/Hamburg").c_str()), 0);

  // Countries and regions come back sorted by name: Czech Republic precedes Germany, and All,
  // Berlin and Hamburg follow in that order. Hamburg, reached through a link, has kMixed's counts
  // of 3 and 1, while the Sub folder and the Empty country are absent.
  cgit::Response r = f.run("root", "action=scan_regions", "GET");
  ASSERT_TRUE(r.ok) << r.raw;
  EXPECT_EQ(r.json["countries"], Obj(R"([
      {"name": "Czech Republic", "regions": [{"name": "Praha", "frequencies": 3, "t2": 1}]},
      {"name": "Germany", "regions": [{"name": "All", "frequencies": 1, "t2": 1},
                                      {"name": "Berlin", "frequencies": 1, "t2": 0},
                                      {"name": "Hamburg", "frequencies": 3, "t2": 1}]}])"));
  // No region chosen yet (the shipped settings name none).
  EXPECT_FALSE(r.json["chosen"].asBool());

  // Plain users have no scan view and get no listing.
  r = f.run("alice", "action=scan_regions", "GET");
  // The refusal is a whole answer with success false and the privilege errno, with no countries
  // member at all.
  EXPECT_EQ(r.json, Obj(R"({"success": false,
      "errno": {"section": "error", "key": "error_privilege_not_enough", "line": 290}})"));
}

// Debian's tables as the package links them: Germany's "All" is its DVB-T2
// table (DVB-T ended there in 2019), Berlin's still the old DVB-T one.
TEST(ScanRegions, DebiansGermanTablesTellDvbT2FromDvbT) {
  // Depends on the system's own tuning tables under /usr/share/dvb; without them the test is
  // skipped rather than failed.
  if (access("/usr/share/dvb/dvb-t/de-All", R_OK) != 0) GTEST_SKIP() << "dtv-scan-tables not installed";
  Fixture f;
  // The fixture's own Germany tables are removed so that links of the same names can take their
  // place.
  unlink(f.root.at(std::string(kTables) + "/Germany/All").c_str());
  unlink(f.root.at(std::string(kTables) + "/Germany/Berlin").c_str());
  for (const char* region : {"All", "Berlin"})
    ASSERT_EQ(symlink((std::string("/usr/share/dvb/dvb-t/de-") + region).c_str(),
                      f.root.at(std::string(kTables) + "/Germany/" + region).c_str()), 0);
  cgit::Response r = f.run("root", "action=scan_regions", "GET");
  ASSERT_TRUE(r.ok) << r.raw;
  // Index 1 is Germany because the fixture's Czech Republic sorts before it.
  const Json::Value& germany = r.json["countries"][1];
  ASSERT_EQ(germany["name"], "Germany");
  EXPECT_EQ(germany["regions"][0]["name"], "All");
  EXPECT_GT(germany["regions"][0]["t2"].asInt(), 30);  // channels 21..60, less a few
  // t2 equal to frequencies means every entry of the All table is DVB-T2, while Berlin has entries
  // but none of them DVB-T2.
  EXPECT_EQ(germany["regions"][0]["t2"], germany["regions"][0]["frequencies"]);
  EXPECT_EQ(germany["regions"][1]["name"], "Berlin");
  EXPECT_EQ(germany["regions"][1]["t2"], 0);
  EXPECT_GT(germany["regions"][1]["frequencies"].asInt(), 0);
}

TEST(ScanSave, StoresAChoiceOfTheListedTablesOnly) {
  Fixture f;
  // A stored file with an extra member "mine" shows that a save rewrites only the three members it
  // knows.
  f.root.write("/var/packages/Vidara/etc/scan.conf",
               R"({"select_country":"","select_region":"","include_scrambled":false,"mine":7})");
  // No method is given, so run sends a POST carrying the Origin the fixture set.
  cgit::Response r = f.run("root", "action=scan_save&country=Germany&region=All&include_scrambled=true");
  ASSERT_TRUE(r.ok) << r.raw;
  // Members the page does not know stay.
  EXPECT_EQ(Obj(f.conf()), Obj(R"({"select_country": "Germany", "select_region": "All",
                                   "include_scrambled": true, "mine": 7})"));
  // scan_regions echoes the stored choice, and chosen is true because Germany/All is still a
  // listed table.
  r = f.run("root", "action=scan_regions", "GET");
  EXPECT_EQ(r.json["select_country"], "Germany");
  EXPECT_EQ(r.json["select_region"], "All");
  EXPECT_TRUE(r.json["include_scrambled"].asBool());
  EXPECT_TRUE(r.json["chosen"].asBool());

  // Names that are not a listed table change nothing: the request's text
  // never becomes a path.
  f.root.write("/etc/passwd-like", "root:x:0:0\n");
  // A hidden file in a country folder is readable but never listed, so it cannot be chosen either.
  f.root.write(std::string(kTables) + "/Germany/.hidden", "[x]\n\tDELIVERY_SYSTEM = DVBT\n");
  const std::string before = f.conf();
  const struct {
    const char* country;
    const char* region;
  } refused[] = {
      {"Germany", "Munich"},          {"Germany", ""},
      {"", "All"},                    {"Germany", "../Germany/All"},
      {"Germany/..", "Germany/All"},  {"..", "etc/passwd-like"},
      {"Germany", ".hidden"},         {"germany", "All"},
      {"Germany", "All\n"},           {"../../../../etc", "passwd-like"},
  };
  // Every refused pair gets the same answer naming the region parameter, even when only the
  // country is wrong. For example, "germany" fails because names are compared with their letter
  // case, and "All\n" fails because the trailing line feed makes it another name.
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.country) + " / " + c.region);
    // cgit::Form encodes each pair, so slashes, dots and the line feed reach the handler exactly
    // as written in the table.
    r = f.run("root", cgit::Form({{"action", "scan_save"}, {"country", c.country}, {"region", c.region}}));
    EXPECT_EQ(r.json, Obj(R"({"success": false, "param": "region",
        "errno": {"section": "common", "key": "error_param_invalid", "line": 91}})"));
    // Comparing the raw text shows scan.conf was not even rewritten.
    EXPECT_EQ(f.conf(), before);
  }

  // A table that went away since it was chosen: the page is told to ask.
  unlink(f.root.at(std::string(kTables) + "/Germany/All").c_str());
  // The choice stays stored but names a table that no longer exists, so chosen turns false.
  r = f.run("root", "action=scan_regions", "GET");
  EXPECT_FALSE(r.json["chosen"].asBool());
}

// Each refused case must leave scan.conf uncreated; only the final administrator's POST from the
// page writes it.
TEST(ScanSave, OnlyAnAdministratorsPostFromThePageSaves) {
  Fixture f;
  const std::string form = "action=scan_save&country=Germany&region=Berlin";
  const struct {
    const char* name;
    const char* user;
    const char* method;
    const char* origin;  // null: no Origin header
    const char* reply;
  } cases[] = {
      {"plain user", "alice", "POST", "http://nas.example:5000",
       R"({"success": false, "errno": {"section": "error", "key": "error_privilege_not_enough", "line": 290}})"},
      {"GET", "root", "GET", "http://nas.example:5000",
       R"({"success": false, "errno": {"section": "common", "key": "error_method", "line": 61}})"},
      {"other site", "root", "POST", "http://evil.example",
       R"({"success": false, "errno": {"section": "common", "key": "error_origin", "line": 62}})"},
      {"no Origin", "root", "POST", nullptr,
       R"({"success": false, "errno": {"section": "common", "key": "error_origin", "line": 62}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null origin removes the header entirely, a case distinct from an Origin that names another
    // site.
    if (c.origin)
      setenv("HTTP_ORIGIN", c.origin, 1);
    else
      unsetenv("HTTP_ORIGIN");
    cgit::Response r = f.run(c.user, form, c.method);
    EXPECT_EQ(r.json, Obj(c.reply));
    // The fixture never creates scan.conf, so its absence shows that no refused request wrote
    // anything.
    EXPECT_FALSE(f.root.exists("/var/packages/Vidara/etc/scan.conf"));
  }
  // The loop may have unset the Origin, so it is restored before the one save that must succeed.
  setenv("HTTP_ORIGIN", "http://nas.example:5000", 1);
  cgit::Response r = f.run("root", form);
  ASSERT_TRUE(r.ok) << r.raw;
  // Without the parameter, pay services stay out.
  EXPECT_EQ(Obj(f.conf()), Obj(R"({"select_country": "Germany", "select_region": "Berlin",
                                   "include_scrambled": false})"));
}

}  // namespace
