#include <gtest/gtest.h>

#include <vector>

#include "core/commands.h"
#include "platform/resources.h"

namespace lanterna {
namespace {

// The menus and the window's own commands carry bare numbers because their
// layer sits below the command list; each must be the command the program
// acts on, or the item does something else or nothing.
struct ExpectedMenu {
  int id;
  uint32_t left;
  std::vector<uint32_t> popup;
  uint32_t right;
};

TEST(CommandNumbers, MenuItemsAreTheProgramsCommands) {
  const std::vector<ExpectedMenu> menus = {
      {160, 0, {kCmdReload, kCmdSettings, kCmdAbout, kCmdPortalHelp}, kCmdPortalExit},
      {102, 0, {kCmdSeek, kCmdPause, kCmdFullScreen, kCmdPlayerHelp, kCmdPlayerExit}, kCmdBackToPortal},
      {131, 0, {kCmdRestoreDefaults}, kCmdCancel},
      {132, kCmdOk, {}, 0},
      {134, kCmdOk, {}, kCmdCancel},
  };
  for (const auto& want : menus) {
    SCOPED_TRACE(want.id);
    const MenuResource* menu = findMenuResource(want.id);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->leftCommand, want.left);
    std::vector<uint32_t> popup;
    for (const auto& item : menu->popup) popup.push_back(item.command);
    EXPECT_EQ(popup, want.popup);
    EXPECT_EQ(menu->rightCommand, want.right);
  }
}

TEST(CommandNumbers, WindowCommandsAreTheProgramsCommands) {
  EXPECT_EQ(kAcceleratorCommand, kCmdFullScreenKey);
  EXPECT_EQ(kCloseButtonCommand, kCmdPortalExit);
  EXPECT_EQ(kExitSignalCommand, kCmdPlayerExit);
}

}  // namespace
}  // namespace lanterna
