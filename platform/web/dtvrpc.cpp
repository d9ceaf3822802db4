// dtvrpc: one POST to the daemon with libcurl, reply parsed as JSON.
#include "platform/web/dtvrpc.h"

#include <curl/curl.h>

#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace {

// The daemon's replies are a few kilobytes; anything far beyond that is not
// the daemon and is cut off rather than held in memory.
const size_t kMaxReply = 8u << 20;

size_t rpc_Collect(char* data, size_t size, size_t nmemb, void* user) {
  std::string* out = static_cast<std::string*>(user);
  size_t n = size * nmemb;
  if (out->size() + n > kMaxReply) return 0;  // aborts the transfer
  out->append(data, n);
  return n;
}

}  // namespace

int ORVODTVRpcRequest(const std::string& args, Json::Value& result) {
  result = Json::Value();
  std::string reply;
  if (ORVODTVRpcRequestText(args, reply) == -1) return -1;
  Json::Value parsed;
  if (jsonx::Parse(reply, parsed)) result.swap(parsed);
  return 0;
}

int ORVODTVRpcRequestText(const std::string& args, std::string& reply) {
  reply.clear();
  static bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return -1;
  CURL* curl = curl_easy_init();
  if (!curl) return -1;

  const std::string url = "http://127.0.0.1:" + std::to_string(paths::HttpPort()) + "/";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, args.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(args.size()));
  // The daemon is on loopback: a proxy from the web server's environment
  // must never carry the request elsewhere.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kDtvRpcTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, rpc_Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status == 0) {
    reply.clear();
    return -1;
  }
  return 0;
}

int ORVODTVCheckRPCResultSuccess(const Json::Value& result) {
  const Json::Value& ok = jsonx::Get(result, "success");
  return ok.isBool() && ok.asBool() ? 0 : 1;
}
