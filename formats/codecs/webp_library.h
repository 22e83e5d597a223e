// The WebP library, loaded at run time: its eight entry points of the
// simple encoding and decoding interface, and the loader. While the
// library is not loaded every entry point raises "<library> not loaded!".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <webp/decode.h>
#include <webp/demux.h>

namespace bl {

using TWebPGetDecoderVersion = int32_t (*)();
using TWebPGetInfo = int32_t (*)(const uint8_t* Data, size_t DataSize, int32_t* Width, int32_t* Height);
// Width x Height x 4 bytes (blue, green, red, alpha), top row first.
using TWebPDecodeBGRA = uint8_t* (*)(const uint8_t* Data, size_t DataSize, int32_t* Width, int32_t* Height);
using TWebPEncode = size_t (*)(const uint8_t* Pixels, int32_t Width, int32_t Height, int32_t Stride, float Quality,
                               uint8_t** Output);
using TWebPEncodeLossless = size_t (*)(const uint8_t* Pixels, int32_t Width, int32_t Height, int32_t Stride,
                                       uint8_t** Output);
using TWebPFree = void (*)(void* Pointer);
// Decode straight into the caller's rows: Stride bytes from one row's start
// to the next (negative for rows stored bottom up, Output then the top row).
using TWebPDecodeInto = uint8_t* (*)(const uint8_t* Data, size_t DataSize, uint8_t* Output, size_t OutputSize,
                                     int Stride);
using TWebPGetFeaturesInternal = int (*)(const uint8_t* Data, size_t DataSize, WebPBitstreamFeatures* Features,
                                         int Version);

struct TWebPEntryPoints {
  TWebPGetDecoderVersion WebPGetDecoderVersion;
  TWebPGetInfo WebPGetInfo;
  TWebPDecodeBGRA WebPDecodeBGRA;
  TWebPEncode WebPEncodeBGR;
  TWebPEncode WebPEncodeBGRA;
  TWebPEncodeLossless WebPEncodeLosslessBGR;
  TWebPEncodeLossless WebPEncodeLosslessBGRA;
  TWebPFree WebPFree;
  // Optional: null when the library lacks them (the reader then decodes
  // into a buffer of its own as before).
  TWebPGetFeaturesInternal WebPGetFeaturesInternal;
  TWebPDecodeInto WebPDecodeBGRInto;
  TWebPDecodeInto WebPDecodeBGRAInto;
  // Optional as a set: the incremental decoder, which hands out finished
  // rows while the rest of the file is still to come.
  decltype(&::WebPINewRGB) WebPINewRGB;
  decltype(&::WebPIUpdate) WebPIUpdate;
  decltype(&::WebPIDecGetRGB) WebPIDecGetRGB;
  decltype(&::WebPIDelete) WebPIDelete;
};

// The entry points in use: the library's while it is loaded, else stubs.
const TWebPEntryPoints& WebPEntryPoints();

// Animations need the demuxing library that comes with the WebP library
// ("libwebpdemux.so.2"): its animation decoder and the demuxer that counts
// frames. The declarations are the library's own headers'; the functions
// are reached through these slots only.
struct TWebPAnimEntryPoints {
  decltype(&::WebPDemuxInternal) WebPDemuxInternal;
  decltype(&::WebPDemuxGetI) WebPDemuxGetI;
  decltype(&::WebPDemuxDelete) WebPDemuxDelete;
  decltype(&::WebPAnimDecoderOptionsInitInternal) WebPAnimDecoderOptionsInitInternal;
  decltype(&::WebPAnimDecoderNewInternal) WebPAnimDecoderNewInternal;
  decltype(&::WebPAnimDecoderGetInfo) WebPAnimDecoderGetInfo;
  decltype(&::WebPAnimDecoderGetNext) WebPAnimDecoderGetNext;
  decltype(&::WebPAnimDecoderDelete) WebPAnimDecoderDelete;
};

// The demuxing library's entry points, loaded on first need while the WebP
// library is loaded: beside it when the WebP library was opened by a path,
// else by the system's search. Null when either library is missing or
// lacks an entry point; it goes when the WebP library is unloaded.
const TWebPAnimEntryPoints* WebPAnimEntryPoints();
// The demuxing library's file: "libwebpdemux.so.2" by default. A name with
// a "/" is loaded from there only (tests hide it with one that does not exist).
std::string WebPDemuxLibraryFileName();
void SetWebPDemuxLibraryFileName(const std::string& Name);

// The library file looked for: "libwebp.so.7" by default. A name with a
// "/" is loaded from there only (tests hide the library with a path that
// does not exist); a plain name is looked for in the program's folder
// first, then by the system's default search.
std::string WebPLibraryFileName();
void SetWebPLibraryFileName(const std::string& Name);

// Sets every entry point to its stub.
void ResetWebPEntryPoints();
// Loads FileName and resolves the entry points, logging each step; a
// library that lacks an entry point is unloaded again. Never raises.
void LoadWebPEntryPoints(const std::string& FileName);
// With Reload, unloads first. When not loaded: a Path that is empty or
// names a folder gets the library file name appended, then it is loaded.
void InitWebPLibrary(const std::string& Path, bool Reload);
// Loads from Folder ("" for the default search) unless already loaded;
// answers whether the library is loaded, and when it is, makes sure
// blpiWebP is among the active plug-ins (settings made after the load
// count it too). With RaiseIfMissing, a missing
// library raises EBLException "A library file (libwebp.so.7) required for
// WebP support was not found"; other failures raise only then too.
bool LoadWebPLibrary(const std::string& Folder, bool RaiseIfMissing);
// The plug-in loader: LoadWebPLibrary from the program's folder when
// LookInProgramFolder, falling back to the default search.
bool WebPAvailable(bool LookInProgramFolder, bool RaiseIfMissing);
// Frees the library when loaded, resets the entry points and takes
// blpiWebP out of the active plug-ins.
void UnloadWebPLibrary();
bool WebPLibraryLoaded();
// The path the loaded library was opened by, "" when not loaded.
std::string WebPLibraryPath();
// "major.minor.revision" of the library's decoder; raises while not loaded.
std::string WebPDecoderVersionText();

}  // namespace bl
