// The knock reply: one datagram from the access point, read into its verdict and ports.
#include <cstddef>
#include <cstdint>

#include "access/sdp_task.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const SdpTask::KnockReply reply = SdpTask::readReply(data, size);
  if (reply.verdict == SdpTask::KnockReply::Accepted || reply.verdict == SdpTask::KnockReply::Refused) {
    // Every accepted port is a port.
    if (reply.tlsPort < 0 || reply.tlsPort > 65535 || reply.tolvarPort < 0 || reply.tolvarPort > 65535) __builtin_trap();
  }
  return 0;
}
