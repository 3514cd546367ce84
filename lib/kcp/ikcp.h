/* KCP: a reliable, ordered ARQ stream over datagrams, with the ikcp_* interface and segment format of
 * the widely used C implementation, so either end may run that one.
 *
 * Segment (24-byte header, little-endian, then len bytes of data; several segments may share a
 * datagram of at most mtu bytes):
 *   conv u32 | cmd u8 | frg u8 | wnd u16 | ts u32 | sn u32 | una u32 | len u32
 * cmd: IKCP_CMD_PUSH data, IKCP_CMD_ACK acknowledgement of sn (ts echoes the data's ts),
 * IKCP_CMD_WASK window probe, IKCP_CMD_WINS window tell. frg counts the fragments still to come of a
 * message (0 in stream mode), wnd is the sender's free receive window, una its next expected sn.
 *
 * Not thread-safe: the caller serialises all calls on one control block. */
#ifndef EDGE_LIB_KCP_IKCP_H
#define EDGE_LIB_KCP_IKCP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t IUINT8;
typedef uint16_t IUINT16;
typedef uint32_t IUINT32;
typedef int32_t IINT32;

#define IKCP_OVERHEAD 24
#define IKCP_CMD_PUSH 81
#define IKCP_CMD_ACK 82
#define IKCP_CMD_WASK 83
#define IKCP_CMD_WINS 84

struct IKCPQUEUES; /* segment queues, private to the engine */

struct IKCPCB {
  IUINT32 conv, mtu, mss, state; /* state becomes (IUINT32)-1 once a segment hit dead_link sends */
  IUINT32 snd_una, snd_nxt, rcv_nxt;
  IUINT32 ts_recent, ts_lastack, ssthresh;
  IINT32 rx_rttval, rx_srtt, rx_rto, rx_minrto;
  IUINT32 snd_wnd, rcv_wnd, rmt_wnd, cwnd, probe;
  IUINT32 current, interval, ts_flush, xmit;
  IUINT32 nrcv_buf, nsnd_buf;
  IUINT32 nrcv_que, nsnd_que;
  IUINT32 nodelay, updated;
  IUINT32 ts_probe, probe_wait;
  IUINT32 dead_link, incr;
  struct IKCPQUEUES* queues;
  IUINT32* acklist; /* pending acknowledgements, (sn, ts) pairs */
  IUINT32 ackcount;
  IUINT32 ackblock; /* capacity of acklist in pairs */
  void* user;
  char* buffer; /* where flush assembles datagrams */
  int fastresend;
  int fastlimit;
  int nocwnd, stream;
  int (*output)(const char* buf, int len, struct IKCPCB* kcp, void* user);
};

typedef struct IKCPCB ikcpcb;

/* A control block for conversation conv; user is handed back to output. Null when out of memory. */
ikcpcb* ikcp_create(IUINT32 conv, void* user);
void ikcp_release(ikcpcb* kcp);

/* Where flushed datagrams go. */
void ikcp_setoutput(ikcpcb* kcp, int (*output)(const char* buf, int len, ikcpcb* kcp, void* user));

/* The next message (or, in stream mode, the next segment's bytes) into buffer. A negative len peeks
 * at up to -len bytes; a null buffer takes the message without copying it. -1 nothing ready, -2
 * message incomplete, -3 buffer too small. */
int ikcp_recv(ikcpcb* kcp, char* buffer, int len);

/* Queues len bytes (zero bytes when buffer is null); returns the bytes queued, -1 for a negative
 * len, -2 when the message needs 128 fragments or more. */
int ikcp_send(ikcpcb* kcp, const char* buffer, int len);

/* The clock: call every interval ms (or at ikcp_check's time) with the current ms. */
void ikcp_update(ikcpcb* kcp, IUINT32 current);

/* When ikcp_update is next due, for callers that sleep between calls. */
IUINT32 ikcp_check(const ikcpcb* kcp, IUINT32 current);

/* A datagram from the peer. 0 taken, -1 short or another conversation, -2 truncated, -3 bad cmd. */
int ikcp_input(ikcpcb* kcp, const char* data, long size);

/* Sends pending acknowledgements, window probes and due data now (after a first ikcp_update). */
void ikcp_flush(ikcpcb* kcp);

/* Size of the next message ready to receive, -1 when none is complete. */
int ikcp_peeksize(const ikcpcb* kcp);

int ikcp_setmtu(ikcpcb* kcp, int mtu);
int ikcp_wndsize(ikcpcb* kcp, int sndwnd, int rcvwnd);

/* Segments not yet acknowledged: queued plus in flight. */
int ikcp_waitsnd(const ikcpcb* kcp);

/* nodelay: 1 for the quick retransmission time-out (minimum 30 ms); interval: clock in ms (10..5000);
 * resend: duplicate acknowledgements that trigger a fast retransmission (0 off); nc: 1 turns the
 * congestion window off. A negative value leaves that setting. */
int ikcp_nodelay(ikcpcb* kcp, int nodelay, int interval, int resend, int nc);

int ikcp_interval(ikcpcb* kcp, int interval);

/* The conversation number of a datagram (its first four bytes). */
IUINT32 ikcp_getconv(const void* data);

#ifdef __cplusplus
}
#endif

#endif
