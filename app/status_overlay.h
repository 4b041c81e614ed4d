#pragma once
// The two status lines of the player view: title and time above the picture,
// buffer fill with the access kind and the pause/seek state with the volume
// below. Drawn by the paint handling; nothing is kept between paints.
#include <string>

#include "platform/window.h"

namespace lanterna {

// The four texts as the current state gives them (each at most 31 units, the
// title at most 259).
std::u16string statusTimeText();
std::u16string statusTitleText();
std::u16string statusBufferText();
std::u16string statusStateText();

// The whole paint handling of the main window.
void paintStatus(PaintContext& paint);

// The text colour (the system's highlight-text colour).
inline constexpr uint32_t kStatusTextColour = 0xFFFFFF;

}  // namespace lanterna
