#pragma once
// Puts one decoded RGB565 picture on the screen: upright into the main window
// in window mode, turned and scaled into display memory in full screen.
#include <cstdint>

namespace lanterna {

// Rows of `width` pixels, top row first. Called by the video thread for each
// shown picture and by the paused repaint; the two never present at once.
void presentPicture(const uint16_t* pixels, int width, int height);

}  // namespace lanterna
