// The sender thread of an established DTLS session: the end of a batch of writes hands it the
// batch's datagrams, and it makes the system calls while the send worker encrypts the next batch.
// The session fills `held` while one box waits in `queued` and the thread sends another; a batch
// that ends while a box still waits waits for it (the session's lock released meanwhile). Every
// other send of the session waits until the thread has sent all it was handed, so datagrams leave
// in the order they were written.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "dataplane/channel/held_datagrams.h"

struct ChannelSocket;

// What the session and its sender thread share. The end of a batch moves the held datagrams whole to
// `queued` (sslMutex and handMutex held); the thread takes them into the batch's `sending` box
// (handMutex) and sends that under sendMutex: the next batch fills `held` meanwhile, and a third
// waits only while a box is queued.
struct DatagramSender {
  std::thread thread;
  // True while the thread takes boxes; false once it has ended (the stop, or an error that ended
  // it): the session then sends its batches itself.
  std::atomic<bool> runs{false};
  std::mutex handMutex;  // taken under sslMutex, never together with sendMutex
  // Under handMutex.
  HeldDatagrams queued;
  bool queuedFull = false;
  bool busy = false;                 // sending its box
  std::condition_variable work;      // a box queued, or the stop
  std::condition_variable progress;  // the queued box taken, or all sent

  // The stop: wakes the thread wherever it waits for a box (the caller has raised the stop flag).
  void wakeForStop();
};

// Starts the sender thread (edge-udp-send) of an established datagram session. False, logged once,
// when no thread can be had: the thread that ends a batch then sends it itself.
bool channelStartDatagramSender(ChannelSocket* io);
// Whether the socket's batches go to a sender thread: from its start until it ends (the stop, or an
// error that ended it).
bool channelHasDatagramSender(const ChannelSocket* io);
// Under sslMutex (so nothing more is handed meanwhile): waits until the sender has sent, or dropped
// at the stop, all it was handed.
void channelAwaitSentDatagrams(ChannelSocket* io);
// Under sslMutex, inside a write of the batch: hands the held datagrams to the sender once no box
// waits for it (the session stays locked). False, with nothing done, when the sender has ended.
bool channelHandHeldDatagrams(ChannelSocket* io);
// The end of a batch with a sender thread, entered with sslMutex held, which it releases: the held
// datagrams go to the sender, with at most one wake; while a box still waits the session is free for
// the reader. Once stopping, what is held is tried once, here, and dropped. False when the sender
// has ended: nothing was handed and sslMutex is still held (the caller ends the batch itself).
bool channelEndDatagramBatch(ChannelSocket* io);
