// Application-wide services of the GUI: the default exception handler, the
// modal message box, and a guard that keeps exceptions out of Qt's event
// loop (Qt cannot carry them through its slots).
#pragma once

#include <functional>
#include <string>

namespace ui {

// Shows a text in a modal message box at the default position.
void ShowMessage(const std::string& Text);
// The default exception handler: the exception's message in a message box.
// Call it inside a catch block only.
void HandleException();
// The message of the exception being handled (inside a catch block).
std::string CurrentExceptionMessage();

// Tests replace the two boxes; an empty function restores the real one.
using TMessageHook = std::function<void(const std::string& Text)>;
void SetMessageHook(TMessageHook Hook);
void SetExceptionHook(TMessageHook Hook);

// Runs Work; an exception it raises goes to the default exception handler.
template <class F>
void Guarded(F&& Work) {
  try {
    Work();
  } catch (...) {
    HandleException();
  }
}

}  // namespace ui
