#include "app/startup.h"

namespace lanterna {

int playerMain(const std::u16string&) { return 0; }
int initPlayerApp(const std::u16string&) { return 1; }
int createMainWindow(const std::u16string&) { return 0; }
int layoutBands() { return 1; }
std::string instanceChannelName(const std::string&) { return "lanterna"; }

}  // namespace lanterna
