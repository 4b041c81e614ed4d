#pragma once
// Opening the data connection and choosing between direct access and the WAP
// gateway, plus the small fetch of a stream link description. All of it runs
// on the user-interface thread.
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/connection_manager.h"

namespace lanterna {

inline constexpr uint32_t kEInvalidArg = 0x80070057;
inline constexpr uint32_t kEFail = 0x80004005;
inline constexpr int kApnCapacity = 200;
inline constexpr int kLinkDocumentSize = 1024;

// Destination network indices of the connection manager's table.
inline constexpr int kDestinationInternet = 0;
inline constexpr int kDestinationWork = 1;
inline constexpr int kDestinationSecureWap = 2;
inline constexpr int kDestinationWap = 3;

// The destination network identifier of table entry `index` (0..3), or nullptr.
const char* destinationNetwork(int index);

// 1 when a connection is there (an existing one, or a new request to
// destination `index` that succeeded), 0 otherwise.
int connectBearer(int destinationIndex);
// Releases the held connection, if any.
void releaseBearer();
// The handle of the held connection (kNoConnection when none).
ConnectionHandle bearerConnection();

// The access point name of GPRS entry `name` into `out` (at most capacity - 1
// characters and a terminating zero). 0 on success, kEInvalidArg for a missing
// name, kEFail when the answer holds no value, or the configuration service's error.
uint32_t queryAccessPointName(const char16_t* name, char16_t* out, int capacity);

// The query document sent for entry `name` (the configuration service's input).
std::u16string accessPointQuery(const std::u16string& name);

// Picks the access from the connection list: 1 when a connection was made for
// a recognised kind of access (out 1 WAP, 2 direct), 0 otherwise (out 2 and an
// Internet connection requested anyway). When the connection manager does not
// answer, 0 with `out` unchanged.
int selectBearerAutomatically(std::atomic<int32_t>& out);

// GETs `address` into `buffer` (kLinkDocumentSize bytes, not terminated here),
// direct when `access` (the access mode in force) is 2, else through the
// gateway as an HTTP proxy, never from a cache. 1 when the body has 1 to 1023
// bytes, 0 otherwise.
int fetchLinkDocument(const char16_t* address, char* buffer, int access);

}  // namespace lanterna
