// Tiny DNG files made in memory for the camera-raw tests, fuzz seeds and
// benches: nothing on the machine writes DNG pixels, so the tests build
// their own. IFD0 holds an 8-bit RGB thumbnail and the camera's tags, the
// EXIF and GPS directories hang off it, and its SubIFDs hold a 16-bit RGGB
// mosaic and, optionally, a JPEG preview (made by cjpeg).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testsupport {

struct DngGps {
  double Latitude[3] = {48, 51, 24.5};
  char LatitudeRef = 'N';
  double Longitude[3] = {2, 21, 7.75};
  char LongitudeRef = 'E';
  double Altitude = 35.5;
  uint8_t AltitudeRef = 0;  // 0 above, 1 below sea level
  double TimeStamp[3] = {12, 34, 56};
};

struct DngOptions {
  // The mosaic: Width x Height samples, RGGB, 16 bits. Cfa holds
  // Width * Height samples when given; else a smooth pattern is made.
  uint32_t Width = 64;
  uint32_t Height = 48;
  std::vector<uint16_t> Cfa;
  uint16_t BlackLevel = 256;
  uint16_t WhiteLevel = 4095;
  // Written as the sizes of the mosaic's directory; 0 takes Width/Height.
  // Lets a test claim sizes the strip does not hold.
  uint32_t ClaimedWidth = 0;
  uint32_t ClaimedHeight = 0;

  std::string Make = "Tolvane Optics";
  std::string Model = "TV-1";
  std::string UniqueCameraModel = "Tolvane Optics TV-1";
  std::string Software = "dng builder";
  uint16_t Orientation = 1;
  double ColorMatrix1[9] = {0.8, -0.2, -0.1, -0.4, 1.2, 0.2, -0.1, 0.2, 0.6};
  double AsShotNeutral[3] = {0.5, 1.0, 0.7};
  uint16_t CalibrationIlluminant1 = 21;  // D65

  // The thumbnail in IFD0 (RGB, 8 bits); 0 x 0 leaves it out (IFD0 then
  // still says it is a reduced image, with a 1 x 1 picture).
  uint32_t ThumbWidth = 16;
  uint32_t ThumbHeight = 12;

  // A JPEG preview as a further SubIFD, when PreviewJpeg is not empty;
  // PreviewWidth/PreviewHeight are its sizes (see MakeJpeg below).
  std::vector<uint8_t> PreviewJpeg;
  uint32_t PreviewWidth = 0;
  uint32_t PreviewHeight = 0;

  // EXIF directory.
  bool WithExif = true;
  double ExposureTime = 1.0 / 125;
  double FNumber = 5.6;
  uint16_t ISO = 200;
  std::string DateTimeOriginal = "2024:05:06 07:08:09";
  double FocalLength = 35;
  std::string LensModel = "TV 35mm F2";

  bool WithGps = false;
  DngGps Gps;
};

namespace dngdetail {

enum : uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7, kSRational = 10 };

struct Entry {
  uint16_t Tag = 0;
  uint16_t Type = 0;
  uint32_t Count = 0;
  std::vector<uint8_t> Data;  // little-endian values
};

inline void Put16(std::vector<uint8_t>& Out, uint32_t V) {
  Out.push_back(uint8_t(V));
  Out.push_back(uint8_t(V >> 8));
}
inline void Put32(std::vector<uint8_t>& Out, uint32_t V) {
  for (int i = 0; i < 4; ++i) Out.push_back(uint8_t(V >> (8 * i)));
}
inline void Set32(std::vector<uint8_t>& Out, size_t At, uint32_t V) {
  for (int i = 0; i < 4; ++i) Out[At + i] = uint8_t(V >> (8 * i));
}

inline Entry Shorts(uint16_t Tag, std::initializer_list<uint32_t> Values) {
  Entry e{Tag, kShort, uint32_t(Values.size()), {}};
  for (uint32_t v : Values) Put16(e.Data, v);
  return e;
}
inline Entry Longs(uint16_t Tag, const std::vector<uint32_t>& Values) {
  Entry e{Tag, kLong, uint32_t(Values.size()), {}};
  for (uint32_t v : Values) Put32(e.Data, v);
  return e;
}
inline Entry Bytes(uint16_t Tag, std::initializer_list<uint8_t> Values, uint16_t Type = kByte) {
  return Entry{Tag, Type, uint32_t(Values.size()), std::vector<uint8_t>(Values)};
}
inline Entry Ascii(uint16_t Tag, const std::string& Text) {
  Entry e{Tag, kAscii, uint32_t(Text.size() + 1), std::vector<uint8_t>(Text.begin(), Text.end())};
  e.Data.push_back(0);
  return e;
}
// Rationals with a fixed denominator, exact for the values the tests use.
inline Entry Rationals(uint16_t Tag, const std::vector<double>& Values, bool Signed = false, uint32_t Den = 10000) {
  Entry e{Tag, Signed ? kSRational : kRational, uint32_t(Values.size()), {}};
  for (double v : Values) {
    Put32(e.Data, uint32_t(int32_t(std::lround(v * Den))));
    Put32(e.Data, Den);
  }
  return e;
}

// Appends the directory (entries sorted, values that do not fit in four
// bytes after it) and answers its offset. NextAt, when not null, gets the
// position of the next-directory field.
inline uint32_t WriteIfd(std::vector<uint8_t>& Out, std::vector<Entry> Entries, size_t* NextAt = nullptr) {
  std::sort(Entries.begin(), Entries.end(), [](const Entry& a, const Entry& b) { return a.Tag < b.Tag; });
  if (Out.size() & 1) Out.push_back(0);
  const uint32_t at = uint32_t(Out.size());
  size_t extra = at + 2 + 12 * Entries.size() + 4;
  std::vector<uint8_t> tail;
  Put16(Out, uint32_t(Entries.size()));
  for (const Entry& e : Entries) {
    Put16(Out, e.Tag);
    Put16(Out, e.Type);
    Put32(Out, e.Count);
    if (e.Data.size() <= 4) {
      std::vector<uint8_t> inl = e.Data;
      inl.resize(4, 0);
      Out.insert(Out.end(), inl.begin(), inl.end());
    } else {
      Put32(Out, uint32_t(extra + tail.size()));
      tail.insert(tail.end(), e.Data.begin(), e.Data.end());
      if (tail.size() & 1) tail.push_back(0);
    }
  }
  if (NextAt != nullptr) *NextAt = Out.size();
  Put32(Out, 0);
  Out.insert(Out.end(), tail.begin(), tail.end());
  return at;
}

inline uint32_t AppendBlock(std::vector<uint8_t>& Out, const std::vector<uint8_t>& Block) {
  if (Out.size() & 1) Out.push_back(0);
  const uint32_t at = uint32_t(Out.size());
  Out.insert(Out.end(), Block.begin(), Block.end());
  return at;
}

}  // namespace dngdetail

// The default mosaic: smooth ramps per colour so that every interpolation
// has something to do, within black and white level.
inline std::vector<uint16_t> MakeDngPattern(uint32_t Width, uint32_t Height, uint16_t Black, uint16_t White) {
  std::vector<uint16_t> cfa(size_t(Width) * Height);
  const double range = double(White - Black);
  for (uint32_t y = 0; y < Height; ++y)
    for (uint32_t x = 0; x < Width; ++x) {
      const int colour = (y & 1) * 2 + (x & 1);  // 0 R, 1/2 G, 3 B
      const double fx = Width > 1 ? double(x) / (Width - 1) : 0, fy = Height > 1 ? double(y) / (Height - 1) : 0;
      double v = colour == 0 ? 0.1 + 0.8 * fx : colour == 3 ? 0.1 + 0.8 * fy : 0.2 + 0.3 * (fx + fy);
      v += 0.05 * std::sin(double(x * 7 + y * 3) * 0.37);  // some texture
      v = std::clamp(v, 0.0, 1.0);
      cfa[size_t(y) * Width + x] = uint16_t(Black + std::lround(v * range));
    }
  return cfa;
}

inline std::vector<uint8_t> BuildDng(const DngOptions& O) {
  using namespace dngdetail;
  std::vector<uint8_t> out = {'I', 'I', 42, 0, 0, 0, 0, 0};

  // The mosaic strip.
  std::vector<uint16_t> cfa = O.Cfa.empty() ? MakeDngPattern(O.Width, O.Height, O.BlackLevel, O.WhiteLevel) : O.Cfa;
  std::vector<uint8_t> strip;
  strip.reserve(cfa.size() * 2);
  for (uint16_t v : cfa) Put16(strip, v);
  const uint32_t stripAt = AppendBlock(out, strip);

  // The thumbnail: a small colour gradient.
  const uint32_t tw = O.ThumbWidth ? O.ThumbWidth : 1, th = O.ThumbWidth ? O.ThumbHeight : 1;
  std::vector<uint8_t> thumb(size_t(tw) * th * 3);
  for (uint32_t y = 0; y < th; ++y)
    for (uint32_t x = 0; x < tw; ++x) {
      uint8_t* p = &thumb[(size_t(y) * tw + x) * 3];
      p[0] = uint8_t(x * 255 / (tw > 1 ? tw - 1 : 1));
      p[1] = uint8_t(y * 255 / (th > 1 ? th - 1 : 1));
      p[2] = 128;
    }
  const uint32_t thumbAt = AppendBlock(out, thumb);
  const uint32_t previewAt = O.PreviewJpeg.empty() ? 0 : AppendBlock(out, O.PreviewJpeg);

  const uint32_t rawW = O.ClaimedWidth ? O.ClaimedWidth : O.Width;
  const uint32_t rawH = O.ClaimedHeight ? O.ClaimedHeight : O.Height;
  std::vector<uint32_t> subIfds;
  subIfds.push_back(WriteIfd(out, {
                                      Longs(254, {0}),
                                      Longs(256, {rawW}),
                                      Longs(257, {rawH}),
                                      Shorts(258, {16}),
                                      Shorts(259, {1}),
                                      Shorts(262, {32803}),
                                      Longs(273, {stripAt}),
                                      Shorts(277, {1}),
                                      Longs(278, {rawH}),
                                      Longs(279, {uint32_t(strip.size())}),
                                      Shorts(284, {1}),
                                      Shorts(33421, {2, 2}),
                                      Bytes(33422, {0, 1, 1, 2}),
                                      Bytes(50710, {0, 1, 2}),
                                      Shorts(50711, {1}),
                                      Shorts(50714, {O.BlackLevel}),
                                      Shorts(50717, {O.WhiteLevel}),
                                  }));
  if (previewAt != 0)
    subIfds.push_back(WriteIfd(out, {
                                        Longs(254, {1}),
                                        Longs(256, {O.PreviewWidth}),
                                        Longs(257, {O.PreviewHeight}),
                                        Shorts(258, {8, 8, 8}),
                                        Shorts(259, {7}),
                                        Shorts(262, {6}),
                                        Longs(273, {previewAt}),
                                        Shorts(277, {3}),
                                        Longs(278, {O.PreviewHeight}),
                                        Longs(279, {uint32_t(O.PreviewJpeg.size())}),
                                        Shorts(284, {1}),
                                        Longs(50970 /* PreviewColorSpace: sRGB */, {1}),
                                    }));

  uint32_t exifAt = 0, gpsAt = 0;
  if (O.WithExif) {
    std::vector<Entry> exif = {
        Rationals(33434, {O.ExposureTime}, false, 1000000),
        Rationals(33437, {O.FNumber}, false, 100),
        Shorts(34855, {O.ISO}),
        Bytes(36864, {'0', '2', '3', '0'}, kUndefined),
        Ascii(36867, O.DateTimeOriginal),
        Rationals(37386, {O.FocalLength}, false, 100),
    };
    if (!O.LensModel.empty()) exif.push_back(Ascii(42036, O.LensModel));
    exifAt = WriteIfd(out, exif);
  }
  if (O.WithGps) {
    const DngGps& g = O.Gps;
    gpsAt = WriteIfd(out, {
                              Bytes(0, {2, 3, 0, 0}),
                              Ascii(1, std::string(1, g.LatitudeRef)),
                              Rationals(2, {g.Latitude[0], g.Latitude[1], g.Latitude[2]}, false, 100),
                              Ascii(3, std::string(1, g.LongitudeRef)),
                              Rationals(4, {g.Longitude[0], g.Longitude[1], g.Longitude[2]}, false, 100),
                              Bytes(5, {g.AltitudeRef}),
                              Rationals(6, {g.Altitude}, false, 100),
                              Rationals(7, {g.TimeStamp[0], g.TimeStamp[1], g.TimeStamp[2]}, false, 1),
                          });
  }

  std::vector<Entry> ifd0 = {
      Longs(254, {1}),
      Longs(256, {tw}),
      Longs(257, {th}),
      Shorts(258, {8, 8, 8}),
      Shorts(259, {1}),
      Shorts(262, {2}),
      Ascii(271, O.Make),
      Ascii(272, O.Model),
      Longs(273, {thumbAt}),
      Shorts(274, {O.Orientation}),
      Shorts(277, {3}),
      Longs(278, {th}),
      Longs(279, {uint32_t(thumb.size())}),
      Rationals(282, {72}, false, 1),
      Rationals(283, {72}, false, 1),
      Shorts(284, {1}),
      Shorts(296, {2}),
      Ascii(305, O.Software),
      Longs(330, subIfds),
      Bytes(50706, {1, 4, 0, 0}),
      Bytes(50707, {1, 1, 0, 0}),
      Ascii(50708, O.UniqueCameraModel),
      Rationals(50721, std::vector<double>(O.ColorMatrix1, O.ColorMatrix1 + 9), true),
      Rationals(50728, std::vector<double>(O.AsShotNeutral, O.AsShotNeutral + 3)),
      Shorts(50778, {O.CalibrationIlluminant1}),
  };
  if (exifAt) ifd0.push_back(Longs(34665, {exifAt}));
  if (gpsAt) ifd0.push_back(Longs(34853, {gpsAt}));
  Set32(out, 4, WriteIfd(out, ifd0));
  return out;
}

// The value of "Name: value" in raw-identify's report; "" when missing.
inline std::string RawIdentifyField(const std::string& Report, const std::string& Name) {
  const size_t at = Report.find("\n" + Name + ":");
  if (at == std::string::npos) return "";
  size_t start = at + Name.size() + 2;
  const size_t end = Report.find('\n', start);
  while (start < end && Report[start] == ' ') ++start;
  return Report.substr(start, end - start);
}

inline bool WriteDngFile(const std::string& Path, const std::vector<uint8_t>& Data) {
  std::ofstream f(Path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
  return bool(f);
}

// A baseline JPEG of Width x Height made by cjpeg from a gradient PPM, for
// the preview; empty when cjpeg fails.
inline std::vector<uint8_t> MakeJpeg(uint32_t Width, uint32_t Height, int Quality = 85) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-dng-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const char* made = mkdtemp(buf.data());
  if (made == nullptr) return {};
  const std::string dir = made, ppm = dir + "/p.ppm", jpg = dir + "/p.jpg";
  {
    std::ofstream f(ppm, std::ios::binary);
    f << "P6\n" << Width << " " << Height << "\n255\n";
    std::vector<uint8_t> row(size_t(Width) * 3);
    for (uint32_t y = 0; y < Height; ++y) {
      for (uint32_t x = 0; x < Width; ++x) {
        row[x * 3] = uint8_t(x * 255 / (Width > 1 ? Width - 1 : 1));
        row[x * 3 + 1] = uint8_t(y * 255 / (Height > 1 ? Height - 1 : 1));
        row[x * 3 + 2] = uint8_t((x / 8 + y / 8) % 2 ? 200 : 40);
      }
      f.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size()));
    }
  }
  const std::string cmd = "cjpeg -quality " + std::to_string(Quality) + " -outfile '" + jpg + "' '" + ppm + "'";
  std::vector<uint8_t> data;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(jpg, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return data;
}

}  // namespace testsupport
