#pragma once
// The handset's connection manager and device configuration service, as the
// bearer selection needs them. On Linux the network is already up, so the
// stand-ins answer from LANTERNA_CONNECTIONS; tests put their own instances in
// place to script failures and time-outs.
#include <cstdint>
#include <string>
#include <vector>

namespace lanterna {

using ConnectionHandle = uint32_t;
inline constexpr ConnectionHandle kNoConnection = 0;

inline constexpr uint32_t kStatusConnected = 0x10;
inline constexpr uint32_t kStatusDisconnected = 0x20;
inline constexpr uint32_t kInsufficientBuffer = 0x8007007A;
inline constexpr uint32_t kConfigNotFound = 0x80070490;  // no such configuration entry

// Parameter mask bits of a detailed status entry.
inline constexpr uint32_t kDetailTypeValid = 0x1;
inline constexpr uint32_t kDetailDescriptionValid = 0x40;
inline constexpr uint32_t kDetailStatusValid = 0x100;
// Connection types.
inline constexpr uint32_t kTypeCellular = 1;
inline constexpr uint32_t kTypeNetworkCard = 2;
inline constexpr uint32_t kTypeDesktop = 7;

// The connection request record.
struct ConnectionInfo {
  uint32_t size = 64;
  uint32_t paramMask = 1;      // a destination network is given
  uint32_t flags = 15;         // HTTP, WAP, SOCKS4 and SOCKS5 proxies accepted
  uint32_t priority = 0x8000;  // user-interactive
  bool exclusive = false;
  bool disabled = false;
  std::string destination;     // destination network identifier, "{...}"
  uint32_t maxCost = 0;
  uint32_t minBandwidth = 0;
  uint32_t maxLatency = 0;
};

// One entry of the detailed status list.
struct ConnectionDetail {
  uint32_t paramMask = 0;
  uint32_t type = 0;
  uint32_t status = 0;
  bool hasDescription = false;
  std::u16string description;  // the connection's entry name
};

class ConnectionManager {
 public:
  virtual ~ConnectionManager() = default;
  // Status of `handle`; false when the handle is unknown (status untouched).
  virtual bool connectionStatus(ConnectionHandle handle, uint32_t& status) = 0;
  // Synchronous request; true with a handle on success.
  virtual bool requestConnection(const ConnectionInfo& info, int timeoutMs, ConnectionHandle& handle) = 0;
  virtual void releaseConnection(ConnectionHandle handle) = 0;
  // The size query of the detailed status list (a request without a buffer):
  // answers kInsufficientBuffer with `bytes` set when there is a list.
  virtual uint32_t detailedStatusSize(uint32_t& bytes) = 0;
  // Fills the list; false when it cannot.
  virtual bool detailedStatus(std::vector<ConnectionDetail>& out) = 0;
};

class DeviceConfiguration {
 public:
  virtual ~DeviceConfiguration() = default;
  // Processes a provisioning document (flags 1: process it); 0 with a result
  // document, or an error code.
  virtual uint32_t processConfiguration(const std::u16string& document, uint32_t flags,
                                        std::u16string& result) = 0;
};

// The instances in force; set...(nullptr) restores the stand-ins.
ConnectionManager& connectionManager();
void setConnectionManager(ConnectionManager* manager);
DeviceConfiguration& deviceConfiguration();
void setDeviceConfiguration(DeviceConfiguration* configuration);

// One entry of LANTERNA_CONNECTIONS: "type:entryName:state[:apn]", type
// cellular|nic|desktop, state connected|idle.
struct ConfiguredConnection {
  uint32_t type = kTypeNetworkCard;
  std::string entryName;
  bool connected = true;
  std::string accessPointName;
};

// Parses the ";"-separated list; malformed entries are skipped.
std::vector<ConfiguredConnection> parseConnectionList(const std::string& text);
// The list in force: LANTERNA_CONNECTIONS, or one connected network card when unset.
std::vector<ConfiguredConnection> configuredConnections();

}  // namespace lanterna
