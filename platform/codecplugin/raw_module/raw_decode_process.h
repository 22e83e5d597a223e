// Unpacking and developing camera-raw files in a process of its own.
// LibRaw's unpackers and its development have faulted on damaged files
// (a heap overflow in its preview unpacking among them), and nothing we
// could check before them covers every fault of a library that large, nor
// of its identification (a damaged header has read uninitialised memory);
// so LibRaw never reads a file in the module's process. One serving helper
// (kept for the process's life, started anew after it failed) tells what
// files are, and a decode helper started for each unpacking makes the
// preview or the developed image (raw_helper_protocol.h, run by
// platform/subprocess). A helper that faults, hangs past its time or
// answers nonsense makes the request fail; nothing it wrote is used then.
// Safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/codecplugin/raw_module/raw_helper_protocol.h"
#include "platform/subprocess/helper_process.h"

namespace rawmodule {

// Called at each of LibRaw's progress calls in the helper with the stage
// it reached; answers True to stop the work.
using TStageProgress = std::function<bool(int32_t Stage)>;

// What the helper made: its reply, and the image's bytes when it made one
// (MakeRc 0 after UnpackRc and ProcessRc 0).
struct TRemoteImage {
  TRawReply Reply;
  std::shared_ptr<subprocess::TMappedBytes> Bytes;
  bool Faulted = false;  // the helper faulted, hung or answered nonsense
};

// Runs the helper's Request ("preview" or "develop") on Input with Options;
// SensorPixels sets its time limit, Progress (may be empty) hears its
// progress calls. 0 when the helper answered (its own results are in
// Result), else a LibRaw error code: the helper is missing or cannot be
// started, or it failed, took too long or answered nonsense (Faulted).
int32_t RunDecodeHelper(const subprocess::TSealedFile& Input, const char* Request, const TRawOptions& Options,
                        uint64_t SensorPixels, const TStageProgress& Progress, TRemoteImage& Result);

// How a helper that failed a request failed.
enum class THelperFault : uint8_t { None, Crashed, TimedOut, Nonsense };

// Tells what a file of Size bytes is, in the serving helper: the file is
// opened there as by an open for questions, with the byte ranges LibRaw
// reads asked of Read (on this thread, during this call). Identity is what the
// open found (OpenRc among it). 0 when the helper answered, else a LibRaw
// error code as for RunDecodeHelper, with Fault telling a helper that
// faulted, hung or answered nonsense; that helper is ended, and the next
// request starts another.
int32_t RunIdentifyHelper(uint64_t Size, const codecplugin::TRawPieceReader& Read, const TRawOptions& Options,
                          const TStageProgress& Progress, TRawIdentity& Identity, THelperFault& Fault);

// The helper program in use; empty when there is none.
std::string HelperPath();

// For tests: another helper program, and a time limit for it (0: the usual
// one); an empty Path goes back to the helper found. Serving helpers of the
// program before are ended.
void SetHelper(const std::string& Path, int32_t TimeLimitMs);

}  // namespace rawmodule
