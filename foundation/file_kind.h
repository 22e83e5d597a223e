// What a name stands for before anyone opens it. Opening a named pipe for
// reading waits for a writer that may never come, and reading a device
// such as /dev/zero never ends; no load, parameter read or probe opens one.
#pragma once

#include <string>

namespace bl {

// True when Name (followed through symbolic links) is a named pipe, a
// socket or a device. Regular files, folders and names that do not exist
// answer False: opening those fails or ends as files do.
bool IsPipeOrDevice(const std::string& Name);

// The reason a refused load or read records.
inline constexpr char kPipeOrDeviceReason[] = "not a regular file but a pipe or a device";

}  // namespace bl
