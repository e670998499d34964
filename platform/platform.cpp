/*
 * Supplies the fixed disk-full message, ended by CR LF.
 */
#include "platform/platform.h"

namespace vexa {

std::string SystemDiskFullText() {
  return "There is not enough space on the disk.\r\n";
}

}  // namespace vexa
