#include "params/maker_notes.h"

#include "foundation/defs.h"

namespace bl {

TBLTagsHandler::TBLTagsHandler()
    : fData(std::make_unique<vcl::TMemoryStream>()), fIFD(std::make_unique<TBLTIFFIFDReader>()) {}

TBLTagsHandler::~TBLTagsHandler() = default;

void TBLTagsHandler::Clear() {
  fUnparsedData.clear();
  fEXIFMakerInfo = TBLEXIFMakerNoteDeviceInfo{};
  fData->Clear();
  fLittleEndian = true;
}

void TBLTagsHandler::Assign(const TBLTagsHandler* Source) {
  if (Source == nullptr || Source == this) return;
  fData->Clear();
  if (Source->fData->Size() > 0) {
    fData->WriteBuffer(Source->fData->Memory(), Source->fData->Size());
    fData->SetPosition(0);
  }
  fLittleEndian = Source->fLittleEndian;
  fUnparsedData = Source->fUnparsedData;
  fEXIFMakerInfo = Source->fEXIFMakerInfo;
}

void TBLTagsHandler::SetUnparsedData(const void* Data, int32_t Length) {
  fUnparsedData.clear();
  if (Data != nullptr && Length > 0) {
    const auto* p = static_cast<const uint8_t*>(Data);
    fUnparsedData.assign(p, p + Length);
  }
}

}  // namespace bl
