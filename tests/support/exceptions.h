// The message of the exception a piece of code raises, for tests that
// compare exact texts.
#pragma once

#include <string>

#include "platform/rtl/exceptions.h"

namespace testsupport {

template <typename F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const vcl::Exception& e) {
    return e.Message();
  }
  return "(no exception)";
}

}  // namespace testsupport
