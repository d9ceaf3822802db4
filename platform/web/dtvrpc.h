// dtvrpc: the DTV request library, which carries a request of the web API
// programs to the daemon's HTTP endpoint on 127.0.0.1 (port 9005, or
// ORVODTV_HTTP_PORT).
#pragma once

#include <json/json.h>

#include <string>

// Posts `args` (form-encoded, e.g. "action=dtv_status") to the daemon and
// parses its reply into `result` (null when the reply is not JSON).  0 when
// the daemon answered; -1 when it could not be reached or did not answer in
// time.  The time-out is longer than the daemon's slowest answer (a stop of
// two children of about 16 s each).
int ORVODTVRpcRequest(const std::string& args, Json::Value& result);
// The same, with the reply's text as the daemon wrote it (for passing it on
// without parsing and writing it again).
int ORVODTVRpcRequestText(const std::string& args, std::string& text);

// 0 when the reply's "success" member is true, 1 otherwise.
int ORVODTVCheckRPCResultSuccess(const Json::Value& result);

// Seconds the request library waits for the daemon's answer.
const long kDtvRpcTimeoutSeconds = 60;
