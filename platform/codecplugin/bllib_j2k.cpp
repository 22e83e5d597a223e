/*
 * Cross-casts the root to its JPEG 2000 interface; null stays null.
 */
#include "platform/codecplugin/bllib_j2k.h"

namespace codecplugin {

std::shared_ptr<IBLLibJ2K> BLLibJ2K(const std::shared_ptr<IBLLib>& Root) {
  return std::dynamic_pointer_cast<IBLLibJ2K>(Root);
}

}  // namespace codecplugin
