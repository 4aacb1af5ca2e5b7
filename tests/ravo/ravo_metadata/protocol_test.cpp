// The metadata exchange on scripted streams: the opening side's answers,
// errors and time limit, and the serving side, which answers its own values
// only after it has read and decoded the peer's record.
#include "ravo/ravo_metadata/protocol.h"

#include <gtest/gtest.h>

#include "libp2p/peer_support.h"
#include "libp2p/stream/stream_support.h"
#include "libp2p/switch_support.h"
#include "ravo/ravo_metadata/rpc_codec.h"
#include "ravo/ravo_peer_exchange/px_support.h"

namespace ravo {
namespace {

using testing::framed;
using testing::hangStep;
using testing::joined;
using testing::ReadStep;
using testing::ScriptedStream;

// A valid record of exactly `size` bytes: an unknown field filling it up.
Bytes paddedRecord(size_t size) {
  Bytes msg = {0x2a, 0, 0};
  const size_t fill = size - 3;
  msg[1] = static_cast<uint8_t>(0x80 | (fill & 0x7f));
  msg[2] = static_cast<uint8_t>(fill >> 7);
  msg.resize(size, 0x61);
  return msg;
}

class MetadataProtocolTest : public testing::StreamTest {
 protected:
  Rc<RavoMetadata> meta = RavoMetadata::create(
      1,
      [] {
        return std::vector<uint16_t>{0, 5};
      },
      milliseconds(200));
  const Bytes ours = hexToSeqByte("0a0801100010051a020005");  // framed

  std::string requestOver(const Rc<ScriptedStream>& s) {
    auto r = waitFor(meta->request(s));
    if (r.isErr()) return r.error();
    return "cluster " +
           (r.value().clusterId ? std::to_string(*r.value().clusterId) : std::string("none")) +
           ", " + std::to_string(r.value().shards.size()) + " shards";
  }
};

TEST_F(MetadataProtocolTest, RequestReportsEachOutcome) {
  struct Case {
    const char* label;
    std::vector<ReadStep> script;
    std::string want;
  };
  const Case cases[] = {
      {"an answer of the same cluster",
       {framed(hexToSeqByte("08011a0105"))},
       "cluster 1, 1 shards"},
      {"an answer without a cluster", {framed(hexToSeqByte("1a00"))}, "cluster none, 0 shards"},
      {"an answer of 1,024 bytes", {framed(paddedRecord(1024))}, "cluster none, 0 shards"},
      {"an answer of 1,025 bytes",
       {framed(paddedRecord(1025))},
       "read failed: Message exceeds maximum length"},
      {"a group wire type", {framed(hexToSeqByte("0801130114"))}, "decode failed: BadWireType"},
      {"no answer at all", {hangStep()}, "read failed: Timeout exceeded!"},
      {"an answer, then the side kept open",
       {framed(hexToSeqByte("08021a00")), hangStep()},
       "cluster 2, 0 shards"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = ScriptedStream::make(c.script);
    // The request's own limit ends it, not the default one: a timer of the
    // default limit, started first on the same loop, is still waiting.
    auto defaultLimit = sleepAsync(DefaultMetadataRequestTimeout);
    EXPECT_EQ(requestOver(s), c.want);
    EXPECT_FALSE(defaultLimit.finished());
    waitFor(cancelAndWait(defaultLimit));
    EXPECT_EQ(joined(s->writes), ours);
    EXPECT_TRUE(s->closed());
  }
}

TEST_F(MetadataProtocolTest, AFailedWriteIsReportedFirst) {
  auto s = testing::BrokenWrites::make({framed(hexToSeqByte("08021a00"))});
  EXPECT_EQ(requestOver(s), "write failed: " + testing::BrokenWrites::text());
  EXPECT_EQ(s->unread(), 0u);  // the answer was still read
  EXPECT_TRUE(s->closed());
}

TEST_F(MetadataProtocolTest, ServiceAnswersItsOwnValuesAfterDecoding) {
  struct Case {
    const char* label;
    std::vector<ReadStep> script;
    bool answered;
    const char* logLine;
    const char* error;  // in the logged line
  };
  const Case cases[] = {
      {"a peer of another cluster", {framed(hexToSeqByte("08071a0109"))}, true, nullptr, nullptr},
      {"a peer without a cluster", {framed(hexToSeqByte("1a00"))}, true, nullptr, nullptr},
      {"an empty record", {framed({})}, true, nullptr, nullptr},
      {"a record of 1,024 bytes", {framed(paddedRecord(1024))}, true, nullptr, nullptr},
      {"a record of 1,025 bytes",
       {framed(paddedRecord(1025))},
       false,
       "Connection reading error",
       "Message exceeds maximum length"},
      {"a group wire type",
       {framed(hexToSeqByte("0801130114"))},
       false,
       "Response decoding error",
       "BadWireType"},
      {"an end before any record", {}, false, "Connection reading error", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture capture;
    auto s = ScriptedStream::make(c.script);
    waitFor(meta->handlerImpl(s, std::string(RavoMetadataCodec)));
    EXPECT_EQ(joined(s->writes), c.answered ? ours : Bytes{});
    if (c.logLine) {
      auto lines = capture.text();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const std::string& l) {
                                return l.find(c.logLine) != std::string::npos &&
                                       l.find(c.error) != std::string::npos;
                              }))
          << c.logLine << " with " << c.error;
    }
    EXPECT_TRUE(s->closed());
  }
}

TEST_F(MetadataProtocolTest, ThePortIsTheSameExchange) {
  auto port = makeRc<RavoMetadataClient>(meta);
  EXPECT_EQ(port->clusterId, 1u);
  // The node sets the service's limit after making it: the port reads it then.
  meta->requestTimeout = seconds(3);
  EXPECT_EQ(port->requestTimeout(), seconds(3));
  auto s = ScriptedStream::make({framed(hexToSeqByte("08021a00"))});
  auto r = waitFor(port->request(s, fromNow(seconds(1))));
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ(r.value().clusterId, 2u);
}

// The deadline the caller gives is the one kept, not the service's own limit
// from the request's start: the peer manager has spent part of it opening the
// stream.
TEST_F(MetadataProtocolTest, TheCallersDeadlineEndsTheRequest) {
  meta->requestTimeout = DefaultMetadataRequestTimeout;
  auto s = ScriptedStream::make({hangStep()});
  const Moment deadline = fromNow(milliseconds(100));
  auto r = waitFor(meta->request(s, deadline));
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), "read failed: Timeout exceeded!");
  EXPECT_GE(now(), deadline);
  EXPECT_LT(now(), deadline + seconds(5));
  EXPECT_TRUE(s->closed());

  // A deadline already past leaves no time to wait for an answer.
  auto late = ScriptedStream::make({hangStep()});
  const Moment gone = now();
  waitFor(sleepAsync(milliseconds(5)));
  auto r2 = waitFor(meta->request(late, gone));
  ASSERT_TRUE(r2.isErr());
  EXPECT_EQ(r2.error(), "read failed: Timeout exceeded!");
  EXPECT_TRUE(late->closed());
}

// Two switches of ours on the in-memory transport, the service mounted on one.
class MetadataOverSwitches : public testing::SwitchTest {
 protected:
  void SetUp() override {
    service = RavoMetadata::create(7, [] { return std::vector<uint16_t>{3, 9}; });
    server->mount(service);
    waitFor(server->start());
    waitFor(client->start());
  }
  void TearDown() override {
    waitFor(client->stop());
    waitFor(server->stop());
    testing::steps(5);
    testing::SwitchTest::TearDown();
  }
  Rc<Connection> stream() {
    return waitFor(client->dial(server->peerInfo->peerId, server->peerInfo->listenAddrs,
                                std::string(RavoMetadataCodec)));
  }
  Rc<Switch> server = testing::testSwitch({.label = "metadata server"});
  Rc<Switch> client = testing::testSwitch({.label = "metadata client"});
  Rc<RavoMetadata> service;
  Rc<RavoMetadata> ours = RavoMetadata::create(1, [] { return std::vector<uint16_t>{0}; });
};

TEST_F(MetadataOverSwitches, EachSideGetsTheOthersValues) {
  auto got = waitFor(ours->request(stream()));
  ASSERT_TRUE(got.isOk()) << got.error();
  EXPECT_EQ(got.value().clusterId, 7u);
  EXPECT_EQ(got.value().shards, (std::vector<uint32_t>{3, 9}));
}

// The write comes first in the order of reports: a stream closed before the
// exchange gives the write's failure.
TEST_F(MetadataOverSwitches, AStreamClosedBeforeTheRequestFailsItsWrite) {
  auto s = stream();
  waitFor(s->close());
  auto write = s->write(Bytes{1});
  pollFor(baseOf(write));
  ASSERT_TRUE(write.failed());
  auto got = waitFor(ours->request(s));
  ASSERT_TRUE(got.isErr());
  EXPECT_EQ(got.error(), "write failed: " + errorMsg(write.error()));
}

}  // namespace
}  // namespace ravo
