#pragma once
// The portal view: where the user is on the portal (for relative links and
// reload), and stream links, whose description is fetched and played.
#include <cstdint>
#include <string>

namespace lanterna {

// Tells the HTML view to show pageUrl.
void navigatePortal();
// The link-clicked notification, with the target exactly as the page wrote it.
void onLinkClicked(const std::string& target);

// A 260-byte buffer holds at most 259 bytes of text; longer texts are refused.
inline constexpr size_t kAddressLimit = 259;

// The stream address of a stream link, resolved against `base`; false when
// the result would not fit the buffer.
bool resolveStreamAddress(const std::string& target, const std::string& base, std::string& out);

// The fetch loop of a stream link and what follows it: at most three fetches
// with ten-second pauses until an answer names a "server", then parse, the
// player view and startPlayback. Gives up quietly as soon as the playback
// generation moves on (back to the portal, exit). Runs on the start thread.
void playStreamLink(const std::u16string& address, uint32_t generation);

}  // namespace lanterna
