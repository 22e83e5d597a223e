// What the camera-raw module and its decode helper (a program of its own,
// tolvane_raw_decode) say to each other, over platform/subprocess's
// descriptors. For an unpacking the module starts the helper with one
// request:
//   tolvane_raw_decode preview OPTIONS NOTES
//   tolvane_raw_decode develop OPTIONS NOTES
// OPTIONS is a TRawOptions in hexadecimal; NOTES is "progress" when the
// helper is to send a TRawProgressNote at each of LibRaw's progress calls
// and wait for the answer (1 stops the work), else "quiet". The helper
// opens the file on descriptor 0 as the module did, unpacks the preview
// (and makes its image) or unpacks and develops the raw data (and makes
// the image), sizes the memory file on descriptor 3 to the image's bytes
// and writes them there, and replies with a TRawReply.
//
// Telling what a file is (LibRaw's identification reads every field of
// the header, and a damaged one can fault it) happens for every file the
// Open dialog's cursor rests on, and starting a program costs more than
// that: so one helper serves those requests for many files, started as
//   tolvane_raw_decode serve
// (platform/subprocess's THelperSession). Each request is a
// TIdentifyRequest and the file's first bytes; the helper opens the file
// as the module's open for questions does, asking for the further byte
// ranges LibRaw reads as TRangeRequest notes (answered with a byte, 1 when Count
// bytes follow, 0 when they cannot be read), sends progress notes as
// above when asked to, and replies with a TRawIdentity of what the open
// found. It waits for the next request until its socket closes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/codecplugin/bllib_raw.h"

namespace rawmodule {

constexpr const char* HelperFileName = "tolvane_raw_decode";

constexpr uint32_t RawReplyMagic = 0x57415231;  // "1RAW"
constexpr uint32_t ProgressNoteKind = 1;

// The processor's options, as LibRaw keeps them (set before the open).
struct TRawOptions {
  int32_t OutputBps = 8;
  int32_t HalfSize = 0;
  int32_t UserQual = -1;
  int32_t UseAutoWb = 0;
  int32_t UseCameraWb = 0;
  int32_t NoAutoBright = 0;
  int32_t FourColorRgb = 0;
  int32_t OutputColor = 1;
  int32_t UserFlip = -1;
  int32_t Highlight = 0;
  uint32_t ShotSelect = 0;
  float Bright = 1;
  float UserMul[4] = {0, 0, 0, 0};
  double Gamm[2] = {0, 0};
  double Aber[2] = {1, 1};  // red, blue
};

constexpr uint32_t RangeRequestKind = 2;
constexpr uint32_t IdentifyRequestMagic = 0x51444931;  // "1IDQ"

// The most bytes one range request may ask for; LibRaw's reads of a whole
// rest of a file are asked for in ranges of this size.
constexpr uint64_t MaxRangeBytes = uint64_t{1} << 20;

// The file's first bytes come with the request: every open reads them, and
// a small file needs nothing more.
constexpr uint32_t MaxHeadBytes = 8192;

struct TIdentifyRequest {
  uint32_t Magic = IdentifyRequestMagic;
  uint32_t Notes = 0;  // 1: progress notes
  uint64_t FileSize = 0;
  uint32_t HeadBytes = 0;  // that follow the request, at most MaxHeadBytes
  uint32_t Padding = 0;
  TRawOptions Options;
};

struct TRangeRequest {
  uint64_t Offset = 0;
  uint64_t Count = 0;
};

struct TRawProgressNote {
  int32_t Stage = 0;
};

struct TRawReply {
  uint32_t Magic = RawReplyMagic;
  int32_t UnpackRc = 0;   // opening again, then unpacking
  int32_t ProcessRc = 0;  // developing (develop only)
  int32_t MakeRc = 0;     // making the image; 0 when it is in the memory file
  uint32_t Kind = 0;      // 1 JPEG, 2 bitmap (codecplugin::TRawImageKind)
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Colors = 0;
  int32_t Bits = 0;
  uint32_t Padding = 0;
  uint64_t DataSize = 0;
};

constexpr uint32_t RawIdentityMagic = 0x57415249;  // "IRAW"
constexpr size_t RawTextBytes = 128;

// What opening the file found, as the processor's questions answer it.
// Texts end at their first zero.
struct TRawIdentity {
  uint32_t Magic = RawIdentityMagic;
  int32_t OpenRc = 0;
  int32_t OutputWidth = 0, OutputHeight = 0, SensorWidth = 0, SensorHeight = 0;
  int32_t ImageCount = 0, PreviewWidth = 0, PreviewHeight = 0, Orientation = 0;
  char CameraNames[3][RawTextBytes] = {};
  float MaxApertureValue = 0;
  char LensMake[RawTextBytes] = {}, LensModel[RawTextBytes] = {}, LensSerialNumber[RawTextBytes] = {};
  uint16_t FocalLengthIn35mmFilm = 0;
  int16_t MeteringMode = 0, ExposureMode = 0, ExposureProgram = 0;
  float ISOSpeed = 0, Shutter = 0, Aperture = 0, FocalLength = 0;
  int64_t Timestamp = 0;
  char Artist[RawTextBytes] = {};
  codecplugin::TRawGPSInfo GPS;
};

inline void PutRawText(char (&Field)[RawTextBytes], const std::string& Text) {
  const size_t n = std::min(Text.size(), RawTextBytes - 1);
  std::memcpy(Field, Text.data(), n);
  Field[n] = '\0';
}

inline std::string RawText(const char (&Field)[RawTextBytes]) { return std::string(Field, strnlen(Field, RawTextBytes)); }

inline std::string ToHex(const void* Data, size_t Size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  const auto* p = static_cast<const uint8_t*>(Data);
  for (size_t i = 0; i < Size; ++i) {
    text += digits[p[i] >> 4];
    text += digits[p[i] & 15];
  }
  return text;
}

inline bool FromHex(const char* Text, void* Data, size_t Size) {
  if (std::strlen(Text) != Size * 2) return false;
  auto* p = static_cast<uint8_t*>(Data);
  for (size_t i = 0; i < Size; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = Text[2 * i + k];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    p[i] = uint8_t(v);
  }
  return true;
}

}  // namespace rawmodule
