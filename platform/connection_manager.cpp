/*
 * Stands in for the handset's connection services. The configured connections, taken from the
 * settings or defaulting to one connected network card, feed the status listing and the access
 * point query. Connection requests do not consult that list; they only issue handles, which count
 * as connected until released. Both services are reached through accessors that return an
 * installed replacement if there is one, otherwise a built-in object created on first use. A mutex
 * guards the handle table, while the connection list is built anew for each query.
 */
#include "platform/connection_manager.h"

#include <atomic>
#include <map>
#include <mutex>

#include "platform/env.h"
#include "platform/text.h"

namespace lanterna {

namespace {

// Linux's own network is up already: every request succeeds at once, and a
// handle stays connected until it is released.
class StandInConnectionManager : public ConnectionManager {
 public:
  bool connectionStatus(ConnectionHandle handle, uint32_t& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown or released handle gives false and leaves `status` as it was.
    if (handle == kNoConnection || !handles_.count(handle)) return false;
    status = kStatusConnected;
    return true;
  }
  bool requestConnection(const ConnectionInfo& info, int timeoutMs, ConnectionHandle& handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handle = next_++;
    // The counter steps over kNoConnection when it gets there, because connectionStatus refuses
    // that value.
    if (next_ == kNoConnection) ++next_;
    handles_[handle] = info.destination;
    return true;
  }
  void releaseConnection(ConnectionHandle handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handles_.erase(handle);
  }
  uint32_t detailedStatusSize(uint32_t& bytes) override {
    const auto list = configuredConnections();
    if (list.empty()) {
      bytes = 0;
      return 0;
    }
    uint32_t size = 0;
    // Each entry needs its record plus its name in 16-bit units with a terminator: "Network card"
    // has 12 characters and adds 26 bytes.
    for (const auto& c : list) size += static_cast<uint32_t>(sizeof(ConnectionDetail) + 2 * (c.entryName.size() + 1));
    bytes = size;
    // For a non-empty list this code is the normal answer to a size query, with the needed size in
    // `bytes`.
    return kInsufficientBuffer;
  }
  bool detailedStatus(std::vector<ConnectionDetail>& out) override {
    out.clear();
    for (const auto& c : configuredConnections()) {
      ConnectionDetail d;
      d.paramMask = kDetailTypeValid | kDetailDescriptionValid | kDetailStatusValid;
      d.type = c.type;
      d.status = c.connected ? kStatusConnected : kStatusDisconnected;
      d.hasDescription = true;
      d.description = toUtf16(c.entryName);
      out.push_back(std::move(d));
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<ConnectionHandle, std::string> handles_;
  ConnectionHandle next_ = 1;
};

// Answers the access point name query for the cellular entries of
// LANTERNA_CONNECTIONS with a result document like the handset's.
class StandInDeviceConfiguration : public DeviceConfiguration {
 public:
  // Finds its parts by plain text search, not XML parsing, so spacing and quotes must match
  // exactly. The entry name is the type of the first characteristic after CM_GPRSEntries. `result`
  // is written only when a cellular connection of that name exists.
  uint32_t processConfiguration(const std::u16string& document, uint32_t flags, std::u16string& result) override {
    constexpr uint32_t kInvalidArg = 0x80070057;
    if (flags != 1) return kInvalidArg;
    const std::u16string entries = u"<characteristic type=\"CM_GPRSEntries\">";
    const std::u16string open = u"<characteristic type=\"";
    const size_t e = document.find(entries);
    if (e == std::u16string::npos) return kInvalidArg;
    const size_t n = document.find(open, e + entries.size());
    if (n == std::u16string::npos) return kInvalidArg;
    const size_t nameStart = n + open.size();
    const size_t nameEnd = document.find(u'"', nameStart);
    if (nameEnd == std::u16string::npos) return kInvalidArg;
    if (document.find(u"<parm-query name=\"GPRSInfoAccessPointName\"/>") == std::u16string::npos) return kInvalidArg;
    const std::string name = toUtf8(document.substr(nameStart, nameEnd - nameStart));
    for (const auto& c : configuredConnections()) {
      if (c.type != kTypeCellular || c.entryName != name) continue;
      std::u16string parm = u"<parm name=\"GPRSInfoAccessPointName\"";
      // An entry without an access point name is still found; its parm element then has no value
      // attribute.
      if (!c.accessPointName.empty()) parm += u" value=\"" + toUtf16(c.accessPointName) + u"\"";
      parm += u"/>";
      result = u"<wap-provisioningdoc><characteristic type=\"CM_GPRSEntries\"><characteristic type=\"" +
               toUtf16(name) + u"\"><characteristic type=\"DevSpecificCellular\">" + parm +
               u"</characteristic></characteristic></characteristic></wap-provisioningdoc>";
      return 0;
    }
    return kConfigNotFound;
  }
};

StandInConnectionManager& standInManager() {
  static StandInConnectionManager m;
  return m;
}
StandInDeviceConfiguration& standInConfiguration() {
  static StandInDeviceConfiguration c;
  return c;
}

std::atomic<ConnectionManager*> gManager{nullptr};
std::atomic<DeviceConfiguration*> gConfiguration{nullptr};

// Empty fields are kept: "a::b" gives "a", "" and "b", and an empty text gives one empty field, so
// callers must filter them.
bool splitFields(const std::string& text, char sep, std::vector<std::string>& out) {
  out.clear();
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return !out.empty();
}

}  // namespace

ConnectionManager& connectionManager() {
  ConnectionManager* m = gManager.load();
  return m ? *m : standInManager();
}
// The manager is not owned: it must outlive its use here, and nullptr brings the built-in one
// back.
void setConnectionManager(ConnectionManager* manager) { gManager.store(manager); }

DeviceConfiguration& deviceConfiguration() {
  DeviceConfiguration* c = gConfiguration.load();
  return c ? *c : standInConfiguration();
}
void setDeviceConfiguration(DeviceConfiguration* configuration) { gConfiguration.store(configuration); }

// Entries look like "cellular:Home:connected:internet", separated by semicolons, with the last
// field optional. An entry with a wrong field count, an empty name or an unknown kind or state is
// skipped and the rest still count. A name cannot contain a colon or semicolon, as there is no
// escaping.
std::vector<ConfiguredConnection> parseConnectionList(const std::string& text) {
  std::vector<ConfiguredConnection> list;
  std::vector<std::string> entries;
  std::vector<std::string> fields;
  splitFields(text, ';', entries);
  for (const auto& entry : entries) {
    if (entry.empty()) continue;
    splitFields(entry, ':', fields);
    if (fields.size() < 3 || fields.size() > 4 || fields[1].empty()) continue;
    ConfiguredConnection c;
    if (fields[0] == "cellular") {
      c.type = kTypeCellular;
    } else if (fields[0] == "nic") {
      c.type = kTypeNetworkCard;
    } else if (fields[0] == "desktop") {
      c.type = kTypeDesktop;
    } else {
      continue;
    }
    if (fields[2] == "connected") {
      c.connected = true;
    } else if (fields[2] == "idle") {
      c.connected = false;
    } else {
      continue;
    }
    c.entryName = fields[1];
    if (fields.size() == 4) c.accessPointName = fields[3];
    list.push_back(std::move(c));
  }
  return list;
}

std::vector<ConfiguredConnection> configuredConnections() {
  const StandInConfig config = readStandInConfig();
  // An unset list and an empty one differ: unset gives the default card, while set but empty gives
  // no connections at all.
  if (!config.connectionsSet) {
    ConfiguredConnection nic;
    nic.type = kTypeNetworkCard;
    nic.entryName = "Network card";
    nic.connected = true;
    return {nic};
  }
  return parseConnectionList(config.connections);
}

}  // namespace lanterna
