/*
 * Shows messages and caught exceptions to the user in modal boxes. Each kind has its own
 * replaceable hook, and the real box opens only while that hook is empty. HandleException turns
 * the active exception into text before it picks between the two.
 */
#include "ui/application.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <exception>

namespace ui {

namespace {

TMessageHook& MessageHook() {
  // Built on the first call, so a hook can be set even during static initialization.
  static TMessageHook hook;
  return hook;
}

TMessageHook& ExceptionHook() {
  static TMessageHook hook;
  return hook;
}

void MessageBox(const std::string& Text, QMessageBox::Icon Icon) {
  QMessageBox box(Icon, QApplication::applicationName(), QString::fromStdString(Text), QMessageBox::Ok,
                  QApplication::activeWindow());
  box.exec();
}

}  // namespace

void SetMessageHook(TMessageHook Hook) { MessageHook() = std::move(Hook); }
void SetExceptionHook(TMessageHook Hook) { ExceptionHook() = std::move(Hook); }

void ShowMessage(const std::string& Text) {
  if (MessageHook()) {
    MessageHook()(Text);
    return;
  }
  MessageBox(Text, QMessageBox::NoIcon);
}

std::string CurrentExceptionMessage() {
  try {
    // Rethrows the exception being handled to sort it by type; with none active, this calls
    // std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown exception";
  }
}

void HandleException() {
  const std::string message = CurrentExceptionMessage();
  try {
    if (ExceptionHook()) {
      ExceptionHook()(message);
      return;
    }
    MessageBox(message, QMessageBox::Critical);
  } catch (...) {
    // The handler is the last stop: nothing may leave it.
  }
}

}  // namespace ui
