// scan_settings: the shipped tuning tables by country and region, and the
// scan view's two actions on videofolder.cgi (list them, save the choice).
#include "cgi/videofolder/scan_settings.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "cgi/common/cgi_origin.h"
#include "cgi/videofolder/action_video_folder.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace scanset {

namespace {

// The largest table of dtv-scan-tables is a few kilobytes; a file far
// beyond that is not a tuning table, and reading it whole per listing would
// only slow the page down.
const std::streamsize kMaxTableBytes = 256 * 1024;

std::string Trim(const std::string& s) {
  const char* blanks = " \t\r";
  size_t a = s.find_first_not_of(blanks);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

// Names in `dir` of the wanted kind; hidden names (".", "..", editors' and
// package managers' leftovers) never count.
std::vector<std::string> Entries(const std::string& dir, bool want_dirs) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    struct stat st;
    // stat, not lstat: the shipped tables are links into Debian's tables.
    if (stat((dir + "/" + name).c_str(), &st) != 0) continue;
    if (want_dirs ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) out.push_back(name);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Region CountEntries(const std::string& text) {
  Region r;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(i, end - i));
    i = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      if (Trim(line.substr(0, eq)) != "DELIVERY_SYSTEM") continue;
      std::string system = Trim(line.substr(eq + 1));
      if (system == "DVBT" || system == "DVBT2") ++r.frequencies;
      if (system == "DVBT2") ++r.t2;
    } else if (line.compare(0, 2, "T ") == 0 || line.compare(0, 2, "T\t") == 0) {
      ++r.frequencies;
    } else if (line.compare(0, 3, "T2 ") == 0 || line.compare(0, 3, "T2\t") == 0) {
      ++r.frequencies;
      ++r.t2;
    }
  }
  return r;
}

std::vector<Country> ListTables(const std::string& dir) {
  std::vector<Country> out;
  for (const std::string& c : Entries(dir, true)) {
    Country country;
    country.name = c;
    for (const std::string& f : Entries(dir + "/" + c, false)) {
      std::ifstream in(dir + "/" + c + "/" + f, std::ios::binary);
      if (!in) continue;
      std::string text(static_cast<size_t>(kMaxTableBytes), '\0');
      in.read(&text[0], kMaxTableBytes);
      text.resize(static_cast<size_t>(in.gcount()));
      Region r = CountEntries(text);
      r.name = f;
      country.regions.push_back(r);
    }
    if (!country.regions.empty()) out.push_back(country);
  }
  return out;
}

bool FindTable(const std::string& dir, const std::string& country, const std::string& region,
               std::string* country_out, std::string* region_out) {
  for (const std::string& c : Entries(dir, true)) {
    if (c != country) continue;
    for (const std::string& f : Entries(dir + "/" + c, false)) {
      if (f != region) continue;
      *country_out = c;
      *region_out = f;
      return true;
    }
  }
  return false;
}

}  // namespace scanset

namespace {

const char kUnit[] = "action_video_folder";
const int kLineInvalid = 91;  // a country or region that names no table

}  // namespace

bool VideoFolderHandler::ScanRegions() {
  if (!web_.IsAdmin()) {
    SetError(reply_json, "error", "error_privilege_not_enough", 290);
    return false;
  }
  Json::Value& countries = jsonx::Member(reply_json, "countries");
  countries = Json::Value(Json::arrayValue);
  for (const scanset::Country& c : scanset::ListTables(paths::TuningDataDir())) {
    Json::Value country(Json::objectValue);
    country["name"] = c.name;
    Json::Value& regions = country["regions"] = Json::Value(Json::arrayValue);
    for (const scanset::Region& r : c.regions) {
      Json::Value region(Json::objectValue);
      region["name"] = r.name;
      region["frequencies"] = r.frequencies;
      region["t2"] = r.t2;
      regions.append(region);
    }
    countries.append(country);
  }
  Json::Value conf;
  WebUtils::LoadJsonFile(conf, paths::ScanConfFile());
  const std::string country = jsonx::StrAt(conf, "select_country");
  const std::string region = jsonx::StrAt(conf, "select_region");
  reply_json["select_country"] = country;
  reply_json["select_region"] = region;
  reply_json["include_scrambled"] = jsonx::BoolAt(conf, "include_scrambled", false);
  // Whether the saved choice still names a table (a table can go away with
  // an update of Debian's tables): the page asks again when it does not.
  std::string c_found, r_found;
  reply_json["chosen"] =
      scanset::FindTable(paths::TuningDataDir(), country, region, &c_found, &r_found);
  return true;
}

bool VideoFolderHandler::ScanSave() {
  if (!AdminChangeAllowed("scan_save")) return false;
  std::string country, region;
  if (!scanset::FindTable(paths::TuningDataDir(), web_.In("country", ""), web_.In("region", ""),
                          &country, &region)) {
    SetError(reply_json, "common", "error_param_invalid", kLineInvalid);
    reply_json["param"] = "region";
    return false;
  }
  // Members the page does not know (written by hand, or by a later
  // version) stay; a file that is not an object is replaced.
  const std::string path = paths::ScanConfFile();
  Json::Value conf;
  if (!WebUtils::LoadJsonFile(conf, path) || !conf.isObject()) conf = Json::Value(Json::objectValue);
  conf["select_country"] = country;
  conf["select_region"] = region;
  conf["include_scrambled"] = web_.In("include_scrambled", "false") == "true";
  if (!WebUtils::SaveJsonFile(conf, path)) {
    CgiLog(kUnit, __LINE__, "Fail to save scan conf. Path is %s", path.c_str());
    SetError(reply_json, "common", "error_system", 355);
    return false;
  }
  reply_json["select_country"] = country;
  reply_json["select_region"] = region;
  return true;
}
