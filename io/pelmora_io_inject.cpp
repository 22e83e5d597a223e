// Metadata replaced in existing files without decoding them, and the
// lossless JPEG transformation on streams, file pairs and single files.
//
// A file is only ever replaced whole: the new content goes to a file
// beside it, created exclusively, which takes the old name by rename once
// the work succeeded. A failure leaves the old file as it was and no
// temporary file behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "formats/codecs/jpeg.h"
#include "formats/raster/dicom.h"
#include "io/file_formats.h"
#include "io/pelmora_io.h"
#include "io/pelmora_io_internal.h"
#include "io/tiff_handler.h"
#include "params/dicom_tags.h"
#include "params/metadata.h"
#include "platform/rtl/files.h"
#include "platform/rtl/streams.h"

namespace bl {

using pelmora_io_internal::TFinishWorkGuard;

namespace {

// No write permission for us, or none for anybody (which also counts for
// a user who could write anyway, such as root).
bool IsReadOnlyFile(const std::string& FileName) {
  struct stat st {};
  if (::stat(FileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return (st.st_mode & 0222) == 0 || ::access(FileName.c_str(), W_OK) != 0;
}

// Two names of one file (also through links or another spelling).
bool SameFile(const std::string& A, const std::string& B) {
  std::error_code error;
  return std::filesystem::equivalent(A, B, error) && !error;
}

// Reads the input whole first, so that input and output may be one file;
// the output is replaced only when the copy succeeded.
bool InjectIntoFile(const std::string& InputFileName, const std::string& OutputFileName, TProgressRec& Progress,
                    const std::function<bool(vcl::TStream&, vcl::TStream&, TProgressRec&)>& Copy) {
  if (IsReadOnlyFile(OutputFileName)) return false;
  try {
    vcl::TMemoryStream input;
    input.LoadFromFile(InputFileName);
    input.SetPosition(0);
    vcl::TMemoryStream output;
    output.SetSize(input.Size());
    output.SetPosition(0);
    if (!Copy(input, output, Progress)) return false;
    output.SetSize(output.Position());
    TSaveTarget target(OutputFileName);
    target.Stream().WriteBuffer(output.Memory(), output.Size());
    target.Commit();
    return true;
  } catch (const vcl::EStreamError&) {
    // A file that cannot be read or written: nothing was replaced.
    return false;
  }
}

// Creates "<name without extension>.~bl<n>" (n below 1000) exclusively, so
// that an existing file of that name is never opened, let alone truncated.
// Every n is tried once, from a random one on. -1 when none is free.
int CreateSideFile(const std::string& FileName, std::string& SideName) {
  std::random_device seed;
  const unsigned first = seed() % 1000;
  for (unsigned i = 0; i < 1000; ++i) {
    std::string name = vcl::ChangeFileExt(FileName, ".~bl" + std::to_string((first + i) % 1000));
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      SideName = std::move(name);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool TransformFile(const std::string& InFileName, const std::string& OutFileName, int32_t Transform, bool ForceGray,
                   int32_t CopyMarkers, TRect CutRect, bool UpdateEXIF) {
  try {
    auto input = std::make_unique<vcl::TFileStream>(InFileName, vcl::fmOpenRead);
    TSaveTarget target(OutFileName);
    const bool ok =
        JpegLosslessTransformStream(*input, target.Stream(), Transform, ForceGray, CopyMarkers, CutRect, UpdateEXIF);
    input.reset();
    if (ok) target.Commit();
    return ok;
  } catch (const vcl::EStreamError&) {
    return false;
  }
}

}  // namespace

// ---- JPEG IPTC and EXIF ------------------------------------------------------------------

bool TPelmoraIO::InjectJpegFile(const std::string& InputFileName, const std::string& OutputFileName,
                                const TJpegMetadataCopy& Copy) {
  SetAborting(false);
  TProgressRec progress;
  InitProgressRec(this, &fAborting, progress, fOnIntProgress);
  StartWork(blftBeforeOther);
  TFinishWorkGuard finish(*this, blftAfterOther);
  const bool ok = InjectIntoFile(InputFileName, OutputFileName, progress, Copy);
  if (!ok) SetAborting(true);
  return ok;
}

bool TPelmoraIO::InjectJpegStream(vcl::TStream& InputStream, vcl::TStream& OutputStream,
                                  const TJpegMetadataCopy& Copy) {
  SetAborting(false);
  TProgressRec progress;
  InitSilentProgressRecP(&fAborting, false, progress);
  const bool ok = Copy(InputStream, OutputStream, progress);
  if (!ok) SetAborting(true);
  return ok;
}

bool TPelmoraIO::InjectJpegIPTC(const std::string& InputFileName, const std::string& OutputFileName) {
  return InjectJpegFile(InputFileName, OutputFileName, [this](vcl::TStream& In, vcl::TStream& Out, TProgressRec& P) {
    return InjectIPTCIntoJPEG(In, Out, *Params().IPTC_Info(), P);
  });
}

bool TPelmoraIO::InjectJpegIPTC(const std::string& FileName) { return InjectJpegIPTC(FileName, FileName); }

bool TPelmoraIO::InjectJpegIPTC(vcl::TStream& InputStream, vcl::TStream& OutputStream) {
  return InjectJpegStream(InputStream, OutputStream, [this](vcl::TStream& In, vcl::TStream& Out, TProgressRec& P) {
    return InjectIPTCIntoJPEG(In, Out, *Params().IPTC_Info(), P);
  });
}

bool TPelmoraIO::InjectJpegEXIF(const std::string& InputFileName, const std::string& OutputFileName) {
  return InjectJpegFile(InputFileName, OutputFileName, [this](vcl::TStream& In, vcl::TStream& Out, TProgressRec& P) {
    return InjectEXIFIntoJPEG(In, Out, Params(), P);
  });
}

bool TPelmoraIO::InjectJpegEXIF(const std::string& FileName) { return InjectJpegEXIF(FileName, FileName); }

bool TPelmoraIO::InjectJpegEXIF(vcl::TStream& InputStream, vcl::TStream& OutputStream) {
  return InjectJpegStream(InputStream, OutputStream, [this](vcl::TStream& In, vcl::TStream& Out, TProgressRec& P) {
    return InjectEXIFIntoJPEG(In, Out, Params(), P);
  });
}

// ---- TIFF EXIF ---------------------------------------------------------------------------

bool TPelmoraIO::InjectTIFFEXIF(const std::string& FileName, int32_t pageIndex) {
  return InjectTIFFEXIF(FileName, FileName, pageIndex);
}

bool TPelmoraIO::InjectTIFFEXIF(const std::string& InputFileName, const std::string& OutputFileName,
                                int32_t pageIndex) {
  SetAborting(false);
  StartWork(blftBeforeOther);
  TFinishWorkGuard finish(*this, blftAfterOther);
  bool ok = false;
  try {
    // The output is written whole beside its name and replaces it at the
    // end, so the input may be the output.
    ok = !IsReadOnlyFile(OutputFileName) &&
         InjectEXIFIntoTIFF(nullptr, nullptr, InputFileName, OutputFileName, pageIndex, Params());
  } catch (const vcl::EStreamError&) {
    ok = false;
  } catch (...) {
    SetAborting(true);
    throw;
  }
  if (!ok) SetAborting(true);
  return ok;
}

bool TPelmoraIO::InjectTIFFEXIF(vcl::TStream& InputStream, vcl::TStream& OutputStream, int32_t pageIndex) {
  SetAborting(false);
  bool ok = false;
  try {
    ok = InjectEXIFIntoTIFF(&InputStream, &OutputStream, {}, {}, pageIndex, Params());
  } catch (...) {
    SetAborting(true);
    throw;
  }
  if (!ok) SetAborting(true);
  return ok;
}

// ---- DICOM tags --------------------------------------------------------------------------

bool TPelmoraIO::InjectDICOMTags(const std::string& FileName) { return InjectDICOMTags(FileName, FileName); }

bool TPelmoraIO::InjectDICOMTags(const std::string& InputFileName, const std::string& OutputFileName) {
  SetAborting(false);
  TBLDicomTags* tags = Params().ContainsInfo().Contains(blrDicomTags) ? Params().DICOM_Tags() : nullptr;
  vcl::TFileStream input(InputFileName, vcl::fmOpenRead);
  if (input.Size() == 0) throw EBLException(ErrorCodeToMessage(0, 999));
  bool ok = false;
  if (!SameFile(InputFileName, OutputFileName)) {
    if (!IsReadOnlyFile(OutputFileName)) {
      TSaveTarget target(OutputFileName);
      ok = InjectDICOMTagsStream(input, tags, target.Stream());
      if (ok) target.Commit();
    }
  } else if (!IsReadOnlyFile(InputFileName)) {
    struct stat st {};
    std::string side;
    const int fd = ::fstat(input.Handle(), &st) == 0 ? CreateSideFile(OutputFileName, side) : -1;
    if (fd >= 0) {
      try {
        ::fchmod(fd, st.st_mode & 07777);
        vcl::THandleStream output(fd);
        ok = InjectDICOMTagsStream(input, tags, output);
      } catch (...) {
        ok = false;
      }
      ::close(fd);
      // rename replaces the file in one step: there is no moment without it.
      if (ok && std::rename(side.c_str(), OutputFileName.c_str()) != 0) ok = false;
      if (!ok) ::unlink(side.c_str());
    }
  }
  if (!ok) SetAborting(true);
  return ok;
}

bool TPelmoraIO::InjectDICOMTags(vcl::TStream& InputStream, vcl::TStream& OutputStream) {
  SetAborting(false);
  TBLDicomTags* tags = Params().ContainsInfo().Contains(blrDicomTags) ? Params().DICOM_Tags() : nullptr;
  const bool ok = InjectDICOMTagsStream(InputStream, tags, OutputStream);
  if (!ok) SetAborting(true);
  return ok;
}

// ---- Lossless JPEG transformation ------------------------------------------------------

bool JpegLosslessTransformStream(vcl::TStream& InStream, vcl::TStream& OutStream, int32_t Transform, bool ForceGray,
                                 int32_t CopyMarkers, TRect CutRect, bool UpdateEXIF) {
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRecP(&aborting, true, progress);
  JPEGLosslessTransform(InStream, OutStream, progress, Transform, ForceGray, CopyMarkers, CutRect, UpdateEXIF);
  return !aborting;
}

bool JpegLosslessTransformFile(const std::string& InFileName, const std::string& OutFileName, int32_t Transform,
                               bool ForceGray, int32_t CopyMarkers, TRect CutRect, bool UpdateEXIF) {
  if (IsReadOnlyFile(OutFileName)) return false;
  return TransformFile(InFileName, OutFileName, Transform, ForceGray, CopyMarkers, CutRect, UpdateEXIF);
}

bool JpegLosslessTransformInPlace(const std::string& FileName, int32_t Transform, bool ForceGray, int32_t CopyMarkers,
                                  TRect CutRect, bool UpdateEXIF, bool IgnoreReadOnly) {
  if (!IgnoreReadOnly && IsReadOnlyFile(FileName)) return false;
  // The original stays under its name until the transformed copy replaces
  // it, with the original's mode; a failure never touches it.
  return TransformFile(FileName, FileName, Transform, ForceGray, CopyMarkers, CutRect, UpdateEXIF);
}

}  // namespace bl
