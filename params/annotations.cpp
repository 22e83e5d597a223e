/*
 * Keeps annotation records in two forms and turns both into bytes and back. The first is a list of
 * mark objects, each a fixed attribute record plus points, text or a bitmap, read from and written
 * to a sequence of typed blocks. The second is an uninterpreted stream, saved behind a 12-byte
 * signature that tells vector objects from layers. Loading the block form appends to the list, so
 * a caller who wants to replace it calls Clear first, while loading the stream form clears by
 * itself. Conversion to view layers and drawing are handed to functions taken from the upward
 * routes.
 */
#include "params/annotations.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>

#include "bitmap/bitmap.h"
#include "bitmap/dib_transfer.h"
#include "foundation/colors.h"
#include "foundation/defs.h"
#include "foundation/probe_io.h"
#include "foundation/settings.h"
#include "foundation/upward_routes.h"
#include "params/annotation_marks.h"
#include "params/image_params.h"
#include "params/tiff_ifd.h"
#include "platform/graphics/global_memory.h"
#include "platform/graphics/screen.h"
#include "platform/rtl/unicode.h"

namespace bl {

using namespace annot;

namespace {

// The vector-objects hook is not installed in this build.
[[noreturn]] void RaiseNoVectorHook() { throw EBLException(ErrorCodeToMessage(12, 999)); }

}  // namespace

// ---- TBLImagingObject ---------------------------------------------------

TBLImagingObject::TBLImagingObject() = default;
TBLImagingObject::~TBLImagingObject() = default;

// Makes a deep copy: the bitmap is cloned, so the two objects do not share pixels.
void TBLImagingObject::Assign(const TBLImagingObject& Source) {
  if (&Source == this) return;
  attrib = Source.attrib;
  points = Source.points;
  text = Source.text;
  image = CloneBitmap(Source.image.get());
}

// ---- TBLImagingAnnot ----------------------------------------------------

TBLImagingAnnot::TBLImagingAnnot(TIOParams* Parent) : fParent(Parent) {}
TBLImagingAnnot::~TBLImagingAnnot() = default;

// The list keeps ownership of the returned object; the pointer dangles after Clear, Assign or
// destruction. An index out of range gives nullptr.
TBLImagingObject* TBLImagingAnnot::GetObject(int32_t Idx) const {
  if (Idx < 0 || Idx >= ObjectsCount()) return nullptr;
  return fObjects[static_cast<size_t>(Idx)].get();
}

// Takes ownership and returns the new object's index. Obj must not be null, because Assign and
// SaveToStandardBuffer dereference each entry unchecked.
int32_t TBLImagingAnnot::AddObject(std::unique_ptr<TBLImagingObject> Obj) {
  fObjects.push_back(std::move(Obj));
  return ObjectsCount() - 1;
}

void TBLImagingAnnot::Clear() { fObjects.clear(); }

void TBLImagingAnnot::Assign(const TBLImagingAnnot* Source) {
  if (Source == nullptr || Source == this) return;
  // The copies are built aside and moved in at the end, so an exception halfway leaves the present
  // list whole.
  std::vector<std::unique_ptr<TBLImagingObject>> copies;
  copies.reserve(Source->fObjects.size());
  for (const auto& obj : Source->fObjects) {
    auto copy = std::make_unique<TBLImagingObject>();
    copy->Assign(*obj);
    copies.push_back(std::move(copy));
  }
  fObjects = std::move(copies);
}

// ---- Standard block buffer ----------------------------------------------

namespace {

// Block types: 2 carries named data outside the marks, 5 starts a mark, and 6 carries named data
// for the mark before it.
constexpr int32_t kDefaultBlock = 2;
constexpr int32_t kMarkBlock = 5;
constexpr int32_t kMarkNamedBlock = 6;
// The record is copied to and from the buffer as raw bytes, so the struct's layout is the stored
// layout.
constexpr int32_t kMarkSize = sizeof(OIAN_MARK_ATTRIBUTES);  // 164
// Int32 0, Int32 1000, Int32 creation scale, Int32 text length.
constexpr int32_t kTextHead = 16;

// Named data blocks by name; a later block of a name replaces the earlier.
using TNamedSet = std::map<std::string, std::string_view>;

int32_t Get32(const uint8_t* P) { return static_cast<int32_t>(GetLE32(P)); }

// The points of an "OiAnoDat" block of a line mark: maximum count, count N,
// N points. A count the block does not hold gives none.
bool ParsePoints(std::string_view Block, std::vector<vcl::TPoint>& Points) {
  Points.clear();
  if (Block.size() < 8) return false;
  const auto* b = reinterpret_cast<const uint8_t*>(Block.data());
  // The maximum count at offset 0 is not read; only the actual count matters.
  const int32_t n = Get32(b + 4);
  // Dividing the room, rather than multiplying the count, cannot overflow. A 24-byte block has
  // room for (24 - 8) / 8 = 2 points, so a count of 3 is refused. The check also bounds the
  // allocation below.
  if (n < 0 || static_cast<uint64_t>(n) > (Block.size() - 8) / 8) return false;
  Points.resize(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i)
    Points[static_cast<size_t>(i)] = vcl::TPoint{Get32(b + 8 + 8 * i), Get32(b + 12 + 8 * i)};
  return true;
}

// The mark record with its named data as an object; nullptr where the
// mark gives none.
std::unique_ptr<TBLImagingObject> MakeObject(const OIAN_MARK_ATTRIBUTES& Mark, const TNamedSet& Set) {
  // Only a positive type makes an object; the loader's flush relies on nullptr here to add
  // nothing.
  if (Mark.uType < 1) return nullptr;
  auto obj = std::make_unique<TBLImagingObject>();
  obj->attrib = Mark;
  // Returns nullptr for a missing name, which keeps it apart from a block that is present but
  // empty.
  auto named = [&Set](const char* Name) -> const std::string_view* {
    auto it = Set.find(Name);
    return it == Set.end() ? nullptr : &it->second;
  };
  if (IsLineMark(Mark.uType)) {
    // A line needs two points to be drawn at all.
    const std::string_view* data = named("OiAnoDat");
    if (data == nullptr || !ParsePoints(*data, obj->points) || obj->points.size() < 2) return nullptr;
  } else if (IsTextMark(Mark.uType)) {
    const std::string_view* data = named("OiAnText");
    // Without a complete head the text mark is still kept, with empty text and its height as
    // stored.
    if (data != nullptr && data->size() >= static_cast<size_t>(kTextHead)) {
      const auto* b = reinterpret_cast<const uint8_t*>(data->data());
      // A zero scale is replaced because the height is divided by it below.
      int32_t scale = Get32(b + 8);
      if (scale == 0) scale = kTextScale;
      // The stated length, cut to what the block holds and to the zero.
      const size_t room = data->size() - kTextHead;
      // A negative length counts as 0, and one beyond the block is cut: 50 stated with 10 bytes
      // left gives 10.
      const int32_t stated = Get32(b + 12);
      std::string_view text = data->substr(kTextHead, std::min<size_t>(room, static_cast<size_t>(std::max(stated, 0))));
      text = text.substr(0, text.find('\0'));
      obj->text.assign(text);
      // Heights were stored for the creation scale; bring them to ours
      // through whole points. The points are rounded, not cut: cut, a
      // height written at our own scale came back a point smaller.
      const int32_t a = ClampToInt32(std::nearbyint(1000.0 / scale * obj->attrib.lfFont.lfHeight));
      // For example, height -180 at scale 15000 gives a = -12 points, then 7.5 * 12 = 90, stored
      // as -90. The object is then at kTextScale, which is the scale the writer states.
      obj->attrib.lfFont.lfHeight = ClampToInt32(-std::trunc(kTextScale / 1000.0 * -static_cast<double>(a)));
    }
  } else if (Mark.uType == kImageMark) {
    const std::string_view* data = named("OiDIB");
    if (data != nullptr && !data->empty()) {
      auto image = TBLBitmapPtr(new TBLBitmap());
      // A result of 0 drops only the bitmap; the mark itself is kept without an image.
      if (CopyDIBToBitmap(data->data(), static_cast<int64_t>(data->size()), image.get(), nullptr, 0) != 0)
        obj->image = std::move(image);
    }
  }
  // Types with no branch above keep just their attribute record.
  return obj;
}

// Appends little-endian words and raw bytes to one growing vector. Places to be filled in later
// are kept as offsets, since growth may move the storage and invalidate pointers.
class TBlockWriter {
public:
  void Put32(int32_t V) {
    const size_t at = fOut.size();
    fOut.resize(at + 4);
    PutLE32(fOut.data() + at, static_cast<uint32_t>(V));
  }
  void PutBytes(const void* P, size_t N) {
    const auto* b = static_cast<const uint8_t*>(P);
    fOut.insert(fOut.end(), b, b + N);
  }
  // A size word written before its data and set once the data is out.
  size_t Placeholder() {
    // The result is the offset just past the size word, where the data begins. If 20 bytes are
    // out, it returns 24; after 10 bytes of data SetSize(24) stores 34 - 24 = 10 at offset 20.
    Put32(0);
    return fOut.size();
  }
  void SetSize(size_t After) {
    PutLE32(fOut.data() + After - 4, static_cast<uint32_t>(fOut.size() - After));
  }

  // T, 12, the name in 8 zero-padded bytes, then the size of the data.
  size_t BeginNamed(int32_t Type, const char* Name) {
    Put32(Type);
    // The 12 covers the name's 8 bytes and the size word that follows it.
    Put32(12);
    char name[8] = {};
    // An 8-character name such as "OiAnoDat" fills the field and has no closing zero, so a reader
    // must bound its length.
    std::memcpy(name, Name, std::min<size_t>(std::strlen(Name), 8));
    PutBytes(name, 8);
    return Placeholder();
  }
  void NamedText(int32_t Type, const char* Name, const std::string& Text) {
    const size_t size = BeginNamed(Type, Name);
    // The closing zero is written and counted: "0" makes a block of 2 bytes.
    PutBytes(Text.c_str(), Text.size() + 1);
    SetSize(size);
  }

  std::vector<uint8_t>& Bytes() { return fOut; }

private:
  std::vector<uint8_t> fOut;
};

}  // namespace

// Walks the blocks once, gathering a mark and the named data that follows it, and makes the object
// when the next mark or the end of the list shows that it is complete. The named data are views
// into Buffer, which must stay unchanged during the call; the objects keep their own copies.
void TBLImagingAnnot::LoadFromStandardBuffer(const void* Buffer, int32_t BufLen) {
  if (Buffer == nullptr || BufLen <= 0) return;
  const auto* b = static_cast<const uint8_t*>(Buffer);
  const size_t n = static_cast<size_t>(BufLen);
  if (n < 8) return;
  // This word decides the layout of named blocks: with 0, four more bytes stand between the size
  // and the data.
  const int32_t format = Get32(b + 4);
  TNamedSet defaults, current;
  OIAN_MARK_ATTRIBUTES mark;
  auto flush = [&] {
    if (auto obj = MakeObject(mark, current)) fObjects.push_back(std::move(obj));
  };
  // Nothing past the buffer is read: a block that does not fit ends the
  // list, keeping what came before it.
  size_t p = 8;
  // Each advance of p is checked against the room left, so p never passes n and the unsigned n - p
  // cannot wrap.
  while (n - p >= 8) {
    const int32_t type = Get32(b + p);
    // Skips the type and the word after it. That word is not consulted: a mark has a fixed size,
    // and a named block states its own.
    p += 8;
    if (type == kDefaultBlock || type == kMarkNamedBlock) {
      if (n - p < 12) break;
      const char* nameBytes = reinterpret_cast<const char*>(b + p);
      const std::string name(nameBytes, strnlen(nameBytes, 8));
      const int32_t size = Get32(b + p + 8);
      p += 12;
      if (format == 0) {
        if (n - p < 4) break;
        p += 4;
      }
      // The sign is tested before the cast, which would turn a negative size into a huge one.
      if (size < 0 || static_cast<size_t>(size) > n - p) break;
      TNamedSet& set = type == kDefaultBlock ? defaults : current;
      set[name] = std::string_view(reinterpret_cast<const char*>(b + p), static_cast<size_t>(size));
      p += static_cast<size_t>(size);
    } else if (type == kMarkBlock) {
      // The previous mark must be made before its named data are cleared; without the clearing,
      // its points or text could pass to the next mark.
      flush();
      current.clear();
      // Resetting before the length check keeps the final flush from adding the previous mark a
      // second time when this one is cut short.
      mark = OIAN_MARK_ATTRIBUTES{};
      if (n - p < static_cast<size_t>(kMarkSize)) break;
      std::memcpy(&mark, b + p, kMarkSize);
      p += kMarkSize;
    }
  }
  // The last mark has no mark block after it to trigger its flush.
  flush();
  // Loading does not count as a user's change. The early returns above leave the flag as it was.
  fUserChanged = false;
}

// Writes the layout LoadFromStandardBuffer reads: two header words, the default blocks, then for
// each object its mark block followed by its named blocks. An empty list gives an empty vector,
// without even a header.
std::vector<uint8_t> TBLImagingAnnot::SaveToStandardBuffer() const {
  if (fObjects.empty()) return {};
  TBlockWriter w;
  w.Put32(0);
  // Being nonzero, this tells the loader that named blocks have no extra four bytes before their
  // data.
  w.Put32(1);
  w.NamedText(kDefaultBlock, "OiGroup", "0");
  w.NamedText(kDefaultBlock, "OiIndex", "1");
  for (size_t i = 0; i < fObjects.size(); ++i) {
    const TBLImagingObject& obj = *fObjects[i];
    const int32_t type = obj.attrib.uType;
    w.Put32(kMarkBlock);
    const size_t markSize = w.Placeholder();
    w.PutBytes(&obj.attrib, kMarkSize);
    w.SetSize(markSize);
    if (type == kImageMark) {
      const vcl::TScreenInfo screen = vcl::ScreenInfo();
      // Eight words and 24 zero bytes, 56 bytes in all. MakeObject does not look at this block for
      // an image mark; it takes only "OiDIB".
      size_t size = w.BeginNamed(kMarkNamedBlock, "OiAnoDat");
      for (int32_t v : {1, 1000, screen.PixelsPerInchX, screen.PixelsPerInchY, screen.PixelsPerInchX,
                        screen.PixelsPerInchY, 0, 0})
        w.Put32(v);
      const uint8_t spare[24] = {};
      w.PutBytes(spare, sizeof spare);
      w.SetSize(size);
      if (obj.image != nullptr) {
        // The memory block belongs to this function and is freed once its bytes are copied. If
        // none is returned, the mark is written without "OiDIB".
        gdi::HGLOBAL dib = _CopyBitmaptoDIBEx(obj.image.get(), 0, 0, 0, 0, 200, 200);
        if (dib != nullptr) {
          size = w.BeginNamed(kMarkNamedBlock, "OiDIB");
          w.PutBytes(gdi::GlobalLock(dib), static_cast<size_t>(gdi::GlobalSize(dib)));
          gdi::GlobalUnlock(dib);
          gdi::GlobalFree(dib);
          w.SetSize(size);
        }
      }
    } else if (IsLineMark(type)) {
      const size_t size = w.BeginNamed(kMarkNamedBlock, "OiAnoDat");
      // Maximum and actual count are the same here. Two points make 8 + 16 = 24 bytes, exactly
      // what ParsePoints demands.
      w.Put32(obj.pointsLen());
      w.Put32(obj.pointsLen());
      for (const vcl::TPoint& pt : obj.points) {
        w.Put32(pt.X);
        w.Put32(pt.Y);
      }
      w.SetSize(size);
    } else if (IsTextMark(type)) {
      const size_t size = w.BeginNamed(kMarkNamedBlock, "OiAnText");
      const std::string text(obj.text.c_str());  // up to its zero
      // The stated length leaves out the closing zero while the block size includes it: "abc"
      // states 3 in a block of 16 + 4 = 20 bytes.
      for (int32_t v : {0, 1000, kTextScale, static_cast<int32_t>(text.size())}) w.Put32(v);
      w.PutBytes(text.c_str(), text.size() + 1);
      w.SetSize(size);
    }
    w.NamedText(kMarkNamedBlock, "OiGroup", "0");
    // The index is the object's position in the list, counted from 0.
    w.NamedText(kMarkNamedBlock, "OiIndex", std::to_string(i));
  }
  // Bytes returns a reference, so without the move the whole buffer would be copied.
  return std::move(w.Bytes());
}

void TBLImagingAnnot::CopyToTPelmoraVect(vcl::TObject*) { RaiseNoVectorHook(); }
void TBLImagingAnnot::CopyFromTPelmoraVect(vcl::TObject*) { RaiseNoVectorHook(); }

// The view's layers are reached through the upward routes
// (io/annotation_layers.cpp).
void TBLImagingAnnot::CopyToTPelmoraView(vcl::TObject* Target) {
  RouteOrRaise(UpwardRoutes().ImagingAnnotToView, "The view's layers")(*this, Target);
}

void TBLImagingAnnot::CopyFromTPelmoraView(vcl::TObject* Target) {
  RouteOrRaise(UpwardRoutes().ImagingAnnotFromView, "The view's layers")(*this, Target);
}

// The second argument is ignored; the route gets only this object and the bitmap.
void TBLImagingAnnot::DrawToBitmap(TBLBitmap& Target, bool) {
  RouteOrRaise(UpwardRoutes().ImagingAnnotDraw, "The view's layers")(*this, Target);
}

// ---- TBLPelmoraAnnot ----------------------------------------------------

TBLPelmoraAnnot::TBLPelmoraAnnot(TIOParams* Parent)
    : fParent(Parent), fData(std::make_unique<vcl::TMemoryStream>()) {}
TBLPelmoraAnnot::~TBLPelmoraAnnot() = default;

// Empties the stream but leaves fHasVectorialObjects at its last value.
void TBLPelmoraAnnot::Clear() { fData->Clear(); }

void TBLPelmoraAnnot::Assign(const TBLPelmoraAnnot* Source) {
  if (Source == nullptr || Source == this) return;
  fData->Clear();
  if (Source->fData->Size() > 0) {
    fData->WriteBuffer(Source->fData->Memory(), Source->fData->Size());
    // Writing leaves the position at the end; rewinding lets the next reader start at the first
    // byte.
    fData->SetPosition(0);
  }
  fHasVectorialObjects = Source->fHasVectorialObjects;
}

}  // namespace bl

namespace bl {

namespace {

// Twelve characters without the closing zero; sizeof of either array would give 13.
constexpr size_t kSignatureSize = 12;
constexpr char kVectorSignature[] = "PELMORAANNOT";
constexpr char kLayerSignature[] = "BLNVIEWANNOT";

}  // namespace

// IsVUDariObjects is set only when a signature matches, so callers give it a value beforehand.
bool TBLPelmoraAnnot::BufferContainsPelmoraAnnot(const void* Buffer, int32_t BufLen, bool& IsVUDariObjects) {
  if (Buffer == nullptr || BufLen < static_cast<int32_t>(kSignatureSize)) return false;
  if (std::memcmp(Buffer, kVectorSignature, kSignatureSize) == 0) {
    IsVUDariObjects = true;
    return true;
  }
  if (std::memcmp(Buffer, kLayerSignature, kSignatureSize) == 0) {
    IsVUDariObjects = false;
    return true;
  }
  return false;
}

// Looks for a signature at the start of the objects tag of the chosen image. The stream's position
// is put back both on return and when an exception passes through.
bool TBLPelmoraAnnot::TIFFContainsPelmoraAnnot(vcl::TStream& Stream, int32_t ImageIndex) {
  const int64_t start = Stream.Position();
  bool result = false;
  try {
    const TBLGlobalSettings* settings = BLGlobalSettings();
    const int32_t tag = settings != nullptr ? settings->ObjectsTIFFTag() : 40101;
    std::unique_ptr<TBLTIFTagsReader> tags = TBLTIFTagsReader::CreateFromStream(Stream, ImageIndex);
    // The range is tested before narrowing to 16 bits, where 65537 would otherwise become tag 1.
    if (tag >= 0 && tag <= 0xFFFF && tags != nullptr && tags->TagExists(static_cast<uint16_t>(tag))) {
      const std::vector<uint8_t> raw = tags->GetRawData(static_cast<uint16_t>(tag));
      bool vector = false;
      result = BufferContainsPelmoraAnnot(raw.data(), static_cast<int32_t>(raw.size()), vector);
    }
  } catch (...) {
    Stream.SetPosition(start);
    throw;
  }
  Stream.SetPosition(start);
  return result;
}

bool TBLPelmoraAnnot::TIFFContainsPelmoraAnnot(const std::string& FileName, int32_t ImageIndex) {
  // Other programs may keep the file open or open it meanwhile; it is closed when the function
  // returns.
  vcl::TFileStream file(FileName, vcl::fmOpenRead | vcl::fmShareDenyNone);
  return TIFFContainsPelmoraAnnot(file, ImageIndex);
}

// Clears first, so a buffer without a known signature leaves the object empty. For the same reason
// Buffer must not point into this object's own stream.
void TBLPelmoraAnnot::LoadFromBuffer(const void* Buffer, int32_t BufLen) {
  Clear();
  bool vector = false;
  if (!BufferContainsPelmoraAnnot(Buffer, BufLen, vector)) return;
  fHasVectorialObjects = vector;
  // Only the bytes after the signature are kept. The check above guarantees BufLen is at least 12,
  // so the length cannot be negative.
  fData->WriteBuffer(static_cast<const uint8_t*>(Buffer) + kSignatureSize, BufLen - static_cast<int64_t>(kSignatureSize));
  fData->SetPosition(0);
}

// The reverse of LoadFromBuffer: the flag chooses the signature, from which loading restores the
// flag.
std::vector<uint8_t> TBLPelmoraAnnot::SaveToBuffer() const {
  if (IsEmpty()) return {};
  std::vector<uint8_t> out(kSignatureSize + static_cast<size_t>(fData->Size()));
  std::memcpy(out.data(), fHasVectorialObjects ? kVectorSignature : kLayerSignature, kSignatureSize);
  std::memcpy(out.data() + kSignatureSize, fData->Memory(), static_cast<size_t>(fData->Size()));
  return out;
}

// The layer form's conversions, drawing and count go through the layer
// file, a floor up: io/annotation_layers.cpp. The vector-objects form
// needs the hook, which this build does not have.
void TBLPelmoraAnnot::CopyToTPelmoraVect(vcl::TObject*) { RaiseNoVectorHook(); }
void TBLPelmoraAnnot::CopyFromTPelmoraVect(vcl::TObject*) { RaiseNoVectorHook(); }

void TBLPelmoraAnnot::CopyToTPelmoraView(vcl::TObject* Target) {
  RouteOrRaise(UpwardRoutes().PelmoraAnnotToView, "The view's layers")(*this, Target);
}

void TBLPelmoraAnnot::CopyFromTPelmoraView(vcl::TObject* Target) {
  RouteOrRaise(UpwardRoutes().PelmoraAnnotFromView, "The view's layers")(*this, Target);
}

void TBLPelmoraAnnot::DrawToBitmap(TBLBitmap& Target, bool) {
  RouteOrRaise(UpwardRoutes().PelmoraAnnotDraw, "The view's layers")(*this, Target);
}

// The count is not stored here; each call asks the layer route for it.
int32_t TBLPelmoraAnnot::ObjectsCount() const {
  return RouteOrRaise(UpwardRoutes().PelmoraAnnotObjectsCount, "The layer file")(*this);
}

}  // namespace bl
