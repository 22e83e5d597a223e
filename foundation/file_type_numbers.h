// A file format's number: the registry, the bitmap, its parameters and the
// writers name formats by these numbers. Here on the lowest floor so that
// every floor can name a type without a bare number.
#pragma once

#include <cstdint>

namespace bl {

// A format's number, fixed per format (1 TIFF, 2 GIF, 3 JPEG ...); 0 is
// no format. It is not the position of the format's row.
using TIOFileType = int32_t;

// The numbers by name. The registry rows are built in io/; the rest are
// types that have no row of their own (video, plug-ins, archives) but that
// the roads still name.
inline constexpr TIOFileType iftNone = 0;
inline constexpr TIOFileType iftTIFF = 1;
inline constexpr TIOFileType iftGIF = 2;
inline constexpr TIOFileType iftJPEG = 3;
inline constexpr TIOFileType iftPCX = 4;
inline constexpr TIOFileType iftBMP = 5;
inline constexpr TIOFileType iftICO = 6;
inline constexpr TIOFileType iftCUR = 7;
inline constexpr TIOFileType iftPNG = 8;
inline constexpr TIOFileType iftWMF = 9;
inline constexpr TIOFileType iftEMF = 10;
inline constexpr TIOFileType iftTGA = 11;
inline constexpr TIOFileType iftPXM = 12;
inline constexpr TIOFileType iftJP2 = 13;
inline constexpr TIOFileType iftJ2K = 14;
inline constexpr TIOFileType iftAVI = 15;
inline constexpr TIOFileType iftWBMP = 16;
inline constexpr TIOFileType iftPS = 17;
inline constexpr TIOFileType iftPDF = 18;
inline constexpr TIOFileType iftDCX = 19;
inline constexpr TIOFileType iftRAW = 20;     // camera raw
inline constexpr TIOFileType iftBMPRAW = 21;  // headerless pixels
inline constexpr TIOFileType iftWMV = 22;     // Windows Media video
inline constexpr TIOFileType iftMPEG = 23;    // other video: MPEG, MPG, MP4, MKV
inline constexpr TIOFileType iftPSD = 24;
inline constexpr TIOFileType iftBLV = 25;  // vector-objects file
inline constexpr TIOFileType iftBLN = 26;  // the view's layer file
inline constexpr TIOFileType iftALL = 27;  // vector-advanced file
inline constexpr TIOFileType iftDICOM = 28;
inline constexpr TIOFileType iftHDP = 29;  // HD Photo / JPEG XR
inline constexpr TIOFileType iftSVG = 31;
inline constexpr TIOFileType iftDDS = 32;
inline constexpr TIOFileType iftHEIF = 33;
inline constexpr TIOFileType iftWebP = 34;
inline constexpr TIOFileType iftWIC = 99;  // any other image the imaging component decodes
// Types that plug-ins register.
inline constexpr TIOFileType iftPlugInSVGAlt = 4118;
inline constexpr TIOFileType iftPlugInPDF = 8196;
inline constexpr TIOFileType iftPlugInHEIF = 8197;  // saved as iftHEIF
inline constexpr TIOFileType iftPlugInWebP = 8202;
inline constexpr TIOFileType iftPlugInSVG = 8214;
inline constexpr TIOFileType iftArchive = 8292;  // the archive plug-in; no registry row
inline constexpr TIOFileType iftPlugInPDFReader = 9222;

}  // namespace bl
