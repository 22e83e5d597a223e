// TIOParams as a stream: the magic text, a version, then every carried item
// in a fixed order. The writer writes the current version; the reader takes
// any older one, testing the version before each item added later.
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
  static void ReadItems(TIOParams& P, TFormReader& R, int32_t v);
  static void Commit(TIOParams& Dest, TIOParams& Source);
};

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

  w.Str16(P.fFilename);
  w.Int32(P.fFileType);
  w.Int32(P.fBitsPerSample);
  w.Int32(P.fSamplesPerPixel);
  w.Int32(P.fWidth);
  w.Int32(P.fHeight);
  w.Int32(P.fLoadToWidth);
  w.Int32(P.fLoadToHeight);
  w.Bool(P.fAutoScaleImport);
  w.Int32(P.fDpiX);
  w.Int32(P.fDpiY);
  const int32_t colors = P.ColorMap() != nullptr ? P.fColorMapCount : 0;
  w.Int32(colors);
  for (int32_t i = 0; i < colors; ++i) w.RGB(P.fColorMap[static_cast<size_t>(i)]);
  w.Int32(P.fImageIndex);
  w.Int32(P.fImageCount);
  w.Bool(P.fGetThumbnail);
  w.Bool(P.fGetMetaData);
  w.Bool(P.fEnableAdjustOrientation);
  w.Bool(P.fIsResource);

  const auto& T = P.fTIFF;
  w.Byte(T.Compression);
  w.Int32(T.ImageIndex);
  w.Byte(T.PhotometInterpret);
  w.Int32(T.PlanarConf);
  w.Int32(T.NewSubfileType);
  w.Int32(T.XPos);
  w.Int32(T.YPos);
  w.Str8(T.DocumentName);
  w.Str8(T.ImageDescription);
  w.Str8(T.PageName);
  w.Int32(T.PageNumber);
  w.Int32(T.PageCount);
  w.Int32(T.ImageCount);
  w.Int32(T.Orientation);
  w.Int32(T.JPEGQuality);
  w.Byte(T.JPEGColorSpace);
  w.Int32(T.FillOrder);
  w.Int32(T.ZIPCompression);
  w.Int32(T.SubIndex);
  w.Byte(T.ByteOrder);
  w.Int32(T.GetTile);
  w.Int32(T.StripCount);
  w.Bool(T.BigTIFF);
  w.Bool(T.Normalize32fImages);
  w.Int32(static_cast<int32_t>(T.PhotoshopImageResources.size()));
  w.Bytes(T.PhotoshopImageResources.data(), static_cast<int64_t>(T.PhotoshopImageResources.size()));
  if (vcl::TStream* source = P.fTIFF_PhotoshopImageSourceData.get()) {
    // The whole stream, wherever it stands; it keeps its position.
    const int64_t pos = source->Position();
    const int64_t size = source->Size();
    w.Int32(Int64ToInt32Checked(size));
    source->SetPosition(0);
    if (size > 0) Stream.CopyFrom(source, size);
    source->SetPosition(pos);
  } else {
    w.Int32(0);
  }

  const auto& G = P.fGIF;
  w.Str8(G.Version);
  w.Int32(G.ImageIndex);
  w.Int32(G.XPos);
  w.Int32(G.YPos);
  w.Int32(G.DelayTime);
  w.Bool(G.FlagTranspColor);
  w.RGB(G.TranspColor);
  w.Bool(G.Interlaced);
  w.Int32(G.WinWidth);
  w.Int32(G.WinHeight);
  w.RGB(G.Background);
  w.Int32(G.Ratio);
  w.Int32(G.ImageCount);
  w.List(*P.fGIF_Comments);
  w.Byte(G.Action);
  w.Bool(G.RAWLoad);

  const auto& J = P.fJPEG;
  w.Byte(J.ColorSpace);
  w.Int32(J.Quality);
  w.Byte(J.DCTMethod);
  w.Bool(J.OptimalHuffman);
  w.Int32(J.Smooth);
  w.Bool(J.Progressive);
  w.Byte(J.Scale);
  P.fJPEG_MarkerList->SaveToStream(Stream);
  w.Int32(P.fOriginalWidth);
  w.Int32(P.fOriginalHeight);
  w.Bool(J.EnableAdjustOrientation);
  w.Bool(J.GetExifThumbnail);
  w.Byte(J.CromaSubsampling);

  const auto& J2 = P.fJ2000;
  w.Byte(J2.ColorSpace);
  w.Double(J2.Rate);
  w.Byte(J2.ScalableBy);
  w.Int32(J2.SubSamplingH);
  w.Int32(J2.SubSamplingV);
  w.Int32(J2.Reduce);
  w.Double(J2.Quality);

  w.Int32(P.fPCX.Version);
  w.Byte(P.fPCX.Compression);
  w.Byte(P.fBMP.Version);
  w.Byte(P.fBMP.Compression);
  w.Bool(P.fBMP.HandleTransparency);
  w.Int32(P.fICO.ImageIndex);
  w.RGB(P.fICO.Background);
  for (const TIOICOSize& s : P.fICO.Sizes) {
    w.Int32(s.cx);
    w.Int32(s.cy);
  }
  for (int32_t bits : P.fICO.BitCount) w.Int32(bits);
  w.Byte(P.fICO.Format);
  w.Int32(P.fCUR.ImageIndex);
  w.Int32(P.fCUR.XHotSpot);
  w.Int32(P.fCUR.YHotSpot);
  w.RGB(P.fCUR.Background);

  w.Bool(P.fPNG.Interlaced);
  w.RGB(P.fPNG.Background);
  w.Byte(P.fPNG.Filter);
  w.Int32(P.fPNG.Compression);
  w.List(*P.fPNG_TextKeys);
  w.List(*P.fPNG_TextValues);

  P.DICOM_Tags()->SaveToStream(Stream);
  const auto& D = P.fDICOM;
  w.Double(D.WindowCenterOffset);
  w.Byte(D.Range);
  w.Byte(P.DICOM_Compression());
  w.Int32(D.JPEGQuality);
  w.Double(D.J2000Rate);
  w.Double(D.RescaleIntercept);
  w.Double(D.RescaleSlope);
  w.Double(D.WindowCenter);
  w.Double(D.WindowWidth);
  w.Bool(D.ContainsImage);

  const auto& S = P.fPSD;
  w.Bool(S.LoadLayers);
  w.Bool(S.ReplaceLayers);
  w.Bool(S.HasPremultipliedAlpha);
  w.Bool(S.LargeDocumentFormat);
  w.Str8(S.SelectLayer);
  w.Bool(S.HasMergedImage);

  w.Double(P.fImageQuality);
  w.Bool(P.fLossless);

  const auto& G2 = P.fTGA;
  w.Int32(G2.XPos);
  w.Int32(G2.YPos);
  w.Bool(G2.Compressed);
  w.Str8(G2.Descriptor);
  w.Str8(G2.Author);
  w.Double(G2.Date);
  w.Str8(G2.ImageName);
  w.RGB(G2.Background);
  w.Double(G2.AspectRatio);
  w.Double(G2.Gamma);
  w.Bool(G2.GrayLevel);

  P.fIPTC_Info->SaveToStream(Stream);
  w.Int32(P.fAVI_FrameCount);
  w.Double(P.fAVI_FrameDelayTime);

  w.Int32(P.fPS.PaperWidth);
  w.Int32(P.fPS.PaperHeight);
  w.Byte(P.fPS.Compression);
  w.Str8(P.fPS.Title);
  const auto& F = P.fPDF;
  w.Int32(F.PaperWidth);
  w.Int32(F.PaperHeight);
  w.Int32(F.PageMargin);
  w.Byte(F.Compression);
  for (const std::string* s : {&F.Title, &F.Author, &F.Subject, &F.Keywords, &F.Creator, &F.Producer,
                               &F.CreateDate, &F.ModifyDate})
    w.Str16(*s);

  P.fPelmoraAnnot->SaveToStream(Stream);
  // The getters make missing profiles: the output one is sRGB then.
  P.InputICCProfile()->SaveToStream(Stream, false);
  P.OutputICCProfile()->SaveToStream(Stream, false);
  P.DefaultICCProfile()->SaveToStream(Stream, false);

  const auto& A = P.fRAW;
  w.Bool(A.HalfSize);
  w.Double(A.Gamma);
  w.Double(A.GammaToeSlope);
  w.Double(A.Bright);
  w.Bool(A.AutoBright);
  w.Byte(A.Highlight);
  w.Double(A.RedScale);
  w.Double(A.BlueScale);
  w.Byte(A.Interpolation);
  w.Bool(A.QuickInterpolate);
  w.Bool(A.UseAutoWB);
  w.Bool(A.UseCameraWB);
  w.Bool(A.FourColorRGB);
  w.Byte(A.OutputColorSpace);
  w.Bool(A.GetEmbeddedJpeg);
  for (double wb : A.UserWhiteBalance) w.Double(wb);
  w.Int32(A.EmbeddedJpegMinWidth);
  w.Int32(A.EmbeddedJpegMinHeight);
  w.Byte(A.EmbeddedJpegLoading);
  w.Str8(A.Camera);
  w.Bool(A.GetExifThumbnail);
  w.Bool(A.AutoAdjustColors);
  w.Bool(A.FallbackToEmbeddedJpeg);

  w.Int32(P.fMEDIAFILE_FrameCount);
  w.Double(P.fMEDIAFILE_FrameDelayTime);

  const auto& B = P.fBMPRAW;
  w.Byte(B.ChannelOrder);
  w.Byte(B.Planes);
  w.Int32(B.RowAlign);
  w.Int32(B.HeaderSize);
  w.Byte(B.DataFormat);

  const auto& L = P.fBLN;
  w.Int32(L.Compression);
  w.Str16(L.Description);
  w.Int32(L.LayerCount);
  w.Int32(L.Version);
  w.Bool(L.GetThumbnail);
  w.Bool(L.StoreBackground);
  w.Int32(L.SaveAsVersion);
  w.Int32(P.fSVG.ImageCompression);
  w.Str16(P.fWIC_CodecInfo.Name);
  w.Str16(P.fWIC_CodecInfo.Author);
  w.Str16(P.fWIC_CodecInfo.Version);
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

void TIOParamsStreamForm::ReadItems(TIOParams& P, TFormReader& R, int32_t v) {
  vcl::TStream& s = R.Stream();

  // 5-7
  P.SetFilename(v >= 13200 ? R.Str16() : R.Str8Text());
  P.SetFileType(v >= 2 ? R.Int32() : R.Byte());
  P.SetBitsPerSample(R.Int32());
  P.SetSamplesPerPixel(R.Int32());
  P.SetWidth(R.Int32());
  P.SetHeight(R.Int32());
  // 8-10
  if (v >= 100) {
    P.SetLoadToWidth(R.Int32());
    P.SetLoadToHeight(R.Int32());
    P.SetAutoScaleImport(R.Bool());
  }
  P.fDpiX = R.Int32();
  P.fDpiY = R.Int32();
  P.FreeColorMap();
  if (const int32_t colors = R.Int32(); colors > 0) {
    if (int64_t{colors} * 3 > R.Remaining()) RaiseCorrupt();
    P.InitColorMap(colors, nullptr);
    for (int32_t i = 0; i < colors; ++i) P.fColorMap[static_cast<size_t>(i)] = R.RGB();
  }
  // 11-14
  if (v >= 25) {
    P.fImageIndex = R.Int32();
    P.fImageCount = R.Int32();
    P.fGetThumbnail = R.Bool();
  }
  if (v >= 80) P.SetGetMetaData(R.Bool());
  if (v >= 38) P.fEnableAdjustOrientation = R.Bool();
  if (v >= 44) P.SetIsResource(R.Bool());

  // 15-33: TIFF
  auto& T = P.fTIFF;
  T.Compression = R.Enum(ioTIFF_UNKNOWN);
  P.SetTIFF_ImageIndex(R.Int32());
  T.PhotometInterpret = R.Enum(ioTIFF_CIELAB);
  T.PlanarConf = R.Int32();
  if (v >= 47) T.NewSubfileType = R.Int32();
  T.XPos = R.Int32();
  T.YPos = R.Int32();
  T.DocumentName = R.Str8();
  T.ImageDescription = R.Str8();
  T.PageName = R.Str8();
  T.PageNumber = R.Int32();
  T.PageCount = R.Int32();
  if (v >= 4) P.SetTIFF_ImageCount(R.Int32());
  if (v >= 6) T.Orientation = R.Int32();
  if (v >= 10) T.JPEGQuality = R.Int32();
  if (v >= 16) T.JPEGColorSpace = R.Enum(ioJPEG_YCbCrK);
  if (v >= 26) T.FillOrder = R.Int32();
  if (v >= 30) T.ZIPCompression = R.Int32();
  if (v >= 31) T.SubIndex = R.Int32();
  if (v >= 32) T.ByteOrder = R.Enum(ioLittleEndian);
  if (v >= 40) T.GetTile = R.Int32();
  if (v >= 46) T.StripCount = R.Int32();
  if (v >= 51) T.BigTIFF = R.Bool();
  if (v >= 90) T.Normalize32fImages = R.Bool();
  if (v >= 50) {
    const int32_t n = R.Length();
    std::vector<uint8_t> resources(static_cast<size_t>(n));
    R.Read(resources.data(), n);
    T.PhotoshopImageResources = std::move(resources);

    P.fTIFF_PhotoshopImageSourceData.reset();
    if (const int32_t m = R.Length(); m > 0) {
      std::unique_ptr<vcl::TStream> data;
      if (m <= kSourceDataInMemory)
        data = std::make_unique<vcl::TMemoryStream>();
      else
        data = TBLTemporaryFileStream::CreateTemporary("TREA");
      data->CopyFrom(&s, m);
      data->SetPosition(0);
      P.fTIFF_PhotoshopImageSourceData = std::move(data);
    }
  }

  // 34-41: GIF
  auto& G = P.fGIF;
  G.Version = R.Str8();
  P.SetGIF_ImageIndex(R.Int32());
  G.XPos = R.Int32();
  G.YPos = R.Int32();
  G.DelayTime = R.Int32();
  G.FlagTranspColor = R.Bool();
  G.TranspColor = R.RGB();
  G.Interlaced = R.Bool();
  G.WinWidth = R.Int32();
  G.WinHeight = R.Int32();
  G.Background = R.RGB();
  G.Ratio = R.Int32();
  if (v >= 4) P.SetGIF_ImageCount(R.Int32());
  if (v >= 9) R.List(*P.fGIF_Comments);
  if (v >= 12) G.Action = R.Enum(ioGIF_RestorePrev);
  if (v >= 49) G.RAWLoad = R.Bool();

  // 42-49: JPEG and JPEG 2000
  auto& J = P.fJPEG;
  J.ColorSpace = R.Enum(ioJPEG_YCbCrK);
  J.Quality = R.Int32();
  J.DCTMethod = R.Enum(ioJPEG_FLOAT);
  J.OptimalHuffman = R.Bool();
  J.Smooth = R.Int32();
  J.Progressive = R.Bool();
  if (v >= 1) J.Scale = R.Enum(ioJPEG_EIGHTH);
  if (v >= 4) P.fJPEG_MarkerList->LoadFromStream(s);
  if (v >= 7) {
    P.fOriginalWidth = R.Int32();
    P.fOriginalHeight = R.Int32();
  }
  if (v >= 20) {
    J.EnableAdjustOrientation = R.Bool();
    J.GetExifThumbnail = R.Bool();
  }
  if (v >= 39) J.CromaSubsampling = R.Enum(ioJPEG_NONE);
  if (v >= 8) {
    auto& J2 = P.fJ2000;
    J2.ColorSpace = R.Enum(ioJ2000_YCbCr);
    J2.Rate = R.Double();
    J2.ScalableBy = R.Enum(ioJ2000_Resolution);
    if (v >= 83) {
      J2.SubSamplingH = R.Int32();
      J2.SubSamplingV = R.Int32();
      J2.Reduce = R.Int32();
      J2.Quality = R.Double();
    }
  }

  // 50-57: PCX, BMP, ICO, CUR
  P.fPCX.Version = R.Int32();
  P.fPCX.Compression = R.Enum(ioPCX_RLE);
  P.fBMP.Version = R.Enum(ioBMP_V5);
  P.fBMP.Compression = R.Enum(ioBMP_RLE);
  if (v >= 28) P.fBMP.HandleTransparency = R.Bool();
  if (v >= 1) {
    P.SetICO_ImageIndex(R.Int32());
  } else {
    R.Skip(8);
    P.SetICO_ImageIndex(0);
  }
  if (v >= 3) P.fICO.Background = R.RGB();
  if (v >= 11) {
    for (TIOICOSize& sz : P.fICO.Sizes) {
      sz.cx = R.Int32();
      sz.cy = R.Int32();
    }
    for (int32_t& bits : P.fICO.BitCount) bits = R.Int32();
  }
  if (v >= 87) P.fICO.Format = R.Enum(blifPNG);
  if (v >= 1) {
    P.SetCUR_ImageIndex(R.Int32());
    P.fCUR.XHotSpot = R.Int32();
    P.fCUR.YHotSpot = R.Int32();
  } else {
    R.Skip(8);
    P.SetCUR_ImageIndex(0);
    P.fCUR.XHotSpot = 0;
    P.fCUR.YHotSpot = 0;
  }
  if (v >= 3) P.fCUR.Background = R.RGB();

  // 58-59: PNG
  P.fPNG.Interlaced = R.Bool();
  P.fPNG.Background = R.RGB();
  P.fPNG.Filter = R.Enum(ioPNG_FILTER_ALL);
  P.fPNG.Compression = R.Int32();
  if (v >= 23) {
    R.List(*P.fPNG_TextKeys);
    R.List(*P.fPNG_TextValues);
  }

  // 60-65: DICOM
  if (v >= 37) {
    // The stream's elements replace the list: appended to the one the
    // getter makes they would double its transfer syntax.
    TBLDicomTags* tags = P.DICOM_Tags();
    tags->Clear();
    tags->LoadFromStream(s);
  }
  auto& D = P.fDICOM;
  if (v >= 48) {
    D.WindowCenterOffset = R.Double();
    D.Range = R.Enum(bldrSetBlackWhite);
  }
  if (v >= 50) {
    P.SetDICOM_Compression(R.Enum(bldcMPEG));
    D.JPEGQuality = R.Int32();
    D.J2000Rate = R.Double();
  }
  if (v >= 52) {
    D.RescaleIntercept = R.Double();
    D.RescaleSlope = R.Double();
  }
  if (v >= 62) {
    D.WindowCenter = R.Double();
    D.WindowWidth = R.Double();
  }
  if (v >= 91) D.ContainsImage = R.Bool();

  // 66-70: PSD
  if (v >= 27) {
    auto& S = P.fPSD;
    S.LoadLayers = R.Bool();
    if (v >= 34) S.ReplaceLayers = R.Bool();
    if (v >= 36) S.HasPremultipliedAlpha = R.Bool();
    if (v >= 51) {
      S.LargeDocumentFormat = R.Bool();
      S.SelectLayer = R.Str8();
    }
    if (v >= 76) S.HasMergedImage = R.Bool();
  }

  // 71-72
  if (v >= 41) {
    P.fImageQuality = R.Double();
    P.fLossless = R.Bool();
  }
  if (v >= 3) {
    auto& G2 = P.fTGA;
    G2.XPos = R.Int32();
    G2.YPos = R.Int32();
    G2.Compressed = R.Bool();
    G2.Descriptor = R.Str8();
    G2.Author = R.Str8();
    G2.Date = R.Double();
    G2.ImageName = R.Str8();
    G2.Background = R.RGB();
    G2.AspectRatio = R.Double();
    G2.Gamma = R.Double();
    G2.GrayLevel = R.Bool();
  }

  // 73-76
  if (v >= 4) P.fIPTC_Info->LoadFromStream(s);
  if (v >= 5 && v <= 13199) R.List(*P.fPXM_Comments);
  if (v >= 6) {
    P.fAVI_FrameCount = R.Int32();
    P.fAVI_FrameDelayTime = v >= 45 ? R.Double() : R.Int32();
  }

  // 77-82: PostScript and PDF
  if (v >= 14) {
    P.fPS.PaperWidth = R.Int32();
    P.fPS.PaperHeight = R.Int32();
    P.fPS.Compression = R.Enum(ioPS_JPEG);
    P.fPS.Title = R.Str8();
    auto& F = P.fPDF;
    F.PaperWidth = R.Int32();
    F.PaperHeight = R.Int32();
    if (v >= 76) F.PageMargin = R.Int32();
    F.Compression = R.Enum(ioPDF_LZW);
    if (v >= 101) {
      for (std::string* t : {&F.Title, &F.Author, &F.Subject, &F.Keywords, &F.Creator, &F.Producer,
                             &F.CreateDate, &F.ModifyDate})
        *t = R.Str16();
    } else if (v >= 15) {
      for (std::string* t : {&F.Title, &F.Author, &F.Subject, &F.Keywords, &F.Creator, &F.Producer})
        *t = R.Str8Text();
    }
  }
  if (v >= 18 && v <= 114) (void)R.Int32();

  // 83-85: annotations and colour profiles
  if (v >= 51) P.fPelmoraAnnot->LoadFromStream(s);
  if (v >= 17) {
    P.InputICCProfile()->LoadFromStream(s, false);
    P.OutputICCProfile()->LoadFromStream(s, false);
    if (v >= 33) P.DefaultICCProfile()->LoadFromStream(s, false);
  }

  // 86-98: camera RAW
  if (v >= 18) {
    auto& A = P.fRAW;
    A.HalfSize = R.Bool();
    A.Gamma = R.Double();
    if (v >= 76) A.GammaToeSlope = R.Double();
    A.Bright = R.Double();
    if (v >= 76) {
      A.AutoBright = R.Bool();
      A.Highlight = R.Enum(blRAWHighlightRebuild);
    }
    A.RedScale = R.Double();
    A.BlueScale = R.Double();
    if (v >= 76) A.Interpolation = R.Enum(blRAWInterpolationDCB);
    A.QuickInterpolate = R.Bool();
    A.UseAutoWB = R.Bool();
    A.UseCameraWB = R.Bool();
    A.FourColorRGB = R.Bool();
    if (v >= 80) {
      A.OutputColorSpace = R.Enum(blrcsXYZ);
      A.GetEmbeddedJpeg = R.Bool();
      for (double& wb : A.UserWhiteBalance) wb = R.Double();
    }
    if (v >= 91) {
      A.EmbeddedJpegMinWidth = R.Int32();
      A.EmbeddedJpegMinHeight = R.Int32();
      A.EmbeddedJpegLoading = R.Enum(blrlWIC);
    }
    A.Camera = R.Str8();
    A.GetExifThumbnail = R.Bool();
    if (v >= 22) A.AutoAdjustColors = R.Bool();
    if (v >= 35 && v <= 13199) A.ExtraParams = R.Str8();
    if (v >= 103) A.FallbackToEmbeddedJpeg = R.Bool();
  }

  // 99-100
  if (v >= 21) {
    P.fMEDIAFILE_FrameCount = R.Int32();
    P.fMEDIAFILE_FrameDelayTime = v >= 45 ? R.Double() : R.Int32();
  }

  // 101-107
  if (v >= 23) {
    auto& B = P.fBMPRAW;
    B.ChannelOrder = R.Enum(coBGR);
    B.Planes = R.Enum(plPlanar);
    B.RowAlign = R.Int32();
    B.HeaderSize = R.Int32();
    if (v >= 42) B.DataFormat = R.Enum(dfTextHex);
  }
  if (v >= 70) {
    auto& L = P.fBLN;
    L.Compression = R.Int32();
    L.Description = R.Str16();
    L.LayerCount = R.Int32();
    L.Version = R.Int32();
    L.GetThumbnail = R.Bool();
  }
  if (v >= 81) P.fBLN.StoreBackground = R.Bool();
  if (v >= 13100) P.fBLN.SaveAsVersion = R.Int32();
  if (v >= 70) P.fSVG.ImageCompression = R.Int32();
  if (v >= 82) {
    P.fWIC_CodecInfo.Name = R.Str16();
    P.fWIC_CodecInfo.Author = R.Str16();
    P.fWIC_CodecInfo.Version = R.Str16();
  }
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
  ReadItems(scratch, r, v);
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
