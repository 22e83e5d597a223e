// Annotations that travel with the image parameters: the Wang Imaging
// annotation objects (lines, rectangles, texts, embedded images) and the
// pack's own annotation block. Here they are held, cleared and copied; the
// block buffers, the TIFF tags and the view layers come with the annotation
// code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "params/metadata.h"
#include "platform/rtl/objects.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/types.h"

namespace bl {

class TIOParams;

// The colour of a mark record: blue, green, red and a reserved byte.
struct TBLRGBQuad {
  uint8_t rgbBlue = 0, rgbGreen = 0, rgbRed = 0, rgbReserved = 0;
};

// The 60-byte font description a mark record carries (an 8-bit face name).
struct TBLLogFontA {
  int32_t lfHeight = 0, lfWidth = 0, lfEscapement = 0, lfOrientation = 0, lfWeight = 0;
  uint8_t lfItalic = 0, lfUnderline = 0, lfStrikeOut = 0, lfCharSet = 0;
  uint8_t lfOutPrecision = 0, lfClipPrecision = 0, lfQuality = 0, lfPitchAndFamily = 0;
  char lfFaceName[32] = {};
};

// The 164-byte mark attributes of the Wang annotation format, field for
// field as the block stores them.
struct OIAN_MARK_ATTRIBUTES {
  int32_t uType = 0;
  vcl::TRect lrBounds;
  TBLRGBQuad rgbColor1, rgbColor2;
  int32_t bHighlighting = 0, bTransparent = 0;
  uint32_t uLineSize = 0, uReserved1 = 0, uReserved2 = 0;
  TBLLogFontA lfFont;
  uint32_t bReserved3 = 0;
  int32_t Time = 0;
  int32_t bVisible = 0;
  uint32_t dwReserved4 = 0;
  int32_t lReserved[10] = {};
};

static_assert(sizeof(TBLLogFontA) == 60 && sizeof(vcl::TRect) == 16 && sizeof(OIAN_MARK_ATTRIBUTES) == 164);

class TBLBitmap;

// One annotation: its mark record, its points (relative to the top-left
// corner of lrBounds), its 8-bit text and its image, all owned.
class TBLImagingObject : public vcl::TObject {
public:
  TBLImagingObject();
  TBLImagingObject(const TBLImagingObject&) = delete;
  TBLImagingObject& operator=(const TBLImagingObject&) = delete;
  ~TBLImagingObject() override;

  OIAN_MARK_ATTRIBUTES attrib;
  std::vector<vcl::TPoint> points;
  std::string text;
  // nullptr when the object has no image.
  TBLBitmapPtr image;

  int32_t pointsLen() const { return static_cast<int32_t>(points.size()); }
  // A deep copy: record, points, text and a copy of the image.
  void Assign(const TBLImagingObject& Source);
};

// The Wang annotation objects of an image, in order.
class TBLImagingAnnot : public vcl::TObject {
public:
  explicit TBLImagingAnnot(TIOParams* Parent);
  TBLImagingAnnot(const TBLImagingAnnot&) = delete;
  TBLImagingAnnot& operator=(const TBLImagingAnnot&) = delete;
  ~TBLImagingAnnot() override;

  TIOParams* Parent() const { return fParent; }
  bool UserChanged() const { return fUserChanged; }
  void SetUserChanged(bool Value) { fUserChanged = Value; }
  int32_t ObjectsCount() const { return static_cast<int32_t>(fObjects.size()); }
  // nullptr outside the list.
  TBLImagingObject* GetObject(int32_t Idx) const;
  // Appends an object the list then owns; returns its index.
  int32_t AddObject(std::unique_ptr<TBLImagingObject> Obj);

  void Clear();
  // Clear, then a deep copy of every object; nothing for a null Source.
  void Assign(const TBLImagingAnnot* Source);

  // Appends the objects of a Wang annotation block buffer (nothing for an
  // empty buffer).
  void LoadFromStandardBuffer(const void* Buffer, int32_t BufLen);
  // The objects as a block buffer; empty for an empty list.
  std::vector<uint8_t> SaveToStandardBuffer() const;

  // Conversions to and from the layers of an image view, and drawing.
  // Target is the view's link (TBLViewLink); nullptr means the view of the
  // owning parameters' I/O component. A target without layers raises
  // "Target not a TPelmoraView". CopyTo appends one layer per drawable
  // object; CopyFrom replaces the list with one object per layer after
  // layer 0 (angle layers have no mark and are left out). Line breaks are
  // plain line feeds in layers and CR LF in objects, both ways.
  // DrawToBitmap merges the objects' layers into Target (whose format may
  // become bl24RGB; an alpha channel it did not have is dropped again).
  void CopyToTPelmoraView(vcl::TObject* Target);
  void CopyFromTPelmoraView(vcl::TObject* Target);
  void DrawToBitmap(TBLBitmap& Target, bool Antialias);
  // The vector-objects hook; message 12 while it is not installed.
  void CopyToTPelmoraVect(vcl::TObject* Target);
  void CopyFromTPelmoraVect(vcl::TObject* Target);

private:
  TIOParams* fParent;
  std::vector<std::unique_ptr<TBLImagingObject>> fObjects;
  bool fUserChanged = false;
};

// The pack's own annotation block: opaque bytes in the vector-objects form
// (HasVectorialObjects, the default) or in the view's layer form.
class TBLPelmoraAnnot : public vcl::TObject {
public:
  explicit TBLPelmoraAnnot(TIOParams* Parent);
  TBLPelmoraAnnot(const TBLPelmoraAnnot&) = delete;
  TBLPelmoraAnnot& operator=(const TBLPelmoraAnnot&) = delete;
  ~TBLPelmoraAnnot() override;

  TIOParams* Parent() const { return fParent; }
  vcl::TMemoryStream* Data() const { return fData.get(); }
  bool HasVectorialObjects() const { return fHasVectorialObjects; }
  void SetHasVectorialObjects(bool Value) { fHasVectorialObjects = Value; }

  bool IsEmpty() const { return fData->Size() == 0; }
  // Empties the block (the form stays).
  void Clear();
  // Copies the bytes and the form; nothing for a null Source.
  void Assign(const TBLPelmoraAnnot* Source);

  // True when Buffer starts with one of the two 12-byte signatures;
  // IsVUDariObjects tells which.
  static bool BufferContainsPelmoraAnnot(const void* Buffer, int32_t BufLen, bool& IsVUDariObjects);
  // Whether page ImageIndex of a TIFF holds a block in the settings' tag;
  // the stream position is restored.
  static bool TIFFContainsPelmoraAnnot(vcl::TStream& Stream, int32_t ImageIndex);
  static bool TIFFContainsPelmoraAnnot(const std::string& FileName, int32_t ImageIndex);
  // Clear; a buffer with a signature sets the form and gives the bytes after it.
  void LoadFromBuffer(const void* Buffer, int32_t BufLen);
  // The signature of the form and the bytes; empty for an empty block.
  std::vector<uint8_t> SaveToBuffer() const;

  // The form inside the parameter stream: Int32 size, then the bytes.
  void SaveToStream(vcl::TStream& Stream) const;
  void LoadFromStream(vcl::TStream& Stream);

  // The layer form is a layer file (layers/layer_file_format.md) whose
  // background is kept without pixels; the vector-objects form needs the
  // hook, which raises message 12 while it is not installed. Target is
  // the view's link, nullptr meaning the view of the owning parameters'
  // I/O component; a target without layers raises "Target not a
  // TPelmoraView". CopyTo replaces the view's layers after layer 0 with
  // the block's (layer 0 keeps its pixels and takes the saved settings);
  // "Annotation block holds no layers" when the data is not a layer file.
  // CopyFrom saves the view's layers into the block, which goes empty
  // with "Annotation block too large" at 65536 bytes or more. DrawToBitmap
  // merges the layers above the background into Target. ObjectsCount is
  // the layer count of the block's header, 0 when it holds no layer file.
  // (io/annotation_layers.cpp, through foundation/upward_routes.h)
  void CopyToTPelmoraView(vcl::TObject* Target);
  void CopyFromTPelmoraView(vcl::TObject* Target);
  void DrawToBitmap(TBLBitmap& Target, bool Antialias);
  void CopyToTPelmoraVect(vcl::TObject* Target);
  void CopyFromTPelmoraVect(vcl::TObject* Target);
  int32_t ObjectsCount() const;

private:
  TIOParams* fParent;
  std::unique_ptr<vcl::TMemoryStream> fData;
  bool fHasVectorialObjects = true;
};

}  // namespace bl
