// The send side of the connection: a packet's record written to the running channel (a DTLS data
// record only within the hold-back), and the send worker's batch of writes.
#include "dataplane/connection/transport.h"

#include <log4cpp/Category.hh>

#include "base/log.h"
#include "dataplane/base/packet_allocation.h"
#include "dataplane/channel/dtls_client.h"
#include "dataplane/channel/tls_client.h"
#include "dataplane/connection/heartbeat.h"
#include "dataplane/connection/packet_header.h"
#include "dataplane/connection/record_hold_back.h"
#include "dataplane/connection/transport_channel.h"

TransportSendBatch::TransportSendBatch() {
  switch (activeChannel.load()) {
    case ActiveChannel::Dtls: channel_ = DtlsClient::Instance().get(); break;
    case ActiveChannel::Tls: channel_ = TlsClient::Instance().get(); break;
    case ActiveChannel::None: break;
  }
  if (channel_ != nullptr) channel_->beginWriteBatch();
}

TransportSendBatch::~TransportSendBatch() {
  if (channel_ != nullptr) channel_->endWriteBatch();
}

namespace {
// A hold-back that lasts is logged as it begins and ends (the record's holdingSinceMs and
// holdingLogged, the send worker's alone); those a busy peer causes for a moment are not.
constexpr uint64_t kHoldBackLoggedAfterMs = 1000;

void noteHoldBack(Transport::KestanConnection& c, bool holding) {
  const RecordHoldBack& holdBack = c.uplinkHoldBack;
  if (holding && c.holdingSinceMs == 0) {
    c.holdingSinceMs = GetTickCount();
    c.holdingLogged = false;
  } else if (holding && !c.holdingLogged && GetTickCount() - c.holdingSinceMs >= kHoldBackLoggedAfterMs) {
    c.holdingLogged = true;
    if (logger) {
      logger->warn("DTLS channel: %llu records sent beyond the last the access point confirmed: data is dropped before "
                   "encryption until it answers a probe",
                   static_cast<unsigned long long>(holdBack.unconfirmed()));
    }
  } else if (!holding && c.holdingSinceMs != 0) {
    if (c.holdingLogged && logger) {
      logger->info("DTLS channel: the access point answers again after %llu ms; %llu data records held back so far",
                   static_cast<unsigned long long>(GetTickCount() - c.holdingSinceMs),
                   static_cast<unsigned long long>(holdBack.heldBack()));
    }
    c.holdingSinceMs = 0;
  }
}

// A record of the DTLS session, header written: a probe always goes (its number marks the record); a
// data record only within the hold-back bound, and every so many of them a probe goes right behind.
// The running connection's record holds the hold-back: the send worker runs only while there is one.
void writeDatagramRecord(DtlsClient& dtls, Transport::KestanConnection& c, Transport::WritePacket* p) {
  RecordHoldBack& holdBack = c.uplinkHoldBack;
  if (p->type == TYPE_HEARTBEAT_ECHO) {
    dtls.write(p->payload, p->payload_length);
    holdBack.markerSent(heartbeat_probe_number(p));
    return;
  }
  const bool send = holdBack.admitData();
  if (send) dtls.write(p->payload, p->payload_length);
  noteHoldBack(c, !send);
  if (!holdBack.markerDue()) return;
  if (Transport::WritePacket* probe = heartbeat_marker_probe(p->pKestan_connection)) {
    Transport::packet(probe);
    writeDatagramRecord(dtls, c, probe);
    Transport::destroy_write_packet(probe);
  }
}
}  // namespace

void transport_data_send(Transport::WritePacket* p) {
  Transport::packet(p);
  switch (activeChannel.load()) {
    case ActiveChannel::Dtls: {
      auto& dtls = DtlsClient::Instance();
      Transport::KestanConnection* c = kestan_connection;
      if (c != nullptr && dtls->loop()) writeDatagramRecord(*dtls, *c, p);
      break;
    }
    case ActiveChannel::Tls: {
      auto& tls = TlsClient::Instance();
      if (tls->loop()) tls->write(p->payload, p->payload_length);
      break;
    }
    case ActiveChannel::None: break;
  }
  Transport::destroy_write_packet(p);
}
