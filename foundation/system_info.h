// What the library asks of the machine: memory, processor cores, how many
// threads an image operation may use, and the system generation.
#pragma once

#include <cstdint>
#include <string>

namespace bl {

// Available (true) or total (false) physical memory in bytes; 0 when unknown.
int64_t GetPhysicalMemory(bool Available);
// Bytes of memory the machine can still give: the physical memory the
// system counts as available (free, plus caches it can drop) and the free
// swap. What this process and every other already hold is not in it.
// -1 when the system does not say.
int64_t GetBackableMemory();
// Bytes a new file in Folder can still take: the space its file system
// leaves to ordinary users, and on a file system kept in memory (tmpfs,
// ramfs) no more than GetBackableMemory. -1 when unknown (no such folder,
// or a file system that gives no size and is not in memory).
int64_t GetFolderFreeSpace(const std::string& Folder);
// Physical processor cores, counted once and kept in the setting
// DefaultCoresCount; a value the application set there is returned as is.
// 1 when the machine does not say.
int32_t CountProcessorCores();
// Threads for an image operation on Width x Height pixels: 1 below the
// setting ImageProcThreadsMinSize, else the smaller of ImageProcMaxThreads
// and the core count.
int32_t ImageProcThreadCount(int32_t Width, int32_t Height);
// The system generation test; any system not known to be older answers True.
bool IsWindowsVistaOrNewer();

// Touch-gesture entry points for the views. This system has no such
// interface; the calls are kept so start-up and shut-down read the same.
void LoadGestureFunctions();
void UnloadGestureFunctions();

}  // namespace bl
