// Bearer selection against a scripted connection manager, the access point
// name query, the LANTERNA_CONNECTIONS stand-ins and the link document fetch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/player_app.h"
#include "net/bearer.h"
#include "platform/text.h"
#include "support/net_peers.h"

namespace lanterna {
namespace {

// Drives the bearer code through one fake that plays both the connection manager and the device
// configuration, so a single entry list decides what is up and which access point name is
// reported. The code under test reads that list, queries names and requests connections; the fake
// records the requests for the tests to compare with expected network indices. The held connection
// outlives a call, so tests release it between table rows and at their end. Later tests leave the
// fake out and set LANTERNA_CONNECTIONS, or fetch link documents from a scripted loopback server,
// directly and through a gateway.
struct Entry {
  uint32_t type;
  const char16_t* name;
  bool connected;
  const char16_t* apn;  // nullptr: the configuration has no value for it
};

// Both interfaces sit on one object because the name query must find the same entries that the
// status list reports.
class FakeConnections : public ConnectionManager, public DeviceConfiguration {
 public:
  std::vector<Entry> entries;
  bool answers = true;
  std::vector<int> failDestinations;  // requests to these indices fail
  std::vector<int> requested;         // destination index of every request
  std::vector<ConnectionInfo> infos;
  std::vector<std::u16string> queries;
  std::map<ConnectionHandle, bool> up;
  std::vector<ConnectionHandle> released;
  ConnectionHandle next = 100;

  // A handle that was released, or not handed out, is reported as a failed query, while a dropped
  // one is still known and reads as disconnected. Tests simulate a drop by setting its `up` value
  // to false.
  bool connectionStatus(ConnectionHandle h, uint32_t& status) override {
    auto it = up.find(h);
    if (it == up.end()) return false;
    status = it->second ? kStatusConnected : kStatusDisconnected;
    return true;
  }
  bool requestConnection(const ConnectionInfo& info, int timeoutMs, ConnectionHandle& handle) override {
    // Stays -1 when the requested destination is none of the four networks, so a wrong destination
    // shows up in `requested` as a mismatch.
    int index = -1;
    for (int i = 0; i < 4; ++i) {
      if (info.destination == destinationNetwork(i)) index = i;
    }
    // Recorded before the failure check, so refused requests count too: a row that fails index 3
    // and then succeeds on 0 leaves {3, 0}.
    requested.push_back(index);
    infos.push_back(info);
    EXPECT_EQ(timeoutMs, 10000);
    for (int f : failDestinations) {
      if (f == index) return false;
    }
    // Each granted request gets a new number from 100 upwards, so a test can tell which connection
    // was released.
    handle = next++;
    up[handle] = true;
    return true;
  }
  void releaseConnection(ConnectionHandle h) override {
    released.push_back(h);
    up.erase(h);
  }
  // Stands for the first half of a two-step query: the insufficient-buffer answer carries the size
  // needed. The extra 1 keeps that size above zero for an empty list, so one entry gives 128
  // bytes. With `answers` off it returns 0 and leaves `bytes` alone.
  uint32_t detailedStatusSize(uint32_t& bytes) override {
    if (!answers) return 0;
    bytes = 64 * static_cast<uint32_t>(entries.size() + 1);
    return kInsufficientBuffer;
  }
  bool detailedStatus(std::vector<ConnectionDetail>& out) override {
    for (const auto& e : entries) {
      ConnectionDetail d;
      d.paramMask = kDetailTypeValid | kDetailDescriptionValid | kDetailStatusValid;
      d.type = e.type;
      d.status = e.connected ? kStatusConnected : kStatusDisconnected;
      d.hasDescription = true;
      d.description = e.name;
      out.push_back(d);
    }
    return true;
  }
  // Finds the entry by looking for its quoted name in the query text. The quotes matter: GPRS1
  // does not match a query for GPRS10. An entry without a name value still returns 0, with a parm
  // that lacks the value attribute, which is a different outcome from an unknown entry.
  uint32_t processConfiguration(const std::u16string& doc, uint32_t flags, std::u16string& result) override {
    queries.push_back(doc);
    EXPECT_EQ(flags, 1u);
    for (const auto& e : entries) {
      if (doc.find(u"type=\"" + std::u16string(e.name) + u"\"") == std::u16string::npos) continue;
      result = u"<wap-provisioningdoc><characteristic type=\"CM_GPRSEntries\"><parm name=\"GPRSInfoAccessPointName\"";
      if (e.apn) result += u" value=\"" + std::u16string(e.apn) + u"\"";
      result += u"/></characteristic></wap-provisioningdoc>";
      return 0;
    }
    return kConfigNotFound;
  }
};

class Bearer : public ::testing::Test {
 protected:
  void SetUp() override {
    setConnectionManager(&fake);
    setDeviceConfiguration(&fake);
  }
  // The connection is released while the fake is still installed, so the release reaches the
  // manager that granted it. The fake is a member of the fixture and must be uninstalled before it
  // is destroyed.
  void TearDown() override {
    releaseBearer();
    setConnectionManager(nullptr);
    setDeviceConfiguration(nullptr);
    ::unsetenv("LANTERNA_CONNECTIONS");
  }
  FakeConnections fake;
};

// Index 0 goes with mode 2 and index 3 with mode 1. When no name is recognised, a request to index
// 0 is still made and the mode becomes 2, but the result is 0. The last row shows the same request
// as a fallback: the cmnet candidate fails on 0, then 0 is tried again, giving {0, 0}.
TEST_F(Bearer, AutomaticSelectionTable) {
  const struct {
    const char* name;
    std::vector<Entry> entries;
    std::vector<int> fail;
    int result;
    int32_t mode;
    std::vector<int> requested;
  } cases[] = {
      {"connected cmnet", {{kTypeCellular, u"GPRS1", true, u"cmnet"}}, {}, 1, 2, {0}},
      {"connected cmwap", {{kTypeCellular, u"GPRS1", true, u"cmwap"}}, {}, 1, 1, {3}},
      {"name in upper case", {{kTypeCellular, u"GPRS1", true, u"3GNET"}}, {}, 1, 2, {0}},
      {"desktop pass-through",
       {{kTypeCellular, u"GPRS1", false, u"cmnet"}, {kTypeDesktop, u"ActiveSync", true, nullptr}},
       {},
       1,
       2,
       {0}},
      {"only a disconnected uniwap", {{kTypeCellular, u"GPRS2", false, u"uniwap"}}, {}, 1, 1, {3}},
      {"nothing recognised",
       {{kTypeCellular, u"GPRS1", true, u"internet"}, {kTypeCellular, u"GPRS2", false, nullptr}},
       {},
       0,
       2,
       {0}},
      {"failed request goes on to the next candidate",
       {{kTypeCellular, u"GPRS1", true, u"cmwap"}, {kTypeCellular, u"GPRS2", true, u"cmnet"}},
       {3},
       1,
       2,
       {3, 0}},
      {"every request fails",
       {{kTypeCellular, u"GPRS1", true, u"cmnet"}},
       {0},
       0,
       2,
       {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // connectBearer answers from a connection that is still up without a new request, so one left
    // by the previous row could hide the requests this row expects.
    releaseBearer();
    fake.entries = c.entries;
    fake.failDestinations = c.fail;
    fake.requested.clear();
    // No row expects 0, so a mode that was not written fails the comparison.
    std::atomic<int32_t> mode{0};
    EXPECT_EQ(selectBearerAutomatically(mode), c.result);
    EXPECT_EQ(mode.load(), c.mode);
    EXPECT_EQ(fake.requested, c.requested);
  }
}

// A usable cmnet entry is listed on purpose: the selection must stop at the failed size query,
// before it looks at entries. Unlike a list with nothing recognised, this makes no fallback
// request and does not set mode 2.
TEST_F(Bearer, NoManagerAnswerLeavesTheModeAlone) {
  fake.answers = false;
  fake.entries = {{kTypeCellular, u"GPRS1", true, u"cmnet"}};
  std::atomic<int32_t> mode{0};
  EXPECT_EQ(selectBearerAutomatically(mode), 0);
  EXPECT_EQ(mode.load(), 0);
  EXPECT_TRUE(fake.requested.empty());
}

TEST_F(Bearer, ConnectionUpAnswersAtOnceAndIsReleasedAtExit) {
  EXPECT_EQ(connectBearer(0), 1);
  ASSERT_EQ(fake.infos.size(), 1u);
  // This reference is good only until the next request, because the push_back in the fake may move
  // the vector's elements.
  const ConnectionInfo& info = fake.infos[0];
  EXPECT_EQ(info.size, 64u);
  EXPECT_EQ(info.paramMask, 1u);
  EXPECT_EQ(info.flags, 15u);
  EXPECT_EQ(info.priority, 0x8000u);
  EXPECT_EQ(info.destination, "{436EF144-B4FB-4863-A041-8F905A62C572}");
  const ConnectionHandle held = bearerConnection();
  EXPECT_NE(held, kNoConnection);

  EXPECT_EQ(connectBearer(3), 1);  // already connected: no WAP request
  EXPECT_EQ(fake.requested, std::vector<int>{0});

  fake.up[held] = false;  // dropped by the network: a new request is made
  EXPECT_EQ(connectBearer(3), 1);
  EXPECT_EQ(fake.requested, (std::vector<int>{0, 3}));
  EXPECT_EQ(fake.infos.back().destination, "{7022E968-5A97-4051-BC1C-C578E2FBA5D9}");

  // Read before the release, since afterwards bearerConnection() no longer gives the handle.
  const ConnectionHandle current = bearerConnection();
  releaseBearer();
  EXPECT_EQ(bearerConnection(), kNoConnection);
  EXPECT_EQ(fake.released.back(), current);
  // Asked with nothing held, because a live connection would answer 1 without looking for a
  // network.
  EXPECT_EQ(connectBearer(7), 0);
}

TEST_F(Bearer, AccessPointNameQuery) {
  fake.entries = {{kTypeCellular, u"GPRS1", true, u"cmwap"}, {kTypeCellular, u"Blank", true, nullptr}};
  char16_t out[kApnCapacity];
  EXPECT_EQ(queryAccessPointName(u"GPRS1", out, kApnCapacity), 0u);
  EXPECT_EQ(std::u16string(out), u"cmwap");
  ASSERT_EQ(fake.queries.size(), 1u);
  EXPECT_EQ(fake.queries[0],
            u"<wap-provisioningdoc>    <characteristic type=\"CM_GPRSEntries\">        <characteristic "
            u"type=\"GPRS1\">            <characteristic type=\"DevSpecificCellular\">                "
            u"<parm-query name=\"GPRSInfoAccessPointName\"/>            </characteristic>        "
            u"</characteristic>    </characteristic></wap-provisioningdoc>");

  // Four characters leave room for three and the terminator, so cmwap is cut to cmw and the call
  // still reports success.
  char16_t small[4];
  EXPECT_EQ(queryAccessPointName(u"GPRS1", small, 4), 0u);
  EXPECT_EQ(std::u16string(small), u"cmw");
  // Three failures stay distinct: an answer without a value gives kEFail, a null name gives
  // kEInvalidArg, and the configuration's own error code is handed back unchanged.
  EXPECT_EQ(queryAccessPointName(u"Blank", out, kApnCapacity), kEFail);
  EXPECT_EQ(queryAccessPointName(nullptr, out, kApnCapacity), kEInvalidArg);
  EXPECT_EQ(queryAccessPointName(u"Other", out, kApnCapacity), kConfigNotFound);
}

TEST(ConnectionStandIns, ParseTheConnectionList) {
  // Of the eight segments four survive. Dropped are the empty one, the unknown type bogus, the
  // cellular entry with an empty name, and eth1, whose state is neither connected nor idle.
  const auto list = parseConnectionList("cellular:GPRS1:connected:cmwap;nic:eth0:idle;;bogus:x:connected;"
                                        "desktop:USB:connected;cellular::idle;nic:eth1:up;cellular:G2:idle:cmnet");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].type, kTypeCellular);
  EXPECT_EQ(list[0].entryName, "GPRS1");
  EXPECT_TRUE(list[0].connected);
  EXPECT_EQ(list[0].accessPointName, "cmwap");
  EXPECT_EQ(list[1].type, kTypeNetworkCard);
  EXPECT_FALSE(list[1].connected);
  EXPECT_EQ(list[2].type, kTypeDesktop);
  EXPECT_EQ(list[3].entryName, "G2");
  EXPECT_EQ(list[3].accessPointName, "cmnet");
}

// The last row returns 0 although a connection is held afterwards: the result tells whether a
// bearer was recognised, not whether the request went through.
TEST(ConnectionStandIns, SelectionRunsOnTheEnvironment) {
  const struct {
    const char* connections;  // nullptr: unset
    int result;
    int32_t mode;
  } cases[] = {
      {nullptr, 1, 2},                                          // one connected network card
      {"cellular:GPRS1:connected:cmwap;nic:eth0:idle", 1, 1},
      {"cellular:GPRS1:connected:CMNET", 1, 2},
      {"cellular:GPRS1:idle:other", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connections ? c.connections : "(unset)");
    if (c.connections) {
      ::setenv("LANTERNA_CONNECTIONS", c.connections, 1);
    } else {
      ::unsetenv("LANTERNA_CONNECTIONS");
    }
    releaseBearer();
    std::atomic<int32_t> mode{0};
    EXPECT_EQ(selectBearerAutomatically(mode), c.result);
    EXPECT_EQ(mode.load(), c.mode);
    EXPECT_NE(bearerConnection(), kNoConnection);  // Linux's network is up: the request succeeds
  }
  // There is no fixture here to clean up, so the connection of the last row would otherwise stay
  // held for the next test.
  releaseBearer();
  ::unsetenv("LANTERNA_CONNECTIONS");
}

TEST(ConnectionStandIns, ConfigurationAnswersWithTheValue) {
  ::setenv("LANTERNA_CONNECTIONS", "cellular:My GPRS:connected:uniwap", 1);
  std::u16string result;
  EXPECT_EQ(deviceConfiguration().processConfiguration(accessPointQuery(u"My GPRS"), 1, result), 0u);
  EXPECT_NE(result.find(u"value=\"uniwap\""), std::u16string::npos);
  char16_t out[kApnCapacity];
  EXPECT_EQ(queryAccessPointName(u"My GPRS", out, kApnCapacity), 0u);
  EXPECT_EQ(std::u16string(out), u"uniwap");
  EXPECT_NE(queryAccessPointName(u"Nobody", out, kApnCapacity), 0u);
  ::unsetenv("LANTERNA_CONNECTIONS");
}

class LinkDocument : public ::testing::Test {
 protected:
  void TearDown() override {
    app().accessMode = 0;
    ::unsetenv("LANTERNA_WAP_GATEWAY");
  }
  // Clears the buffer first, so whatever a test finds in it was written by this fetch.
  int fetch(const std::string& address) {
    std::memset(buffer, 0, sizeof buffer);
    const std::u16string wide = toUtf16(address);
    return fetchLinkDocument(wide.c_str(), buffer, app().accessMode.load());
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  test::ScriptedHttpServer server;
  char buffer[kLinkDocumentSize];
};

TEST_F(LinkDocument, OneTo1023BytesSucceedDirectAndThroughTheGateway) {
  // The first line is 11 bytes long, and 11 + 1012 gives 1023, the largest body accepted.
  const std::string body1023 = "server=srv\n" + std::string(1012, 'x');
  const std::string body1024 = body1023 + "y";
  // Direct runs first, so requests 0 to 2 are direct and 3 to 5 went through the gateway; the
  // index checks below depend on this order.
  for (int mode : {2, 1}) {
    SCOPED_TRACE(mode == 2 ? "direct" : "gateway");
    app().accessMode = mode;
    // The gateway is the same scripted server, so both modes draw on one queue of answers and one
    // request log.
    if (mode == 1) ::setenv("LANTERNA_WAP_GATEWAY", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
    const struct {
      const std::string* body;
      int result;
    } cases[] = {{&body1023, 1}, {&body1024, 0}};
    for (const auto& c : cases) {
      server.addReply(test::httpAnswer("HTTP/1.1 200 OK",
                                       {"Content-Type: text/plain", "Content-Length: " + std::to_string(c.body->size())},
                                       *c.body));
      EXPECT_EQ(fetch(origin() + "/link.txt"), c.result) << c.body->size() << " bytes";
    }
    // The last fetch was the refused 1024-byte body: it fails, yet its first 1023 bytes are in the
    // buffer. Callers must go by the result, not by the content.
    EXPECT_EQ(std::string(buffer, 1023), body1023);
    server.addReply(test::httpAnswer("HTTP/1.1 200 OK", {"Content-Length: 0"}, ""));
    EXPECT_EQ(fetch(origin() + "/empty.txt"), 0);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].rfind("GET /link.txt HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_EQ(requests[3].rfind("GET " + origin() + "/link.txt HTTP/1.1\r\n", 0), 0u) << requests[3];
  for (const auto& r : requests) {
    EXPECT_NE(r.find("User-Agent: Lanterna\r\n"), std::string::npos);
    EXPECT_NE(r.find("Cache-Control: no-cache\r\n"), std::string::npos);
  }
}

TEST_F(LinkDocument, OnlyHttpAddressesAreFetched) {
  app().accessMode = 2;
  EXPECT_EQ(fetch("file:///etc/hostname"), 0);
  // Nothing listens on this port, so a well-formed address also ends in 0 when the connection
  // fails.
  EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/none"), 0);
}

}  // namespace
}  // namespace lanterna
