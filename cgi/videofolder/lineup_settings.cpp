// lineup_settings: the settings page's part for media centres - whether the
// lineup server runs, its port and the networks it answers - shown by
// videofolder.cgi's list and saved by its save.
//
// The lineup server reads the file twice a second and applies it by itself;
// a save therefore writes only what the server can use, so a typing error
// is refused here with the item named rather than found later in its log.
#include <strings.h>

#include <cstdlib>
#include <string>

#include "cgi/videofolder/action_video_folder.h"
#include "platform/common/jsonx.h"
#include "platform/common/lineup_conf.h"
#include "platform/common/paths.h"

namespace {

const char kUnit[] = "action_video_folder";
const int kLineLineup = 92;  // a port or network the server could not use
// The port the plain stream is served on: taken while anybody watches.
const int kStreamPort = 9006;

bool WholeNumber(const std::string& text, long* out) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *out = std::strtol(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

void VideoFolderHandler::ListLineup() {
  lineupconf::Settings s = lineupconf::LoadSettings(paths::LineupConfFile());
  reply_json["lineup_enabled"] = s.enabled;
  reply_json["lineup_port"] = s.port;
  reply_json["lineup_networks"] = s.networks_text;
  if (!s.error.empty()) reply_json["lineup_error"] = s.error;
}

bool VideoFolderHandler::CheckLineup(Json::Value* next) {
  *next = Json::Value();
  // Saves that do not carry the part (older pages) leave the file alone.
  if (web_.In("lineup_enabled", "a") == "a" && web_.In("lineup_enabled", "b") == "b") return true;
  auto refuse = [&](const char* param, const std::string& why) {
    SetError(reply_json, "common", "error_param_invalid", kLineLineup);
    reply_json["param"] = param;
    reply_json["reason"] = why;
    return false;
  };
  const std::string port_text = web_.In("lineup_port", std::to_string(lineupconf::kDefaultPort));
  long port = 0;
  if (!WholeNumber(port_text, &port) || port < 1 || port > 65535)
    return refuse("lineup_port", "The port is a number from 1024 to 65535.");
  // The server runs without privileges: a port below 1024 cannot be opened.
  if (port < 1024) return refuse("lineup_port", "Ports below 1024 are reserved for the system; choose one from 1024 to 65535.");
  if (port == kStreamPort || port == paths::HttpPort())
    return refuse("lineup_port", "Port " + std::to_string(port) + " is used by the TV server itself.");
  std::string networks = web_.In("lineup_networks", lineupconf::kDefaultNetworks);
  std::vector<lineupconf::Network> parsed;
  std::string bad;
  if (!lineupconf::ParseNetworks(networks, &parsed, &bad))
    return refuse("lineup_networks", "\"" + bad + "\" is not a network (such as 192.168.1.0/24).");
  // An empty list shuts every client out: most likely the field was
  // cleared by mistake.
  if (parsed.empty()) return refuse("lineup_networks", "Name at least one network.");
  Json::Value conf;
  if (!WebUtils::LoadJsonFile(conf, paths::LineupConfFile()) || !conf.isObject())
    conf = Json::Value(Json::objectValue);
  conf["enabled"] = strcasecmp(web_.In("lineup_enabled", "false").c_str(), "true") == 0;
  conf["port"] = static_cast<int>(port);
  conf["allowed_networks"] = networks;
  *next = conf;
  return true;
}

bool VideoFolderHandler::SaveLineup(const Json::Value& next) {
  if (next.isNull()) return true;
  const std::string path = paths::LineupConfFile();
  // The server's own user reads it.
  if (WebUtils::SaveJsonFile(next, path, 0644)) return true;
  CgiLog(kUnit, __LINE__, "Fail to save lineup conf. Path is %s", path.c_str());
  return false;
}
