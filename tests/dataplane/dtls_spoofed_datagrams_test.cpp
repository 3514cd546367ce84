// Spoofed datagrams against an established DTLS 1.3 session of the library the client is built
// with (two sessions joined in memory), at either end: each is discarded and changes nothing, so
// the records that follow are all read, the session answers its peer, and no alert leaves it.
// The datagram check in front of the client's and the test access point's library refuses every
// one of them too (it protects an access point on a library without our fixes).
#include <cstring>
#include <ios>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "dataplane/channel/dtls_datagram_check.h"
#include "dtls_session_pair.h"
#include "dtls_spoofed_datagrams.h"

namespace {

// Which end the spoofed datagrams reach, and which of spoofed::allSequences().
using Target = std::tuple<bool, size_t>;

class DtlsSpoofedDatagrams : public dtls_pair::DtlsSessionPair, public testing::WithParamInterface<Target> {
 protected:
  // Reads what reached the session, a bounded number of tries (a session in an error state reads
  // nothing and takes nothing off the way); returns how many records of data it read.
  static int readBounded(WOLFSSL* ssl, dtls_pair::Way& in) {
    int records = 0;
    char record[2048];
    for (size_t tries = 2 * in.datagrams.size() + 4; tries > 0 && !in.datagrams.empty(); --tries) {
      if (wolfSSL_read(ssl, record, sizeof record) > 0) ++records;
    }
    return records;
  }

  // `from` writes n records; returns how many `to` read of them.
  static int carry(WOLFSSL* from, WOLFSSL* to, dtls_pair::Way& way, int n) {
    char record[200] = {};
    for (int i = 0; i < n; ++i) {
      if (wolfSSL_write(from, record, sizeof record) != static_cast<int>(sizeof record)) return -1;
    }
    return readBounded(to, way);
  }
};

constexpr int kRecordsAfter = 8;

TEST_P(DtlsSpoofedDatagrams, ChangeNothing) {
  const bool atClient = std::get<0>(GetParam());
  const spoofed::Sequence sequence = spoofed::allSequences().at(std::get<1>(GetParam()));
  WOLFSSL* self = atClient ? client_ : server_;
  WOLFSSL* peer = atClient ? server_ : client_;
  dtls_pair::Way& in = atClient ? down_ : up_;
  dtls_pair::Way& out = atClient ? up_ : down_;
  SCOPED_TRACE(std::string(atClient ? "at the client: " : "at the access point: ") + sequence.name);
  ASSERT_EQ(carry(peer, self, in, 2), 2);
  out.datagrams.clear();
  for (const spoofed::Datagram& d : sequence.datagrams) in.datagrams.emplace_back(d.begin(), d.end());
  EXPECT_EQ(carry(peer, self, in, kRecordsAfter), kRecordsAfter) << "records read after the spoofed datagrams";
  // Anything the session sent meanwhile (an alert) would end its peer's session.
  EXPECT_TRUE(out.datagrams.empty()) << "the session answered the spoofed datagrams";
  out.datagrams.clear();
  EXPECT_EQ(carry(self, peer, out, 1), 1) << "the peer read the session's next record";
}

INSTANTIATE_TEST_SUITE_P(EitherEnd, DtlsSpoofedDatagrams,
                         testing::Combine(testing::Bool(), testing::Range<size_t>(0, spoofed::allSequences().size())),
                         [](const testing::TestParamInfo<Target>& info) {
                           return std::string(std::get<0>(info.param) ? "Client" : "AccessPoint") + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// The datagram check passes only the spoofed datagrams that are whole records (which the library
// then drops as failing authentication): of every pair that ended a session, it refuses one.
TEST(DtlsDatagramCheck, RefusesTheSpoofedDatagramsThatAreNoWholeRecords) {
  std::minstd_rand random(1);
  for (const uint16_t length : spoofed::kClaimedLengths) {
    const spoofed::Datagram first = spoofed::unifiedRecord(0x0100, length, random);
    EXPECT_FALSE(dtls_check::recordsFitDatagram(first.data(), first.size())) << std::hex << length;
  }
  const spoofed::Datagram second = spoofed::unifiedRecord(0x0101, 0x0050, random);
  EXPECT_TRUE(dtls_check::recordsFitDatagram(second.data(), second.size()));
  // The flood's third (no length: the record takes the datagram) is whole; the others claim more
  // than their datagram holds, or a connection id the session has none of.
  const std::vector<spoofed::Datagram> flood = spoofed::floodDatagrams();
  const bool whole[] = {false, false, true, false};
  for (size_t i = 0; i < flood.size(); ++i) {
    EXPECT_EQ(dtls_check::recordsFitDatagram(flood[i].data(), flood[i].size()), whole[i]) << "flood datagram " << i + 1;
  }
  for (const spoofed::Datagram& d : spoofed::wrongVersionDatagrams()) {
    EXPECT_FALSE(dtls_check::recordsFitDatagram(d.data(), d.size()));
  }
}

}  // namespace
