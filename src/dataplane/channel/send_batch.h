// The batching of an established session's sends: records written while a batch of writes is open
// are held, and leave together when it ends, in as few system calls as the kernel allows. The end of
// a batch moves what is held to the sending side (both locks held) and sends that under sendMutex
// alone, so that the session is free for the reader while the kernel takes the batch; a datagram
// session with a sender thread hands it to that thread instead (datagram_sender.h).
#pragma once

#include <memory>
#include <mutex>

#include "dataplane/channel/datagram_sender.h"
#include "dataplane/channel/held_datagrams.h"

struct SendBatch {
  // Under sslMutex: while set (a batch of writes is open), the records written are held and leave
  // together when the batch ends (channelEndBatch).
  bool holding = false;
  // Under sslMutex: the datagrams held (at most HeldDatagrams::kBatchMax), and the stream bytes held
  // (TLS), sent with one write when the batch ends, or when they would overflow.
  HeldDatagrams held;
  static constexpr int kStreamHeldMax = 256 * 1024;
  std::unique_ptr<char[]> streamHeld;
  int streamHeldLength = 0;

  // Orders every send of an established session: taken under sslMutex (never the other way round),
  // or alone by the end of a batch (or the sender thread) while it sends what the batch held.
  std::mutex sendMutex;
  // Under sendMutex: what the end of a batch moved out of `held` and `streamHeld` and sends.
  HeldDatagrams sending;
  std::unique_ptr<char[]> streamSending;
  int streamSendingLength = 0;
  // Under sendMutex: whether equal-sized datagrams go as one message cut by the kernel (UDP
  // segmentation); off for good once the path shows it cannot.
  bool segmentOffload = true;

  // The sender thread of a datagram session, when it has one; its boxes are under its handMutex.
  DatagramSender sender;
};
