#include <QApplication>

#include "app/startup.h"

int main(int argc, char** argv) {
  QApplication qtApp(argc, argv);
  return lanterna::playerMain(u"");
}
