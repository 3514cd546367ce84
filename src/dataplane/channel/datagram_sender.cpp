#include "dataplane/channel/datagram_sender.h"

#include <mutex>
#include <system_error>
#include <utility>

#include <log4cpp/Category.hh>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "base/log.h"
#include "base/thread_entry.h"
#include "base/thread_name.h"
#include "dataplane/channel/channel_socket.h"
#include "dataplane/channel/datagram_batch.h"

namespace {

// The longest the sender waits for room in a full socket before it tries again; the stop ends the
// wait at once.
constexpr int kFullSocketWaitMs = 100;

using HandLock = std::unique_lock<std::mutex>;

bool drained(const DatagramSender& sender) { return !sender.queuedFull && !sender.busy; }

// Under sslMutex, no other lock: once stopping, what is held is tried once, behind what the sender
// still sends, and dropped.
void sendHeldOnce(ChannelSocket* io) {
  channelAwaitSentDatagrams(io);
  std::lock_guard sending(io->batch.sendMutex);
  (void)channelSendHeldDatagramsLocked(io);
  io->batch.held.clear();
}

// Under sslMutex and handMutex, no box queued: queues the held datagrams. True when the sender is
// to be woken (it is not sending; a busy one finds the box when it is done).
bool queueHeld(SendBatch& batch) {
  std::swap(batch.held, batch.sender.queued);
  batch.held.clear();  // the box sent last but one: empty, its slots reused
  batch.sender.queuedFull = true;
  return !batch.sender.busy;
}

// Sends one box: a full socket is waited for; once stopping it is tried once more and what is left
// dropped, as a batch end did.
void sendBox(ChannelSocket* io) {
  std::unique_lock sending(io->batch.sendMutex);
  while (channelSendMovedDatagrams(io) == WOLFSSL_CBIO_ERR_WANT_WRITE && !io->stopping()) {
    sending.unlock();
    (void)io->waitReady(true, kFullSocketWaitMs);
    sending.lock();
  }
  io->batch.sending.clear();
}

void sendQueued(ChannelSocket* io) {
  DatagramSender& sender = io->batch.sender;
  HandLock hand(sender.handMutex);
  for (;;) {
    sender.work.wait(hand, [io, &sender] { return sender.queuedFull || io->stopping(); });
    if (!sender.queuedFull) return;  // stopping
    std::swap(sender.queued, io->batch.sending);
    sender.queued.clear();
    sender.queuedFull = false;
    sender.busy = true;
    hand.unlock();
    sender.progress.notify_all();  // the next box may come
    sendBox(io);
    hand.lock();
    sender.busy = false;
    if (!sender.queuedFull) sender.progress.notify_all();  // all sent: other sends may go
  }
}

void senderMain(ChannelSocket* io) {
  const ScopedThreadName named("edge-udp-send");
  const bool ran = runThreadGuarded("DTLS sender", [io] { sendQueued(io); }, [] {});
  if (!ran) {
    // What an error left half sent is lost, as a datagram may be; the session goes on without us.
    std::lock_guard sending(io->batch.sendMutex);
    io->batch.sending.clear();
    if (logger) logger->error("DTLS channel: the sender thread ended: batches are sent by the send worker");
  }
  // However the thread ended, nobody waits for boxes it no longer sends.
  DatagramSender& sender = io->batch.sender;
  std::lock_guard hand(sender.handMutex);
  sender.queued.clear();
  sender.queuedFull = false;
  sender.busy = false;
  sender.runs = false;
  sender.progress.notify_all();
}

}  // namespace

void DatagramSender::wakeForStop() {
  // The thread checks the stop under handMutex: taking it once orders this wake after any such check.
  { std::lock_guard lock(handMutex); }
  work.notify_all();
}

bool channelStartDatagramSender(ChannelSocket* io) {
  io->batch.sender.runs = true;
  try {
    io->batch.sender.thread = std::thread(senderMain, io);
    return true;
  } catch (const std::system_error& e) {
    io->batch.sender.runs = false;
    if (logger) logger->warn("DTLS channel: no sender thread (%s): batches are sent by the send worker", e.what());
    return false;
  }
}

bool channelHasDatagramSender(const ChannelSocket* io) { return io->batch.sender.runs; }

void channelAwaitSentDatagrams(ChannelSocket* io) {
  DatagramSender& sender = io->batch.sender;
  HandLock hand(sender.handMutex);
  sender.progress.wait(hand, [&sender] { return drained(sender) || !sender.runs; });
}

bool channelHandHeldDatagrams(ChannelSocket* io) {
  if (io->stopping()) {
    sendHeldOnce(io);
    return true;
  }
  DatagramSender& sender = io->batch.sender;
  HandLock hand(sender.handMutex);
  sender.progress.wait(hand, [&sender] { return !sender.queuedFull; });  // an ended sender leaves none queued
  if (!sender.runs) return false;
  const bool wake = queueHeld(io->batch);
  hand.unlock();
  if (wake) sender.work.notify_one();
  return true;
}

bool channelEndDatagramBatch(ChannelSocket* io) {
  DatagramSender& sender = io->batch.sender;
  HandLock hand(sender.handMutex);
  // A box still waits for the sender: the session is free for the reader meanwhile (its sends take
  // what is held along, in order, behind the sender's boxes).
  while (sender.queuedFull) {
    io->sslMutex.unlock();
    sender.progress.wait(hand, [&sender] { return !sender.queuedFull; });
    hand.unlock();
    io->sslMutex.lock();
    hand.lock();
  }
  if (!sender.runs) return false;  // the session's lock still held
  bool wake = false;
  if (!io->batch.held.empty()) {
    if (io->stopping()) {
      hand.unlock();
      sendHeldOnce(io);
    } else {
      wake = queueHeld(io->batch);
    }
  }
  if (hand.owns_lock()) hand.unlock();
  io->sslMutex.unlock();
  if (wake) sender.work.notify_one();
  return true;
}
