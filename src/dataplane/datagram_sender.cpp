#include "dataplane/datagram_sender.h"

#include <mutex>
#include <system_error>
#include <utility>

#include <log4cpp/Category.hh>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "dataplane/config.h"
#include "dataplane/datagram_batch.h"
#include "dataplane/thread_entry.h"
#include "dataplane/thread_name.h"

namespace {

// The longest the sender waits for room in a full socket before it tries again; the stop ends the
// wait at once.
constexpr int kFullSocketWaitMs = 100;

using HandLock = std::unique_lock<std::mutex>;

bool drained(const ChannelSocket* io) { return !io->queuedFull && !io->senderBusy; }

// Under sslMutex, no other lock: once stopping, what is held is tried once, behind what the sender
// still sends, and dropped.
void sendHeldOnce(ChannelSocket* io) {
  channelAwaitSentDatagrams(io);
  std::lock_guard sending(io->sendMutex);
  (void)channelSendHeldDatagramsLocked(io);
  io->held.clear();
}

// Under sslMutex and `hand`, no box queued: queues the held datagrams. True when the sender is to
// be woken (it is not sending; a busy one finds the box when it is done).
bool queueHeld(ChannelSocket* io) {
  std::swap(io->held, io->queued);
  io->held.clear();  // the box sent last but one: empty, its slots reused
  io->queuedFull = true;
  return !io->senderBusy;
}

// Sends one box: a full socket is waited for; once stopping it is tried once more and what is left
// dropped, as a batch end did.
void sendBox(ChannelSocket* io) {
  std::unique_lock sending(io->sendMutex);
  while (channelSendMovedDatagrams(io) == WOLFSSL_CBIO_ERR_WANT_WRITE && !io->stopping()) {
    sending.unlock();
    (void)io->waitReady(true, kFullSocketWaitMs);
    sending.lock();
  }
  io->sending.clear();
}

void sendQueued(ChannelSocket* io) {
  HandLock hand(io->handMutex);
  for (;;) {
    io->senderWork.wait(hand, [io] { return io->queuedFull || io->stopping(); });
    if (!io->queuedFull) return;  // stopping
    std::swap(io->queued, io->sending);
    io->queued.clear();
    io->queuedFull = false;
    io->senderBusy = true;
    hand.unlock();
    io->senderProgress.notify_all();  // the next box may come
    sendBox(io);
    hand.lock();
    io->senderBusy = false;
    if (!io->queuedFull) io->senderProgress.notify_all();  // all sent: other sends may go
  }
}

void senderMain(ChannelSocket* io) {
  const ScopedThreadName named("edge-udp-send");
  const bool ran = runThreadGuarded("DTLS sender", [io] { sendQueued(io); }, [] {});
  if (!ran) {
    // What an error left half sent is lost, as a datagram may be; the session goes on without us.
    std::lock_guard sending(io->sendMutex);
    io->sending.clear();
    if (logger) logger->error("DTLS channel: the sender thread ended: batches are sent by the send worker");
  }
  // However the thread ended, nobody waits for boxes it no longer sends.
  std::lock_guard hand(io->handMutex);
  io->queued.clear();
  io->queuedFull = false;
  io->senderBusy = false;
  io->senderRuns = false;
  io->senderProgress.notify_all();
}

}  // namespace

bool channelStartDatagramSender(ChannelSocket* io) {
  io->senderRuns = true;
  try {
    io->sender = std::thread(senderMain, io);
    return true;
  } catch (const std::system_error& e) {
    io->senderRuns = false;
    if (logger) logger->warn("DTLS channel: no sender thread (%s): batches are sent by the send worker", e.what());
    return false;
  }
}

bool channelHasDatagramSender(const ChannelSocket* io) { return io->senderRuns; }

void channelAwaitSentDatagrams(ChannelSocket* io) {
  HandLock hand(io->handMutex);
  io->senderProgress.wait(hand, [io] { return drained(io) || !io->senderRuns; });
}

bool channelHandHeldDatagrams(ChannelSocket* io) {
  if (io->stopping()) {
    sendHeldOnce(io);
    return true;
  }
  HandLock hand(io->handMutex);
  io->senderProgress.wait(hand, [io] { return !io->queuedFull; });  // an ended sender leaves none queued
  if (!io->senderRuns) return false;
  const bool wake = queueHeld(io);
  hand.unlock();
  if (wake) io->senderWork.notify_one();
  return true;
}

bool channelEndDatagramBatch(ChannelSocket* io) {
  HandLock hand(io->handMutex);
  // A box still waits for the sender: the session is free for the reader meanwhile (its sends take
  // what is held along, in order, behind the sender's boxes).
  while (io->queuedFull) {
    io->sslMutex.unlock();
    io->senderProgress.wait(hand, [io] { return !io->queuedFull; });
    hand.unlock();
    io->sslMutex.lock();
    hand.lock();
  }
  if (!io->senderRuns) return false;  // the session's lock still held
  bool wake = false;
  if (!io->held.empty()) {
    if (io->stopping()) {
      hand.unlock();
      sendHeldOnce(io);
    } else {
      wake = queueHeld(io);
    }
  }
  if (hand.owns_lock()) hand.unlock();
  io->sslMutex.unlock();
  if (wake) io->senderWork.notify_one();
  return true;
}
