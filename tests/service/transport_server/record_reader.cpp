/*
 * Reads the client's records until the library reports it would block. Each record is decrypted
 * into the TUN writer's free slot, or into buf_ when none is free, and handed to the session.
 * Every kRecordsPerTurn records the session ends its reads, the writer's run is ended and the
 * sender is let in. Would-block ends the run and returns true; any other error returns false with
 * the read's result.
 */
#include "transport_server/record_reader.h"

#include "dataplane/tun/tun_offload.h"
#include "transport_server/access_point.h"
#include "transport_server/dtls_io.h"

RecordReader::RecordReader(Session& s, WOLFSSL* ssl, bool datagram, UdpIo* udp, TunWriter& tunWriter)
    : s_(s), ssl_(ssl), datagram_(datagram), udp_(udp), tunWriter_(tunWriter), buf_(kTunOffloadReadSize) {}

bool RecordReader::readWaiting(std::unique_lock<std::mutex>& lock, int* failed) {
  tunWriter_.startRun(TunWriter::nowUs());
  for (int records = 1;; ++records) {
    // Straight into the device writer's next slot while it has one: a payload is not copied again.
    char* room = tunWriter_.room();
    char* into = room != nullptr ? room : buf_.data();
    const int size = room != nullptr ? static_cast<int>(TunWriter::kSlotBytes) : datagram_ ? 2048 : static_cast<int>(buf_.size());
    // The flag is set only while wolfSSL_read runs, so it covers just what the library writes from
    // inside the read.
    if (udp_ != nullptr) udp_->sessionMessages = true;
    const uint64_t updatesBefore = s_.updatesWritten();
    const int r = wolfSSL_read(ssl_, into, size);
    // A key update written during this read answers the client's, and is recorded as such.
    if (s_.updatesWritten() > updatesBefore) s_.renewalSent("answer");
    if (udp_ != nullptr) udp_->sessionMessages = false;
    if (r > 0) {
      s_.recordRead();
      s_.received(into, static_cast<size_t>(r));
      // Counting from 1 gives the sender its turn after records 64, 128, and so on.
      if (records % kRecordsPerTurn == 0) {
        s_.endOfReads();
        tunWriter_.endRun();  // the writer works while the sender has its turn
        s_.lock.letSenderIn(lock);
      }
      continue;
    }
    tunWriter_.endRun();
    const int err = wolfSSL_get_error(ssl_, r);
    if (err == WOLFSSL_ERROR_WANT_READ || err == WOLFSSL_ERROR_WANT_WRITE) {
      s_.endOfReads();
      return true;
    }
    *failed = r;
    return false;
  }
}
