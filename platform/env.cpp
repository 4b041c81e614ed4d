/*
 * Turns environment variables into a StandInConfig and finds the folder for the program's files.
 * Each value is checked before it replaces a default, so one bad variable does not disturb the
 * others.
 */
#include "platform/env.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>

namespace lanterna {

namespace {

// Unset and empty look alike here, which is why connectionsSet asks getenv itself.
std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool parsePositive(std::string_view s, int maxValue, int& out) {
  // Nine digits at most keep v within int. Signs and spaces are refused too, and `out` is written
  // only on success.
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > maxValue) return false;
  out = v;
  return true;
}

void makeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    // Creates one level per slash: "/a/b" makes "/a", then "/a/b". The mkdir result is ignored
    // because existing levels fail as a matter of course.
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (!part.empty()) mkdir(part.c_str(), 0700);
    }
  }
}

}  // namespace

bool parseHostPort(const std::string& text, std::string& host, int& port) {
  // The last colon separates the port; a colon in first place would leave the host empty.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  int p = 0;
  if (!parsePositive(std::string_view(text).substr(colon + 1), 65535, p)) return false;
  host = text.substr(0, colon);
  port = p;
  return true;
}

StandInConfig readStandInConfig() {
  StandInConfig c;
  std::string screen = getEnv("LANTERNA_SCREEN");
  size_t x = screen.find_first_of("xX");
  int w = 0, h = 0;
  // Both halves must parse before either is stored, so "480x" keeps 240 and 320 together.
  if (x != std::string::npos && parsePositive(std::string_view(screen).substr(0, x), 4096, w) &&
      parsePositive(std::string_view(screen).substr(x + 1), 4096, h)) {
    c.screenWidth = w;
    c.screenHeight = h;
  }
  int zoom = 0;
  if (parsePositive(getEnv("LANTERNA_ZOOM"), 8, zoom)) c.zoom = zoom;
  std::string access = getEnv("LANTERNA_DISPLAY_ACCESS");
  if (access == "raw" || access == "gapi") c.displayAccess = access;
  std::string gw = getEnv("LANTERNA_WAP_GATEWAY");
  if (!gw.empty()) parseHostPort(gw, c.gatewayHost, c.gatewayPort);
  c.connectionsSet = std::getenv("LANTERNA_CONNECTIONS") != nullptr;
  c.connections = getEnv("LANTERNA_CONNECTIONS");
  c.home = getEnv("LANTERNA_HOME");
  return c;
}

std::string programFolder() {
  std::string dir = getEnv("LANTERNA_HOME");
  if (dir.empty()) {
    std::string xdg = getEnv("XDG_CONFIG_HOME");
    if (!xdg.empty()) {
      dir = xdg + "/lanterna";
    } else {
      std::string home = getEnv("HOME");
      // Without HOME the folder lies below the current directory.
      dir = (home.empty() ? std::string(".") : home) + "/.config/lanterna";
    }
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  makeDirs(dir);
  return dir + "/";
}

}  // namespace lanterna
