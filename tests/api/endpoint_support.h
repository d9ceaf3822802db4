// Raw HTTP for the endpoint tests: requests the HTTP client library would
// not send (bodies in timed pieces, a client vanishing mid-body).
#pragma once

#include <string>
#include <vector>

namespace orvodtv {

namespace ep {

struct RawReply {
  bool answered = false;  // a status line came back
  int status = 0;
  std::string headers;
  std::string body;
};

// Sends `head` (request line and headers, ending in an empty line) and then
// each piece of `body_pieces` with a pause between them, and reads until
// the server closes.  With `close_early` the client closes right after the
// pieces without reading.
RawReply Raw(int port, const std::string& head, const std::vector<std::string>& body_pieces,
             bool close_early = false);

// A form POST with "Connection: close" and the body's length.
std::string PostHead(size_t length,
                     const std::string& type = "application/x-www-form-urlencoded");

}  // namespace ep

}  // namespace orvodtv
