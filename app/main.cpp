// Tolvane's main block: starts the library, offers it the clipboard,
// creates the main window and runs the event loop until the window closes.
#include <QApplication>

#include "app/clipboard_bridge.h"
#include "app/main_window.h"
#include "foundation/initializer.h"
#include "ui/application.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Tolvane");
  bl::RunStaticInitialization();
  tolvane::InstallClipboard();
  int result = 0;
  {
    tolvane::TForm1 form;
    form.show();
    result = QApplication::exec();
  }
  tolvane::RemoveClipboard();
  bl::RunStaticFinalization();
  return result;
}
