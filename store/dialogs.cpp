/*
 * Handles the events of four dialogs: about, settings, seek and help. Each dialog procedure first
 * passes its event to a shared handler for initialisation and closing, then treats what is left
 * itself; true means the event is done with, false leaves it to the host. Settings and the seek
 * target live in the application object, and the lists are filled from it and read back into it by
 * row index. Effects outside the dialogs, such as volume or seeking, go through optional callbacks
 * that are tested before each call.
 */
#include "store/dialogs.h"

#include <string>

#include "core/commands.h"
#include "core/player_app.h"
#include "platform/text.h"
#include "store/settings.h"

namespace lanterna {

const char16_t* const kHelpText =
    u"  播放时上下键可以调节音量大小，左右键可以定位，按左/右键，时间减/加1分钟，长按左右键可以在屏幕的右上角看到时间变化；"
    u"对支持触摸屏的手机,播放时点击屏幕可进行全屏与非全屏切换;对不支持触摸屏的手机,可以选择菜单中“全屏”选项切换到全屏；"
    u"菜单中“定位”选项，选择希望开始播放的时间播放。";

// The function-local static is built on first use, so callers anywhere share one set of callbacks.
// Whoever installs them must do so through this reference, not on a copy.
DialogActions& dialogActions() {
  static DialogActions actions;
  return actions;
}

namespace {

constexpr int kMenuSettings = 131;
constexpr int kMenuOk = 132;
constexpr int kMenuOkBack = 134;
// Bytes per row of the limit list: 200 * 1024, matching the labels in steps of 200 KB. Row 2 reads
// 600KB and stands for (2 + 1) * 204800 = 614400; the reverse is 614400 / 204800 - 1 = 2.
constexpr int kLimitStep = 204800;

std::u16string number(int v, const char16_t* suffix = u"") { return toUtf16(std::to_string(v)) + suffix; }

// Selects `index` when the list has it; otherwise the list shows no selection.
void selectIfValid(DialogHost& host, int list, int index) {
  host.selectListItem(list, index >= 0 && index < host.listCount(list) ? index : -1);
}

// Common handling: initialisation in the full-screen style with the dialog's
// own bar, and the close request that ends the dialog with 16.
bool commonEvent(DialogHost& host, DialogEvent event, int menuId) {
  if (event == DialogEvent::Init) {
    host.initFullScreen(menuId);
    return false;  // the dialog's own initialisation follows
  }
  if (event == DialogEvent::Close) {
    host.endDialog(kDialogClosedResult);
    return true;
  }
  return false;
}

// Whole minutes, rounded down: 239 seconds give 3. Without a duration callback the result is 0,
// which leaves the seek list with the single entry for minute 0.
int durationMinutes() {
  const DialogActions& d = dialogActions();
  return d.durationSeconds ? d.durationSeconds() / 60 : 0;
}

}  // namespace

// Row order is part of the contract, since settings are stored as row indices or computed from
// them. Each list is cleared first, so filling again does not duplicate rows. The selections made
// at the end are placeholders that the settings dialog replaces with the stored values.
void fillSettingsLists(DialogHost& host) {
  host.clearList(kListAccess);
  host.addListItem(kListAccess, u"自动");
  host.addListItem(kListAccess, u"CMWAP代理服务器");
  host.addListItem(kListAccess, u"直接连接");
  host.clearList(kListRatio);
  host.addListItem(kListRatio, u"右手习惯");
  host.addListItem(kListRatio, u"左手习惯");
  host.clearList(kListVolume);
  for (int i = 0; i <= 10; ++i) host.addListItem(kListVolume, number(i));
  host.clearList(kListTimes);
  for (int i = 0; i < 10; ++i) host.addListItem(kListTimes, number(i + 1, u"次"));
  host.clearList(kListLimit);
  for (int i = 0; i < 5; ++i) host.addListItem(kListLimit, number(200 * (i + 1), u"KB"));
  host.selectListItem(kListAccess, 1);
  host.selectListItem(kListRatio, 0);
  host.selectListItem(kListVolume, 5);
  host.selectListItem(kListTimes, 4);
  host.selectListItem(kListLimit, 1);
}

// Copies the rows into the application object and saves once at the end, after every field is set.
void applySettings(DialogHost& host) {
  PlayerApp& a = app();
  DialogActions& act = dialogActions();
  a.ACESS = host.listSelection(kListAccess);
  if (a.ACESS == 1) {
    a.accessMode = 1;
  } else if (a.ACESS == 2) {
    // Rows 1 and 2 fix the access mode directly; any other selection leaves the choice to the
    // callback, and without one the mode stays as it was.
    a.accessMode = 2;
  } else if (act.selectBearerAutomatically) {
    act.selectBearerAutomatically();
  }
  a.RATIO = host.listSelection(kListRatio);
  a.VOL = host.listSelection(kListVolume);
  if (act.setVolume) act.setVolume(a.VOL);
  a.TIMES = host.listSelection(kListTimes) + 1;
  const int limit = host.listSelection(kListLimit);
  // A selection outside the five rows keeps the previous limit.
  if (limit >= 0 && limit <= 4) a.LIMIT = (limit + 1) * kLimitStep;
  saveSettings();
}

void restoreDefaultSettings(DialogHost& host) {
  PlayerApp& a = app();
  a.ACESS = kDefaultACESS;
  a.RATIO = kDefaultRATIO;
  a.LIMIT = kDefaultLIMIT;
  a.TIMES = kDefaultTIMES;
  host.selectListItem(kListAccess, 0);
  host.selectListItem(kListRatio, 0);
  // The lists show what is stored, so the next OK keeps these defaults.
  host.selectListItem(kListTimes, kDefaultTIMES - 1);
  host.selectListItem(kListLimit, kDefaultLIMIT / kLimitStep - 1);
  a.VOL = kDefaultVOL;
  host.selectListItem(kListVolume, kDefaultVOL);
  if (dialogActions().setVolume) dialogActions().setVolume(kDefaultVOL);
  saveSettings();
}

// Rows run from the last minute down to 0, so row = entryCount - 1 - minute. With 4 entries the
// rows read 3, 2, 1, 0, and the initial selection is row 3, the start.
void fillSeekList(DialogHost& host, int entryCount) {
  host.clearList(kListSeek);
  for (int i = 0; i < entryCount; ++i) host.addListItem(kListSeek, number(entryCount - 1 - i, u"分钟"));
  host.selectListItem(kListSeek, entryCount - 1);
}

bool aboutDialogProc(DialogHost& host, DialogEvent event, int command) {
  if (commonEvent(host, event, kMenuOk)) return true;
  if (event == DialogEvent::Init) return true;
  if (event == DialogEvent::Command && command == 1) {
    host.endDialog(1);
    return true;
  }
  return false;
}

bool settingsDialogProc(DialogHost& host, DialogEvent event, int command) {
  PlayerApp& a = app();
  if (commonEvent(host, event, kMenuSettings)) return true;
  if (event == DialogEvent::Init) {
    fillSettingsLists(host);
    // The lists must already be filled here, because the selection is checked against the row
    // count.
    selectIfValid(host, kListAccess, a.ACESS);
    selectIfValid(host, kListRatio, a.RATIO);
    selectIfValid(host, kListVolume, a.VOL);
    selectIfValid(host, kListTimes, a.TIMES - 1);
    selectIfValid(host, kListLimit, a.LIMIT / kLimitStep - 1);
    return true;
  }
  if (event != DialogEvent::Command) return false;
  // Both commands store the settings; they differ only in the result the dialog ends with.
  if (command == 1 || command == 2) {
    applySettings(host);
    host.endDialog(command);
    return true;
  }
  if (command == kCmdRestoreDefaults) {
    restoreDefaultSettings(host);
    return true;
  }
  return false;
}

bool seekDialogProc(DialogHost& host, DialogEvent event, int command) {
  PlayerApp& a = app();
  if (commonEvent(host, event, kMenuOkBack)) return true;
  if (event == DialogEvent::Init) {
    fillSeekList(host, durationMinutes() + 1);
    return true;
  }
  if (event == DialogEvent::Paint) {
    // The entry of the current target, each time the dialog is painted.
    selectIfValid(host, kListSeek, durationMinutes() - a.seekMinute);
    return false;  // the default painting goes on
  }
  if (event != DialogEvent::Command) return false;
  if (command == 1) {
    const int selected = host.listSelection(kListSeek);
    // Without a selection there is no minute to go to.
    if (selected >= 0) {
      // Undoes the reversed row order: at 3 minutes, row 1 means minute 2. The target is set
      // before the callback runs, because the callback takes no argument.
      a.seekMinute = durationMinutes() - selected;
      if (dialogActions().seekTo) dialogActions().seekTo();
    }
    host.endDialog(1);
    return true;
  }
  if (command == 2) {
    host.endDialog(2);
    return true;
  }
  return false;
}

bool helpDialogProc(DialogHost& host, DialogEvent event, int command) {
  if (commonEvent(host, event, kMenuOk)) return true;
  if (event == DialogEvent::Init) return true;
  // Sizing and text are set on every paint, and true is returned, unlike the seek dialog's paint,
  // which lets the default painting go on.
  if (event == DialogEvent::Paint) {
    host.fillClientArea(kHelpEdit);
    host.setText(kHelpEdit, kHelpText);
    return true;
  }
  if (event == DialogEvent::Command && command == 1) {
    host.endDialog(1);
    return true;
  }
  return false;
}

}  // namespace lanterna
