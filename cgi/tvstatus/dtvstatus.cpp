// dtvstatus: the getinfo action of tvstatus.cgi.
#include "cgi/tvstatus/dtvstatus.h"

#include "platform/common/jsonx.h"
#include "platform/web/dtvrpc.h"

namespace {
const char kUnit[] = "dtvstatus";
}

// Answers only the getinfo action; any other action returns false without setting an error in the
// reply.
bool DTVStatusAPI::Process() {
  if (web_.In("action", "") != "getinfo") return false;

  const char* args = "action=dtv_status";
  Json::Value result;
  if (ORVODTVRpcRequest(args, result) == -1) {
    CgiLog(kUnit, __LINE__, "Fail to ORVODTVRpcRequest for Arguments:%s", args);
    SetError(reply_json, "common", "error_system", 46);
    return false;
  }
  // A request that went through can still carry a failed daemon result, so that result is checked
  // separately and gets its own error code.
  if (ORVODTVCheckRPCResultSuccess(result) != 0) {
    CgiLog(kUnit, __LINE__, "RPC result is false.");
    SetError(reply_json, "common", "error_system", 52);
    return false;
  }
  // Copies only these five members of the daemon's answer into the reply, each under the same
  // name.
  for (const char* key : {"scan_ready", "stream_ready", "record_ready", "dongle_ready", "state"})
    jsonx::Member(reply_json, key) = jsonx::Get(result, key);
  return true;
}
