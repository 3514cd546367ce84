// The DTLS 1.3 record layer of the library the client is built with, between two sessions joined in
// memory: a record header carries only the low 16 bits of its record number, and a receiver places a
// record within 2^15 of the next one it expects. After more than that many records lost in a row the
// receiver must still read what comes next (an access point that went on sending through an outage),
// and datagrams that are no records of the session must not stop it.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dtls_session_pair.h"

namespace {

class DtlsRecordNumbers : public dtls_pair::DtlsSessionPair {
 protected:
  // The access point's side writes n records of 200 bytes, each with its number in front.
  void serverWrites(int n) {
    char record[200] = {};
    for (int i = 0; i < n; ++i) {
      const uint32_t number = written_++;
      std::memcpy(record, &number, sizeof number);
      ASSERT_EQ(wolfSSL_write(server_, record, sizeof record), static_cast<int>(sizeof record));
    }
  }

  // Reads what reached the client; returns the numbers of the records read, in order.
  std::vector<uint32_t> clientReads() {
    std::vector<uint32_t> numbers;
    char record[2048];
    for (size_t tries = 2 * down_.datagrams.size() + 4; tries > 0 && !down_.datagrams.empty(); --tries) {
      const int n = wolfSSL_read(client_, record, sizeof record);
      if (n >= 4) {
        uint32_t number = 0;
        std::memcpy(&number, record, sizeof number);
        numbers.push_back(number);
      }
    }
    return numbers;
  }

  // The access point's side sends through an outage: n records lost, over longer than the
  // library waits without any record authenticating before it looks in later windows.
  void outage(int n) {
    down_.dropping = true;
    ASSERT_NO_FATAL_FAILURE(serverWrites(n));
    down_.dropping = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }

  // A datagram shaped as a record of the session (a short header of the application epoch) but
  // of random bytes.
  void junk(int n) {
    for (int i = 0; i < n; ++i) {
      std::vector<char> d(240);
      for (char& b : d) b = static_cast<char>(random_());
      d[0] = 0x2f;  // fixed bits 001, 16-bit number, length present, epoch bits 3
      d[3] = 0;
      d[4] = static_cast<char>(d.size() - 5);
      down_.datagrams.push_back(std::move(d));
    }
  }

  uint32_t written_ = 0;
  std::minstd_rand random_{20261214};
};

// Records lost in a row, then 64 more delivered: below 2^15 every one is read; beyond it, a few
// records into the run of failures the rest are read again, however many windows of 2^16 numbers
// the loss spanned. Without the library's retry none is read once 2^15 are lost (but in the
// session's first 2^16 numbers, where no lower window exists to place a record in).
TEST_F(DtlsRecordNumbers, RecordsAfterALongLossAreReadAgain) {
  const struct {
    int lost;
    size_t readAtLeast;
  } cases[] = {{20000, 64}, {70000, 40}, {40000, 40}, {300000, 40}};  // 40000 once past the first 2^16 numbers
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lost) + " records lost in a row");
    ASSERT_NO_FATAL_FAILURE(serverWrites(8));
    EXPECT_EQ(clientReads().size(), 8u);
    ASSERT_NO_FATAL_FAILURE(outage(c.lost));
    const uint32_t first = written_;
    ASSERT_NO_FATAL_FAILURE(serverWrites(64));
    const std::vector<uint32_t> read = clientReads();
    EXPECT_GE(read.size(), c.readAtLeast);
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.back(), first + 63);
    for (const uint32_t number : read) EXPECT_GE(number, first);
  }
}

// Datagrams shaped as records of the session (a short header of the application epoch) but of
// random bytes, in a long run and between real records: every real record is still read.
TEST_F(DtlsRecordNumbers, JunkDatagramsDoNotStopTheSession) {
  junk(500);
  ASSERT_NO_FATAL_FAILURE(serverWrites(16));
  std::vector<uint32_t> read = clientReads();
  EXPECT_EQ(read.size(), 16u);
  for (int round = 0; round < 50; ++round) {
    junk(20);
    ASSERT_NO_FATAL_FAILURE(serverWrites(2));
  }
  read = clientReads();
  EXPECT_EQ(read.size(), 100u);
  ASSERT_FALSE(read.empty());
  EXPECT_EQ(read.back(), written_ - 1);
}

// Junk between the real records after a long loss (one junk datagram before each record, or 0 to 4
// at random): the real records sweep the later windows by their own numbers, so they are read
// again within a bounded number of records, whatever the junk tried. Without that, junk moved the
// search along and the records were read late or never.
struct JunkAfterLoss {
  int lost;
  bool randomJunk;      // 0 to 4 junk datagrams before each record, else exactly one
  uint32_t readWithin;  // records after the loss until the first is read again
};

class DtlsJunkAfterALongLoss : public DtlsRecordNumbers, public testing::WithParamInterface<JunkAfterLoss> {};

TEST_P(DtlsJunkAfterALongLoss, HoldsRecoveryBackLittle) {
  const JunkAfterLoss c = GetParam();
  ASSERT_NO_FATAL_FAILURE(serverWrites(8));
  ASSERT_EQ(clientReads().size(), 8u);
  ASSERT_NO_FATAL_FAILURE(outage(c.lost));
  const uint32_t first = written_;
  std::vector<uint32_t> read;
  for (int record = 0; record < 3000 && read.empty(); ++record) {
    junk(c.randomJunk ? static_cast<int>(random_() % 5) : 1);
    ASSERT_NO_FATAL_FAILURE(serverWrites(1));
    read = clientReads();
  }
  const uint32_t delay = read.empty() ? 3000 : read.front() - first;
  std::printf("%d records lost, %s junk before each record: first read %u records after the loss%s\n", c.lost,
              c.randomJunk ? "0-4" : "one", delay, read.empty() ? " (none of 3000)" : "");
  EXPECT_LE(delay, c.readWithin);
  // From then on every record is read, junk or not.
  for (int record = 0; record < 50; ++record) {
    junk(c.randomJunk ? static_cast<int>(random_() % 5) : 1);
    ASSERT_NO_FATAL_FAILURE(serverWrites(1));
  }
  EXPECT_EQ(clientReads().size(), 50u);
}

// 70 000 records lost: the next window; 300 000: five windows on (the second tier).
INSTANTIATE_TEST_SUITE_P(Cases, DtlsJunkAfterALongLoss,
                         testing::Values(JunkAfterLoss{70000, false, 24}, JunkAfterLoss{70000, true, 24},
                                         JunkAfterLoss{300000, false, 32}, JunkAfterLoss{300000, true, 32}),
                         [](const testing::TestParamInfo<JunkAfterLoss>& info) {
                           return std::to_string(info.param.lost) + (info.param.randomJunk ? "_RandomJunk" : "_OneJunk");
                         });

}  // namespace
