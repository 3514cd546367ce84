/*
 * Rewrites the leading POST or GET method word of raw request bytes.
 */
#include "control/restful_client.h"

void setHttpMethod(std::string& sendBuffer, const std::string& method) {
  if (sendBuffer.compare(0, 4, "POST") == 0) {
    sendBuffer.replace(0, 4, method);
  } else if (sendBuffer.compare(0, 3, "GET") == 0) {
    sendBuffer.replace(0, 3, method);
  }
}
