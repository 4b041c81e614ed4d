#pragma once
// The program's menu and dialog resources: the soft-key bars by menu number
// and the dialog layouts by template number. The window system builds its
// menu bars and dialogs from these, so Qt and the fake show the same items.
#include <cstdint>
#include <string>
#include <vector>

namespace lanterna {

struct MenuItem {
  std::u16string text;
  uint32_t command = 0;
};

// Left soft key: a popup (when `popup` holds items) or a plain command;
// right soft key: a plain command, absent when its text is empty.
struct MenuResource {
  int id = 0;
  std::u16string leftText;
  uint32_t leftCommand = 0;        // used when the popup is empty
  std::vector<MenuItem> popup;
  std::u16string rightText;
  uint32_t rightCommand = 0;
};

// nullptr for an unknown number.
const MenuResource* findMenuResource(int id);

// Commands the window sends without a menu item. The program's command list
// sits above this layer, so a test holds these and the menus to it.
inline constexpr uint32_t kAcceleratorCommand = 32810;  // key 5: full-screen toggle
inline constexpr uint32_t kCloseButtonCommand = 32815;  // the portal's exit
inline constexpr uint32_t kExitSignalCommand = 32781;   // the player menu's exit
// Tag of the copy-data record a second instance hands its link over with; a
// file or an address dropped on the window arrives the same way.
inline constexpr uint32_t kHandOverRecordTag = 40003;

enum class ControlKind { Label, List, Edit };

// Positions and sizes in dialog units.
struct DialogControl {
  ControlKind kind = ControlKind::Label;
  int id = 0;
  std::u16string text;
  int x = 0, y = 0, width = 0, height = 0;
};

struct DialogTemplate {
  int id = 0;
  int width = 0, height = 0;
  int menuId = 0;
  std::u16string fontName;
  int fontPoints = 9;
  std::vector<DialogControl> controls;
};

const DialogTemplate* findDialogTemplate(int id);

// Height in pixels of a soft-key bar at the bottom of the screen.
inline constexpr int kMenuBarHeight = 26;

}  // namespace lanterna
