/*
 * Keeps one process-wide library root behind a mutex and turns failed result codes into
 * exceptions.
 */
#include "platform/codecplugin/bllib_jpeg.h"

#include <mutex>

namespace codecplugin {

namespace {

std::mutex gInstanceLock;
std::shared_ptr<IBLLib> gInstance;

}  // namespace

void Check(HRESULT Result) {
  if (Result != kOK) throw ESafecallException();
}

std::shared_ptr<IBLLib> BLLibInstance() {
  std::lock_guard<std::mutex> lock(gInstanceLock);
  // Copied under the lock, so the caller's root survives a later replacement.
  return gInstance;
}

void SetBLLibInstance(std::shared_ptr<IBLLib> Instance) {
  std::lock_guard<std::mutex> lock(gInstanceLock);
  gInstance = std::move(Instance);
}

}  // namespace codecplugin
