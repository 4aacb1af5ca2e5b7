// Two nodes made by the application with the build's protocols, each on its
// own 127.0.0.N over TCP, Noise and yamux: a server keeping the legacy store
// on a store URL, and an asker with the legacy store client and a REST server
// of its own carrying the store v1 route. The scenario pages 250 archived
// messages through the asker's client both ways, refuses a cursor with an
// empty topic at the server, and pages again through the asker's REST route,
// by peerAddr and through its legacy store service slot, by sending the
// answers' cursor fields back with curl. Every walk must give each message
// once and in order; the REST walks must give the client's pages.
#pragma once

// Before the headers that declare write() and close() of their own.
#include "python_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base64.h"
#include "ravo/factory/shared_store_support.h"
#include "ravo/node/api/store_api.h"
#include "ravo/ravo_api/rest/legacy_store/handlers.h"
#include "ravo/ravo_api/rest/rest_support.h"
#include "ravo/ravo_api/rest/server.h"

namespace ravo::testing {

class LegacyStoreE2eTest : public SharedStoreTest {
 protected:
  static constexpr int Count = 250;
  static constexpr uint64_t PageSize = 20;

  std::vector<RavoRestServerRef> servers;

  void TearDown() override {
    for (auto& s : servers) waitFor(ravo::stop(s));
    servers.clear();
    SharedStoreTest::TearDown();
  }

  Rc<Ravo> started(Result<Rc<Ravo>, std::string> made) {
    EXPECT_TRUE(made.isOk()) << made.error();
    if (made.isErr()) return nullptr;
    auto s = waitFor(startRavo(made.value()));
    EXPECT_TRUE(s.isOk()) << s.error();
    return s.isOk() ? made.value() : nullptr;
  }
  Rc<Ravo> server(const std::string& ip, const std::string& url) {
    auto app = storeNode(ip, url, true);
    if (!app) return nullptr;
    return started(ok(app));
  }
  Rc<Ravo> asker(const std::string& ip, AppEnv e) { return started(create(conf(ip), std::move(e))); }
  Rc<Ravo> asker(const std::string& ip) { return asker(ip, env()); }

  // `count` messages given to the legacy archive, one nanosecond apart, the
  // oldest first.
  static std::vector<RavoMessage> archive(RavoNode& n, int count = Count) {
    const auto now = getNowInNanosecondTime();
    std::vector<RavoMessage> sent;
    for (int i = 0; i < count; ++i) {
      RavoMessage m;
      m.contentTopic = "/app/1/chat/proto";
      m.payload = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      m.timestamp = now + i;
      waitFor(n.ravoLegacyArchive->handleMessage(Topic, m));
      sent.push_back(m);
    }
    return sent;
  }

  // The REST v1 route on `ip`, served from `node`.
  std::string restOf(const Rc<Ravo>& app, const std::string& ip) {
    auto made = newRestHttpServer(parseIpAddress(ip), 0, none(), RestServerLimits::init());
    EXPECT_TRUE(made.isOk());
    servers.push_back(made.value());
    legacy_store::installStoreApiHandlers(*made.value()->router, app->node, {});
    ravo::start(made.value());
    return "http://" + ip + ":" + std::to_string(localAddress(*made.value()).port) +
           "/store/v1/messages";
  }

  static Rc<RemotePeerInfo> infoOf(RavoNode& n) {
    return RemotePeerInfo::init(peerId(n), n.announcedAddresses);
  }
  static std::string addressOf(RavoNode& n) {
    return toString(n.announcedAddresses.at(0)) + "/p2p/" + toString(peerId(n));
  }

  static std::string jq(const std::string& filter, const std::string& json) {
    std::string out = throughCommand("jq -c -r '" + filter + "'", json);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  static CurlAnswer ask(const std::string& url, std::vector<std::string> params) {
    std::vector<std::string> args = {"-G"};
    for (auto& p : params) args.insert(args.end(), {"--data-urlencode", p});
    return curl(url, args);
  }

  // The answer's cursor as the four parameters that send it back: topic,
  // sender time, store time and digest; none without cursor. Read by python,
  // since jq reads nanosecond times as doubles.
  static std::vector<std::string> cursorFields(const std::string& body) {
    std::string out = throughCommand(
        "python3 -c 'import json,sys\n"
        "c = json.load(sys.stdin).get(\"cursor\")\n"
        "if c: print(c[\"pubsubTopic\"], c[\"senderTime\"], c[\"storeTime\"], "
        "c[\"digest\"][\"data\"], sep=\"\\n\")'",
        body);
    std::vector<std::string> parts;
    for (size_t at = 0; at < out.size();) {
      size_t nl = out.find('\n', at);
      if (nl == std::string::npos) nl = out.size();
      parts.push_back(out.substr(at, nl - at));
      at = nl + 1;
    }
    EXPECT_TRUE(parts.empty() || parts.size() == 4) << out;
    return parts.size() == 4 ? parts : std::vector<std::string>{};
  }

  // A page's payloads as the route writes them: ["AAE=",...].
  static std::string payloadsJson(const std::vector<RavoMessage>& messages) {
    std::string out = "[";
    for (const auto& m : messages) out += (out.size() > 1 ? ",\"" : "\"") + base64::encode(m.payload) + "\"";
    return out + "]";
  }

  // Every page the asker's client gets from `peer`, in the order asked.
  static std::vector<std::vector<RavoMessage>> pagesByClient(const Rc<RavoNode>& from,
                                                             const Rc<RemotePeerInfo>& peer,
                                                             PagingDirection direction) {
    std::vector<std::vector<RavoMessage>> pages;
    legacy_store::HistoryQuery q;
    q.contentTopics = {"/app/1/chat/proto"};
    q.pageSize = PageSize;
    q.direction = direction;
    do {
      auto r = waitFor(query(from, q, peer));
      EXPECT_TRUE(r.isOk()) << r.error();
      if (r.isErr()) break;
      pages.push_back(r.value().messages);
      q.cursor = r.value().cursor;
    } while (q.cursor.isOk() && pages.size() <= Count);
    return pages;
  }

  // Every page of the REST route, paged by sending each answer's cursor fields
  // back, as payloads JSON.
  static std::vector<std::string> pagesByRest(const std::string& url,
                                              const std::vector<std::string>& extra,
                                              bool ascending) {
    std::vector<std::string> pages;
    std::vector<std::string> cursor;
    for (;;) {
      std::vector<std::string> params = extra;
      params.push_back("contentTopics=/app/1/chat/proto");
      params.push_back("pageSize=" + std::to_string(PageSize));
      params.push_back(std::string("ascending=") + (ascending ? "true" : "false"));
      params.insert(params.end(), cursor.begin(), cursor.end());
      auto r = ask(url, params);
      EXPECT_EQ(r.status, 200) << r.body;
      if (r.status != 200 || pages.size() > Count) break;
      pages.push_back(jq("[.messages[].payload]", r.body));
      auto parts = cursorFields(r.body);
      if (parts.empty()) break;
      cursor = {"pubsubTopic=" + parts[0], "senderTime=" + parts[1], "storeTime=" + parts[2],
                "digest=" + parts[3]};
    }
    return pages;
  }

  // The whole scenario, the server keeping its store in `url`.
  void pagesEachMessageOnce(const std::string& url, const std::string& serverIp,
                            const std::string& askerIp) {
    auto a = server(serverIp, url);
    auto b = asker(askerIp);
    ASSERT_TRUE(a && b);
    const auto sent = archive(*a->node);
    const auto peer = infoOf(*a->node);

    std::vector<std::string> forwardPages, backwardPages;
    for (auto direction : {PagingDirection::FORWARD, PagingDirection::BACKWARD}) {
      SCOPED_TRACE(direction == PagingDirection::FORWARD ? "forward" : "backward");
      auto pages = pagesByClient(b->node, peer, direction);
      // Backward pages walk from the newest page, each page oldest first.
      std::vector<RavoMessage> got;
      for (const auto& page : pages) {
        if (direction == PagingDirection::FORWARD)
          got.insert(got.end(), page.begin(), page.end());
        else
          got.insert(got.begin(), page.begin(), page.end());
        (direction == PagingDirection::FORWARD ? forwardPages : backwardPages)
            .push_back(payloadsJson(page));
      }
      ASSERT_EQ(got.size(), sent.size());
      for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(got[i].payload, sent[i].payload) << i;
        EXPECT_EQ(got[i].timestamp, sent[i].timestamp);
      }
    }

    legacy_store::HistoryQuery bad;
    bad.cursor = some(legacy_store::HistoryCursor{"", sent[0].timestamp, sent[0].timestamp, {}});
    EXPECT_EQ(waitFor(query(b->node, bad, peer)).error(),
              "legacy store client query error: BAD_REQUEST: invalid cursor");

    const std::string rest = restOf(b, askerIp);
    EXPECT_EQ(pagesByRest(rest, {"peerAddr=" + addressOf(*a->node)}, true), forwardPages);
    EXPECT_EQ(pagesByRest(rest, {"peerAddr=" + addressOf(*a->node)}, false), backwardPages);
    // Without peerAddr the asker, which serves no legacy store, asks the peer
    // in its service slot.
    b->node->peerManager->addServicePeer(peer, std::string(legacy_store::RavoLegacyStoreCodec));
    EXPECT_EQ(pagesByRest(rest, {}, true), forwardPages);
  }
};

}  // namespace ravo::testing
