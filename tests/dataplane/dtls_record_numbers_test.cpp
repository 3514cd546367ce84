// The DTLS 1.3 record layer of the library the client is built with, between two sessions joined in
// memory: a record header carries only the low 16 bits of its record number, and a receiver places a
// record within 2^15 of the next one it expects. After more than that many records lost in a row the
// receiver must still read what comes next (an access point that went on sending through an outage),
// and datagrams that are no records of the session must not stop it.
#include <cstring>
#include <random>
#include <string>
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
    while (!down_.datagrams.empty()) {
      const int n = wolfSSL_read(client_, record, sizeof record);
      if (n >= 4) {
        uint32_t number = 0;
        std::memcpy(&number, record, sizeof number);
        numbers.push_back(number);
      }
    }
    return numbers;
  }

  uint32_t written_ = 0;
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
    down_.dropping = true;
    ASSERT_NO_FATAL_FAILURE(serverWrites(c.lost));
    down_.dropping = false;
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
  std::minstd_rand random(20261214);
  const auto junk = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::vector<char> d(240);
      for (char& b : d) b = static_cast<char>(random());
      d[0] = 0x2f;  // fixed bits 001, 16-bit number, length present, epoch bits 3
      d[3] = 0;
      d[4] = static_cast<char>(d.size() - 5);
      down_.datagrams.push_back(std::move(d));
    }
  };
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

}  // namespace
