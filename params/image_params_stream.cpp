// TIOParams as a stream: the magic text, a version, then every carried item
// in a fixed order. The order is written once (WalkItems), each item with
// the version that brought it; the writer walks it writing the current
// version, the reader walks it testing the stream's version before each
// item, so it takes any older one.
//
// The reader never trusts the stream: every count and length is checked
// against what is left before anything is allocated, every fixed item must
// be there in full, and the items go into scratch parameters that replace
// these only once the whole form has been read. A short or lying stream
// raises and leaves the parameters as they were.
#include "params/image_params.h"

#include <cstring>
#include <memory>
#include <utility>

#include "bitmap/icc.h"
#include "bitmap/mask.h"
#include "foundation/defs.h"
#include "foundation/progress.h"
#include "foundation/stream_strings.h"
#include "foundation/streams.h"
#include "foundation/text_helpers.h"
#include "params/tiff_stream.h"
#include "platform/rtl/lists.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

constexpr int32_t kCurrentVersion = 13200;
constexpr const char* kMagic = "BLIOPARAMSMAGIC";
constexpr int32_t kMagicLength = 15;
constexpr const char* kWrongMagic =
    "Invalid TIOParams stream. Do not use TIOParams.LoadFromStream or LoadFromFile to load parameters from image "
    "files";
// Photoshop layer data up to this size is kept in memory, larger in a
// temporary file.
constexpr int64_t kSourceDataInMemory = 0xFFFFF;

[[noreturn]] void RaiseCorrupt() { throw EBLException(ErrorCodeToMessage(7, 999)); }

// Reads the little-endian items of the form, each in full or not at all.
class TFormReader {
public:
  explicit TFormReader(vcl::TStream& Stream) : fStream(Stream) {}

  vcl::TStream& Stream() { return fStream; }

  int64_t Remaining() { return StreamRemaining(fStream); }

  void Read(void* Buffer, int64_t Count) { ReadStreamExact(fStream, Buffer, Count); }

  int32_t Int32() { return ReadStreamInt32(fStream); }
  uint8_t Byte() { return ReadStreamByte(fStream); }
  bool Bool() { return Byte() != 0; }
  double Double() {
    uint8_t b[8];
    Read(b, 8);
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | b[i];
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
  }
  TRGB RGB() {
    TRGB c;
    c.b = Byte();
    c.g = Byte();
    c.r = Byte();
    return c;
  }
  // An enumeration stored by ordinal; an ordinal past Last is no value of it.
  template <typename E>
  E Enum(E Last) {
    const uint8_t v = Byte();
    if (v > static_cast<uint8_t>(Last)) RaiseCorrupt();
    return static_cast<E>(v);
  }
  // A byte length the rest of the stream holds.
  int32_t Length() {
    const int32_t n = Int32();
    if (n < 0 || n > Remaining()) RaiseCorrupt();
    return n;
  }
  std::string Str8() { return LoadAnsiStringFromStream(fStream); }
  // An 8-bit text of a field that holds text of any script: Windows-1252.
  std::string Str8Text() { return vcl::AnsiToUtf8(Str8()); }
  std::string Str16() { return LoadWideStringFromStream(fStream); }
  void List(vcl::TStringList& List) { LoadStringListFromStream(fStream, List); }
  void Skip(int64_t Count) {
    if (Count > Remaining()) RaiseCorrupt();
    fStream.Seek(Count, vcl::soCurrent);
  }

private:
  vcl::TStream& fStream;
};

class TFormWriter {
public:
  explicit TFormWriter(vcl::TStream& Stream) : fStream(Stream) {}

  void Int32(int32_t Value) { WriteStreamInt32(fStream, Value); }
  void Byte(uint8_t Value) { WriteStreamByte(fStream, Value); }
  void Bool(bool Value) { Byte(Value ? 1 : 0); }
  void Double(double Value) {
    uint64_t bits;
    std::memcpy(&bits, &Value, 8);
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(bits >> (8 * i));
    fStream.WriteBuffer(b, 8);
  }
  void RGB(const TRGB& c) {
    const uint8_t b[3] = {c.b, c.g, c.r};
    fStream.WriteBuffer(b, 3);
  }
  void Str8(const std::string& S) { SaveAnsiStringToStream(fStream, S); }
  void Str16(const std::string& S) { SaveWideStringToStream(fStream, S); }
  void List(const vcl::TStringList& List) { SaveStringListToStream(fStream, List); }
  void Bytes(const void* Data, int64_t Count) {
    if (Count > 0) fStream.WriteBuffer(Data, Count);
  }

private:
  vcl::TStream& fStream;
};


// The writer's side of the item walk: every item the current version
// carries, in the walk's order.
class TFormSaver {
public:
  explicit TFormSaver(vcl::TStream& Stream) : fStream(Stream), fW(Stream) {}

  void Item(int32_t, const int32_t& Field) { fW.Int32(Field); }
  void Item(int32_t, const bool& Field) { fW.Bool(Field); }
  void Item(int32_t, const double& Field) { fW.Double(Field); }
  void Item(int32_t, const TRGB& Field) { fW.RGB(Field); }
  template <typename E>
  void Enum(int32_t, const E& Field, E) {
    fW.Byte(static_cast<uint8_t>(Field));
  }
  void Str8(int32_t, const std::string& Field) { fW.Str8(Field); }
  void Str16(int32_t, const std::string& Field) { fW.Str16(Field); }
  void List(int32_t, const vcl::TStringList& Field) { fW.List(Field); }
  // An item stored through a setter: written from Value.
  template <typename T, typename TSet>
  void Set(int32_t Since, T Value, TSet) {
    Item(Since, Value);
  }
  template <typename E, typename TSet>
  void SetEnum(int32_t Since, E Value, E Last, TSet) {
    Enum(Since, Value, Last);
  }
  // An item with a form of its own: Write in the current version, Read
  // given the version being read.
  template <typename TWrite, typename TRead>
  void Custom(int32_t, TWrite Write, TRead) {
    Write(fW, fStream);
  }
  // An item only versions Since to Until had.
  template <typename TRead>
  void Dropped(int32_t, int32_t, TRead) {}

private:
  vcl::TStream& fStream;
  TFormWriter fW;
};

// The reader's side: each item the stream's version carries.
class TFormLoader {
public:
  TFormLoader(TFormReader& Reader, int32_t Version) : fR(Reader), fV(Version) {}

  void Item(int32_t Since, int32_t& Field) {
    if (fV >= Since) Field = fR.Int32();
  }
  void Item(int32_t Since, bool& Field) {
    if (fV >= Since) Field = fR.Bool();
  }
  void Item(int32_t Since, double& Field) {
    if (fV >= Since) Field = fR.Double();
  }
  void Item(int32_t Since, TRGB& Field) {
    if (fV >= Since) Field = fR.RGB();
  }
  template <typename E>
  void Enum(int32_t Since, E& Field, E Last) {
    if (fV >= Since) Field = fR.Enum(Last);
  }
  void Str8(int32_t Since, std::string& Field) {
    if (fV >= Since) Field = fR.Str8();
  }
  void Str16(int32_t Since, std::string& Field) {
    if (fV >= Since) Field = fR.Str16();
  }
  void List(int32_t Since, vcl::TStringList& Field) {
    if (fV >= Since) fR.List(Field);
  }
  template <typename T, typename TSet>
  void Set(int32_t Since, T, TSet Setter) {
    T value{};
    Item(Since, value);
    if (fV >= Since) Setter(value);
  }
  template <typename E, typename TSet>
  void SetEnum(int32_t Since, E, E Last, TSet Setter) {
    if (fV >= Since) Setter(fR.Enum(Last));
  }
  template <typename TWrite, typename TRead>
  void Custom(int32_t Since, TWrite, TRead Read) {
    if (fV >= Since) Read(fR, fV);
  }
  template <typename TRead>
  void Dropped(int32_t Since, int32_t Until, TRead Read) {
    if (fV >= Since && fV <= Until) Read(fR);
  }

private:
  TFormReader& fR;
  int32_t fV;
};
}  // namespace

// The item-by-item form; a friend of TIOParams because several items are
// stored into their fields directly, past the setters that would change
// linked fields.
class TIOParamsStreamForm {
public:
  static void Save(TIOParams& P, vcl::TStream& Stream);
  static void Load(TIOParams& P, vcl::TStream& Stream, bool CheckMagicString);

private:
  static void WriteEXIFBlock(TIOParams& P, TFormWriter& W);
  static void ReadEXIFBlock(TIOParams& P, TFormReader& R);
  // The items after the EXIF block, in the form's order: the one list
  // the writer and the reader walk.
  template <typename TWalker>
  static void WalkItems(TIOParams& P, TWalker& F);
  static void Commit(TIOParams& Dest, TIOParams& Source);
};

// ---- The items ------------------------------------------------------------

template <typename TWalker>
void TIOParamsStreamForm::WalkItems(TIOParams& P, TWalker& F) {
  using W = TFormWriter;
  using R = TFormReader;
  using S = vcl::TStream;

  // 5-7
  F.Custom(0, [&](W& w, S&) { w.Str16(P.fFilename); },
           [&](R& r, int32_t v) { P.SetFilename(v >= 13200 ? r.Str16() : r.Str8Text()); });
  F.Custom(0, [&](W& w, S&) { w.Int32(P.fFileType); },
           [&](R& r, int32_t v) { P.SetFileType(v >= 2 ? r.Int32() : r.Byte()); });
  F.Set(0, P.fBitsPerSample, [&](int32_t x) { P.SetBitsPerSample(x); });
  F.Set(0, P.fSamplesPerPixel, [&](int32_t x) { P.SetSamplesPerPixel(x); });
  F.Set(0, P.fWidth, [&](int32_t x) { P.SetWidth(x); });
  F.Set(0, P.fHeight, [&](int32_t x) { P.SetHeight(x); });
  // 8-10
  F.Set(100, P.fLoadToWidth, [&](int32_t x) { P.SetLoadToWidth(x); });
  F.Set(100, P.fLoadToHeight, [&](int32_t x) { P.SetLoadToHeight(x); });
  F.Set(100, P.fAutoScaleImport, [&](bool x) { P.SetAutoScaleImport(x); });
  F.Item(0, P.fDpiX);
  F.Item(0, P.fDpiY);
  F.Custom(
      0,
      [&](W& w, S&) {
        const int32_t colors = P.ColorMap() != nullptr ? P.fColorMapCount : 0;
        w.Int32(colors);
        for (int32_t i = 0; i < colors; ++i) w.RGB(P.fColorMap[static_cast<size_t>(i)]);
      },
      [&](R& r, int32_t) {
        P.FreeColorMap();
        if (const int32_t colors = r.Int32(); colors > 0) {
          if (int64_t{colors} * 3 > r.Remaining()) RaiseCorrupt();
          P.InitColorMap(colors, nullptr);
          for (int32_t i = 0; i < colors; ++i) P.fColorMap[static_cast<size_t>(i)] = r.RGB();
        }
      });
  // 11-14
  F.Item(25, P.fImageIndex);
  F.Item(25, P.fImageCount);
  F.Item(25, P.fGetThumbnail);
  F.Set(80, P.fGetMetaData, [&](bool x) { P.SetGetMetaData(x); });
  F.Item(38, P.fEnableAdjustOrientation);
  F.Set(44, P.fIsResource, [&](bool x) { P.SetIsResource(x); });

  // 15-33: TIFF
  auto& T = P.fTIFF;
  F.Enum(0, T.Compression, ioTIFF_UNKNOWN);
  F.Set(0, T.ImageIndex, [&](int32_t x) { P.SetTIFF_ImageIndex(x); });
  F.Enum(0, T.PhotometInterpret, ioTIFF_CIELAB);
  F.Item(0, T.PlanarConf);
  F.Item(47, T.NewSubfileType);
  F.Item(0, T.XPos);
  F.Item(0, T.YPos);
  F.Str8(0, T.DocumentName);
  F.Str8(0, T.ImageDescription);
  F.Str8(0, T.PageName);
  F.Item(0, T.PageNumber);
  F.Item(0, T.PageCount);
  F.Set(4, T.ImageCount, [&](int32_t x) { P.SetTIFF_ImageCount(x); });
  F.Item(6, T.Orientation);
  F.Item(10, T.JPEGQuality);
  F.Enum(16, T.JPEGColorSpace, ioJPEG_YCbCrK);
  F.Item(26, T.FillOrder);
  F.Item(30, T.ZIPCompression);
  F.Item(31, T.SubIndex);
  F.Enum(32, T.ByteOrder, ioLittleEndian);
  F.Item(40, T.GetTile);
  F.Item(46, T.StripCount);
  F.Item(51, T.BigTIFF);
  F.Item(90, T.Normalize32fImages);
  F.Custom(
      50,
      [&](W& w, S&) {
        w.Int32(static_cast<int32_t>(T.PhotoshopImageResources.size()));
        w.Bytes(T.PhotoshopImageResources.data(), static_cast<int64_t>(T.PhotoshopImageResources.size()));
      },
      [&](R& r, int32_t) {
        const int32_t n = r.Length();
        std::vector<uint8_t> resources(static_cast<size_t>(n));
        r.Read(resources.data(), n);
        T.PhotoshopImageResources = std::move(resources);
      });
  F.Custom(
      50,
      [&](W& w, S& s) {
        if (vcl::TStream* source = P.fTIFF_PhotoshopImageSourceData.get()) {
          // The whole stream, wherever it stands; it keeps its position.
          const int64_t pos = source->Position();
          const int64_t size = source->Size();
          w.Int32(Int64ToInt32Checked(size));
          source->SetPosition(0);
          if (size > 0) s.CopyFrom(source, size);
          source->SetPosition(pos);
        } else {
          w.Int32(0);
        }
      },
      [&](R& r, int32_t) {
        P.fTIFF_PhotoshopImageSourceData.reset();
        if (const int32_t m = r.Length(); m > 0) {
          std::unique_ptr<vcl::TStream> data;
          if (m <= kSourceDataInMemory)
            data = std::make_unique<vcl::TMemoryStream>();
          else
            data = TBLTemporaryFileStream::CreateTemporary("TREA");
          data->CopyFrom(&r.Stream(), m);
          data->SetPosition(0);
          P.fTIFF_PhotoshopImageSourceData = std::move(data);
        }
      });

  // 34-41: GIF
  auto& G = P.fGIF;
  F.Str8(0, G.Version);
  F.Set(0, G.ImageIndex, [&](int32_t x) { P.SetGIF_ImageIndex(x); });
  F.Item(0, G.XPos);
  F.Item(0, G.YPos);
  F.Item(0, G.DelayTime);
  F.Item(0, G.FlagTranspColor);
  F.Item(0, G.TranspColor);
  F.Item(0, G.Interlaced);
  F.Item(0, G.WinWidth);
  F.Item(0, G.WinHeight);
  F.Item(0, G.Background);
  F.Item(0, G.Ratio);
  F.Set(4, G.ImageCount, [&](int32_t x) { P.SetGIF_ImageCount(x); });
  F.List(9, *P.fGIF_Comments);
  F.Enum(12, G.Action, ioGIF_RestorePrev);
  F.Item(49, G.RAWLoad);

  // 42-49: JPEG and JPEG 2000
  auto& J = P.fJPEG;
  F.Enum(0, J.ColorSpace, ioJPEG_YCbCrK);
  F.Item(0, J.Quality);
  F.Enum(0, J.DCTMethod, ioJPEG_FLOAT);
  F.Item(0, J.OptimalHuffman);
  F.Item(0, J.Smooth);
  F.Item(0, J.Progressive);
  F.Enum(1, J.Scale, ioJPEG_EIGHTH);
  F.Custom(4, [&](W&, S& s) { P.fJPEG_MarkerList->SaveToStream(s); },
           [&](R& r, int32_t) { P.fJPEG_MarkerList->LoadFromStream(r.Stream()); });
  F.Item(7, P.fOriginalWidth);
  F.Item(7, P.fOriginalHeight);
  F.Item(20, J.EnableAdjustOrientation);
  F.Item(20, J.GetExifThumbnail);
  F.Enum(39, J.CromaSubsampling, ioJPEG_NONE);
  auto& J2 = P.fJ2000;
  F.Enum(8, J2.ColorSpace, ioJ2000_YCbCr);
  F.Item(8, J2.Rate);
  F.Enum(8, J2.ScalableBy, ioJ2000_Resolution);
  F.Item(83, J2.SubSamplingH);
  F.Item(83, J2.SubSamplingV);
  F.Item(83, J2.Reduce);
  F.Item(83, J2.Quality);

  // 50-57: PCX, BMP, ICO, CUR
  F.Item(0, P.fPCX.Version);
  F.Enum(0, P.fPCX.Compression, ioPCX_RLE);
  F.Enum(0, P.fBMP.Version, ioBMP_V5);
  F.Enum(0, P.fBMP.Compression, ioBMP_RLE);
  F.Item(28, P.fBMP.HandleTransparency);
  // Version 0 held 8 bytes of its own where the icon and cursor indexes
  // are now.
  F.Custom(0, [&](W& w, S&) { w.Int32(P.fICO.ImageIndex); },
           [&](R& r, int32_t v) {
             if (v >= 1) {
               P.SetICO_ImageIndex(r.Int32());
             } else {
               r.Skip(8);
               P.SetICO_ImageIndex(0);
             }
           });
  F.Item(3, P.fICO.Background);
  for (TIOICOSize& sz : P.fICO.Sizes) {
    F.Item(11, sz.cx);
    F.Item(11, sz.cy);
  }
  for (int32_t& bits : P.fICO.BitCount) F.Item(11, bits);
  F.Enum(87, P.fICO.Format, blifPNG);
  F.Custom(
      0,
      [&](W& w, S&) {
        w.Int32(P.fCUR.ImageIndex);
        w.Int32(P.fCUR.XHotSpot);
        w.Int32(P.fCUR.YHotSpot);
      },
      [&](R& r, int32_t v) {
        if (v >= 1) {
          P.SetCUR_ImageIndex(r.Int32());
          P.fCUR.XHotSpot = r.Int32();
          P.fCUR.YHotSpot = r.Int32();
        } else {
          r.Skip(8);
          P.SetCUR_ImageIndex(0);
          P.fCUR.XHotSpot = 0;
          P.fCUR.YHotSpot = 0;
        }
      });
  F.Item(3, P.fCUR.Background);

  // 58-59: PNG
  F.Item(0, P.fPNG.Interlaced);
  F.Item(0, P.fPNG.Background);
  F.Enum(0, P.fPNG.Filter, ioPNG_FILTER_ALL);
  F.Item(0, P.fPNG.Compression);
  F.List(23, *P.fPNG_TextKeys);
  F.List(23, *P.fPNG_TextValues);

  // 60-65: DICOM
  F.Custom(37, [&](W&, S& s) { P.DICOM_Tags()->SaveToStream(s); },
           [&](R& r, int32_t) {
             // The stream's elements replace the list: appended to the one
             // the getter makes they would double its transfer syntax.
             TBLDicomTags* tags = P.DICOM_Tags();
             tags->Clear();
             tags->LoadFromStream(r.Stream());
           });
  auto& D = P.fDICOM;
  F.Item(48, D.WindowCenterOffset);
  F.Enum(48, D.Range, bldrSetBlackWhite);
  F.SetEnum(50, P.DICOM_Compression(), bldcMPEG, [&](auto x) { P.SetDICOM_Compression(x); });
  F.Item(50, D.JPEGQuality);
  F.Item(50, D.J2000Rate);
  F.Item(52, D.RescaleIntercept);
  F.Item(52, D.RescaleSlope);
  F.Item(62, D.WindowCenter);
  F.Item(62, D.WindowWidth);
  F.Item(91, D.ContainsImage);

  // 66-70: PSD
  auto& PS = P.fPSD;
  F.Item(27, PS.LoadLayers);
  F.Item(34, PS.ReplaceLayers);
  F.Item(36, PS.HasPremultipliedAlpha);
  F.Item(51, PS.LargeDocumentFormat);
  F.Str8(51, PS.SelectLayer);
  F.Item(76, PS.HasMergedImage);

  // 71-72
  F.Item(41, P.fImageQuality);
  F.Item(41, P.fLossless);
  auto& G2 = P.fTGA;
  F.Item(3, G2.XPos);
  F.Item(3, G2.YPos);
  F.Item(3, G2.Compressed);
  F.Str8(3, G2.Descriptor);
  F.Str8(3, G2.Author);
  F.Item(3, G2.Date);
  F.Str8(3, G2.ImageName);
  F.Item(3, G2.Background);
  F.Item(3, G2.AspectRatio);
  F.Item(3, G2.Gamma);
  F.Item(3, G2.GrayLevel);

  // 73-76
  F.Custom(4, [&](W&, S& s) { P.fIPTC_Info->SaveToStream(s); },
           [&](R& r, int32_t) { P.fIPTC_Info->LoadFromStream(r.Stream()); });
  F.Dropped(5, 13199, [&](R& r) { r.List(*P.fPXM_Comments); });
  F.Item(6, P.fAVI_FrameCount);
  F.Custom(6, [&](W& w, S&) { w.Double(P.fAVI_FrameDelayTime); },
           [&](R& r, int32_t v) { P.fAVI_FrameDelayTime = v >= 45 ? r.Double() : r.Int32(); });

  // 77-82: PostScript and PDF
  F.Item(14, P.fPS.PaperWidth);
  F.Item(14, P.fPS.PaperHeight);
  F.Enum(14, P.fPS.Compression, ioPS_JPEG);
  F.Str8(14, P.fPS.Title);
  auto& PD = P.fPDF;
  F.Item(14, PD.PaperWidth);
  F.Item(14, PD.PaperHeight);
  F.Item(76, PD.PageMargin);
  F.Enum(14, PD.Compression, ioPDF_LZW);
  F.Custom(
      15,
      [&](W& w, S&) {
        for (const std::string* t : {&PD.Title, &PD.Author, &PD.Subject, &PD.Keywords, &PD.Creator, &PD.Producer,
                                     &PD.CreateDate, &PD.ModifyDate})
          w.Str16(*t);
      },
      [&](R& r, int32_t v) {
        if (v >= 101) {
          for (std::string* t : {&PD.Title, &PD.Author, &PD.Subject, &PD.Keywords, &PD.Creator, &PD.Producer,
                                 &PD.CreateDate, &PD.ModifyDate})
            *t = r.Str16();
        } else {
          for (std::string* t : {&PD.Title, &PD.Author, &PD.Subject, &PD.Keywords, &PD.Creator, &PD.Producer})
            *t = r.Str8Text();
        }
      });
  F.Dropped(18, 114, [](R& r) { (void)r.Int32(); });

  // 83-85: annotations and colour profiles (the getters make missing
  // profiles: the output one is sRGB then)
  F.Custom(51, [&](W&, S& s) { P.fPelmoraAnnot->SaveToStream(s); },
           [&](R& r, int32_t) { P.fPelmoraAnnot->LoadFromStream(r.Stream()); });
  F.Custom(17, [&](W&, S& s) { P.InputICCProfile()->SaveToStream(s, false); },
           [&](R& r, int32_t) { P.InputICCProfile()->LoadFromStream(r.Stream(), false); });
  F.Custom(17, [&](W&, S& s) { P.OutputICCProfile()->SaveToStream(s, false); },
           [&](R& r, int32_t) { P.OutputICCProfile()->LoadFromStream(r.Stream(), false); });
  F.Custom(33, [&](W&, S& s) { P.DefaultICCProfile()->SaveToStream(s, false); },
           [&](R& r, int32_t) { P.DefaultICCProfile()->LoadFromStream(r.Stream(), false); });

  // 86-98: camera RAW
  auto& A = P.fRAW;
  F.Item(18, A.HalfSize);
  F.Item(18, A.Gamma);
  F.Item(76, A.GammaToeSlope);
  F.Item(18, A.Bright);
  F.Item(76, A.AutoBright);
  F.Enum(76, A.Highlight, blRAWHighlightRebuild);
  F.Item(18, A.RedScale);
  F.Item(18, A.BlueScale);
  F.Enum(76, A.Interpolation, blRAWInterpolationDCB);
  F.Item(18, A.QuickInterpolate);
  F.Item(18, A.UseAutoWB);
  F.Item(18, A.UseCameraWB);
  F.Item(18, A.FourColorRGB);
  F.Enum(80, A.OutputColorSpace, blrcsXYZ);
  F.Item(80, A.GetEmbeddedJpeg);
  for (double& wb : A.UserWhiteBalance) F.Item(80, wb);
  F.Item(91, A.EmbeddedJpegMinWidth);
  F.Item(91, A.EmbeddedJpegMinHeight);
  F.Enum(91, A.EmbeddedJpegLoading, blrlWIC);
  F.Str8(18, A.Camera);
  F.Item(18, A.GetExifThumbnail);
  F.Item(22, A.AutoAdjustColors);
  F.Dropped(35, 13199, [&](R& r) { A.ExtraParams = r.Str8(); });
  F.Item(103, A.FallbackToEmbeddedJpeg);

  // 99-100
  F.Item(21, P.fMEDIAFILE_FrameCount);
  F.Custom(21, [&](W& w, S&) { w.Double(P.fMEDIAFILE_FrameDelayTime); },
           [&](R& r, int32_t v) { P.fMEDIAFILE_FrameDelayTime = v >= 45 ? r.Double() : r.Int32(); });

  // 101-107
  auto& B = P.fBMPRAW;
  F.Enum(23, B.ChannelOrder, coBGR);
  F.Enum(23, B.Planes, plPlanar);
  F.Item(23, B.RowAlign);
  F.Item(23, B.HeaderSize);
  F.Enum(42, B.DataFormat, dfTextHex);
  auto& L = P.fBLN;
  F.Item(70, L.Compression);
  F.Str16(70, L.Description);
  F.Item(70, L.LayerCount);
  F.Item(70, L.Version);
  F.Item(70, L.GetThumbnail);
  F.Item(81, L.StoreBackground);
  F.Item(13100, L.SaveAsVersion);
  F.Item(70, P.fSVG.ImageCompression);
  F.Str16(82, P.fWIC_CodecInfo.Name);
  F.Str16(82, P.fWIC_CodecInfo.Author);
  F.Str16(82, P.fWIC_CodecInfo.Version);
}

// ---- Writing ------------------------------------------------------------

void TIOParamsStreamForm::WriteEXIFBlock(TIOParams& P, TFormWriter& W) {
  vcl::TMemoryStream block;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  WriteTIFFStream(block, false, nullptr, progress, P);
  // A block the TIFF writer gave up on is no block: the reader must not
  // meet half a TIFF.
  if (aborting) block.Clear();
  W.Int32(static_cast<int32_t>(block.Size()));
  W.Bytes(block.Memory(), block.Size());
}

void TIOParamsStreamForm::Save(TIOParams& P, vcl::TStream& Stream) {
  // Asking merges a pending XMP packet into the dictionary.
  const std::string dictText = P.Dict()->Dump(blplJSON);
  // The EXIF block before anything is written: a TIFF writer that raises
  // leaves the stream as it was.
  vcl::TMemoryStream exif;
  {
    TFormWriter ew(exif);
    WriteEXIFBlock(P, ew);
  }

  TFormWriter w(Stream);
  w.Str8(kMagic);
  w.Int32(kCurrentVersion);
  w.Str16(dictText);
  w.Bytes(exif.Memory(), exif.Size());

  TFormSaver saver(Stream);
  WalkItems(P, saver);
}

// ---- Reading ------------------------------------------------------------

void TIOParamsStreamForm::ReadEXIFBlock(TIOParams& P, TFormReader& R) {
  const int32_t size = R.Length();
  if (size == 0) return;
  vcl::TMemoryStream block;
  block.SetSize(size);
  R.Read(block.Memory(), size);
  block.SetPosition(0);
  // The TIFF reader fills more than the EXIF group (size, XMP, dictionary):
  // it reads into parameters of its own and only the group is taken.
  TIOParams exif(P.fAttachedTo);
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  int32_t pages = 0;
  TBLMask* mask = nullptr;
  try {
    ReadTIFFStream(nullptr, block, pages, exif, progress, true, mask, false, true, false, true, nullptr);
  } catch (...) {
    delete mask;
    throw;
  }
  delete mask;
  // A block the reader cannot take leaves the EXIF fields as they were.
  if (!aborting) CopyEXIFParams(exif, P, false);
}

void TIOParamsStreamForm::Commit(TIOParams& Dest, TIOParams& Source) {
  // The layer data as it was read, in memory or in its temporary file:
  // moved, not copied.
  std::unique_ptr<vcl::TStream> sourceData = std::move(Source.fTIFF_PhotoshopImageSourceData);
  Dest.Assign(&Source);
  Dest.fTIFF_PhotoshopImageSourceData = std::move(sourceData);
  // Assign evens out what the stream keeps apart: the indexes and counts
  // of the formats, the thumbnail flags and the resolution as stored; and
  // it leaves the media player's delay behind.
  Dest.fImageIndex = Source.fImageIndex;
  Dest.fTIFF.ImageIndex = Source.fTIFF.ImageIndex;
  Dest.fGIF.ImageIndex = Source.fGIF.ImageIndex;
  Dest.fICO.ImageIndex = Source.fICO.ImageIndex;
  Dest.fCUR.ImageIndex = Source.fCUR.ImageIndex;
  Dest.fImageCount = Source.fImageCount;
  Dest.fTIFF.ImageCount = Source.fTIFF.ImageCount;
  Dest.fGIF.ImageCount = Source.fGIF.ImageCount;
  Dest.fAVI_FrameCount = Source.fAVI_FrameCount;
  Dest.fMEDIAFILE_FrameCount = Source.fMEDIAFILE_FrameCount;
  Dest.fGetThumbnail = Source.fGetThumbnail;
  Dest.fDpiX = Source.fDpiX;
  Dest.fDpiY = Source.fDpiY;
  Dest.fMEDIAFILE_FrameDelayTime = Source.fMEDIAFILE_FrameDelayTime;
}

void TIOParamsStreamForm::Load(TIOParams& P, vcl::TStream& Stream, bool CheckMagicString) {
  TFormReader r(Stream);
  if (CheckMagicString) {
    // Checked before it is read as a string: an image file's first bytes
    // would make a length that only says "corrupt".
    if (r.Remaining() < 4 + kMagicLength || r.Int32() != kMagicLength) throw EBLException(kWrongMagic);
    char magic[kMagicLength];
    r.Read(magic, kMagicLength);
    if (std::memcmp(magic, kMagic, kMagicLength) != 0) throw EBLException(kWrongMagic);
  }
  const int32_t v = r.Int32();

  // Items a version lacks keep their values: the scratch starts as a copy.
  TIOParams scratch(P.fAttachedTo);
  scratch.Assign(&P);
  scratch.fPendingXMPMerge = false;
  scratch.fDict->Clear();
  if (v >= 51) {
    const std::string json = r.Str16();
    if (!json.empty() && !scratch.fDict->Parse(json)) RaiseCorrupt();
  }
  if (v >= 43) ReadEXIFBlock(scratch, r);
  TFormLoader loader(r, v);
  WalkItems(scratch, loader);
  Commit(P, scratch);
}

// ---- TIOParams ----------------------------------------------------------

void TIOParams::SaveToStream(vcl::TStream& Stream) { TIOParamsStreamForm::Save(*this, Stream); }

void TIOParams::LoadFromStream(vcl::TStream& Stream, bool CheckMagicString) {
  TIOParamsStreamForm::Load(*this, Stream, CheckMagicString);
}

void TIOParams::SaveToFile(const std::string& FileName) {
  vcl::TFileStream file(FileName, vcl::fmCreate);
  SaveToStream(file);
}

void TIOParams::LoadFromFile(const std::string& FileName, bool CheckMagicString) {
  vcl::TFileStream file(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  LoadFromStream(file, CheckMagicString);
}

}  // namespace bl
