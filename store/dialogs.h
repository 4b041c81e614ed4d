#pragma once
// The settings, seek, help and about dialogs: their procedures, the lists
// they fill and what their commands do to the settings and the playback.
#include <functional>
#include <string>

#include "platform/dialogs.h"

namespace lanterna {

// List and control ids of the dialog templates.
inline constexpr int kListAccess = 1001;
inline constexpr int kListRatio = 1002;
inline constexpr int kListVolume = 1003;
inline constexpr int kListLimit = 1004;
inline constexpr int kListSeek = 1005;
inline constexpr int kListTimes = 1006;
inline constexpr int kHelpEdit = 1010;

inline constexpr int kDialogClosedResult = 16;

bool aboutDialogProc(DialogHost& host, DialogEvent event, int command);
bool settingsDialogProc(DialogHost& host, DialogEvent event, int command);
bool seekDialogProc(DialogHost& host, DialogEvent event, int command);
bool helpDialogProc(DialogHost& host, DialogEvent event, int command);

void fillSettingsLists(DialogHost& host);
void applySettings(DialogHost& host);
void restoreDefaultSettings(DialogHost& host);
void fillSeekList(DialogHost& host, int entryCount);

// The help text, exactly as the handset shows it.
extern const char16_t* const kHelpText;

// What the dialogs ask of the other layers; the program wires the real ones
// (app/shell_wiring.cpp), tests record.
struct DialogActions {
  std::function<void()> selectBearerAutomatically;  // writes accessMode
  std::function<void(int)> setVolume;
  std::function<void()> seekTo;
  std::function<int()> durationSeconds;  // of the stream in play; 0 unknown
};
DialogActions& dialogActions();

}  // namespace lanterna
