#include "params/annotations.h"

namespace bl {

// ---- TBLImagingObject ---------------------------------------------------

TBLImagingObject::TBLImagingObject() = default;
TBLImagingObject::~TBLImagingObject() = default;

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

TBLImagingObject* TBLImagingAnnot::GetObject(int32_t Idx) const {
  if (Idx < 0 || Idx >= ObjectsCount()) return nullptr;
  return fObjects[static_cast<size_t>(Idx)].get();
}

int32_t TBLImagingAnnot::AddObject(std::unique_ptr<TBLImagingObject> Obj) {
  fObjects.push_back(std::move(Obj));
  return ObjectsCount() - 1;
}

void TBLImagingAnnot::Clear() { fObjects.clear(); }

void TBLImagingAnnot::Assign(const TBLImagingAnnot* Source) {
  if (Source == nullptr || Source == this) return;
  std::vector<std::unique_ptr<TBLImagingObject>> copies;
  copies.reserve(Source->fObjects.size());
  for (const auto& obj : Source->fObjects) {
    auto copy = std::make_unique<TBLImagingObject>();
    copy->Assign(*obj);
    copies.push_back(std::move(copy));
  }
  fObjects = std::move(copies);
}

// ---- TBLPelmoraAnnot ----------------------------------------------------

TBLPelmoraAnnot::TBLPelmoraAnnot(TIOParams* Parent)
    : fParent(Parent), fData(std::make_unique<vcl::TMemoryStream>()) {}
TBLPelmoraAnnot::~TBLPelmoraAnnot() = default;

void TBLPelmoraAnnot::Clear() { fData->Clear(); }

void TBLPelmoraAnnot::Assign(const TBLPelmoraAnnot* Source) {
  if (Source == nullptr || Source == this) return;
  fData->Clear();
  if (Source->fData->Size() > 0) {
    fData->WriteBuffer(Source->fData->Memory(), Source->fData->Size());
    fData->SetPosition(0);
  }
  fHasVectorialObjects = Source->fHasVectorialObjects;
}

}  // namespace bl
