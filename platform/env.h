#pragma once
// The stand-in variables of this platform, read in one place. They belong to
// the Linux stand-ins, not to the program's settings (setting.dat, url.ini).
#include <string>

namespace lanterna {

struct StandInConfig {
  int screenWidth = 240;         // LANTERNA_SCREEN=WxH
  int screenHeight = 320;
  int zoom = 1;                  // LANTERNA_ZOOM=N, magnifies the desktop window only
  std::string displayAccess = "raw";  // LANTERNA_DISPLAY_ACCESS=raw|gapi
  std::string gatewayHost = "10.0.0.172";  // LANTERNA_WAP_GATEWAY=host:port
  int gatewayPort = 80;
  std::string connections;       // LANTERNA_CONNECTIONS, empty: one connected network card
  bool connectionsSet = false;
  std::string home;              // LANTERNA_HOME (empty: use the XDG rule)
};

// Parses the variables from the environment (each call reads them afresh, so
// tests can set them before use). Malformed values keep the default.
StandInConfig readStandInConfig();

// The program folder with a trailing "/": LANTERNA_HOME, else
// $XDG_CONFIG_HOME/lanterna, else ~/.config/lanterna. Created when missing.
std::string programFolder();

// Parses "host:port" (port 1..65535); false leaves the outputs untouched.
bool parseHostPort(const std::string& text, std::string& host, int& port);

}  // namespace lanterna
