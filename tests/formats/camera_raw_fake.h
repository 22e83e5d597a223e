// A recording raw processor and converter for the camera-raw reader's
// tests: they answer what a test sets and write down every call, so a test
// can see the options' order and that nothing was developed.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/imaging_engines.h"
#include "formats/raster/camera_raw_internal.h"
#include "platform/codecplugin/bllib_raw.h"

namespace rawtest {

using namespace codecplugin;

// Lets tests replace or watch the raw processor that the reader gets from its factory. A test
// fills a TFakeRaw with answers, and TFakeProcessor gives them back while adding its setters,
// opening, unpacking, developing and image making to the call list. TRecordingProcessor instead
// forwards to a real processor and notes only opening, unpacking and developing. The two scope
// classes install one or the other in the same global factory slot and clear it when they go, so
// they must not be nested. The processors hold references to the test's objects, which therefore
// have to outlive them.
class TFakeImage : public TRawImage {
public:
  TFakeImage(TRawImageKind Kind, int32_t Width, int32_t Height, int32_t Colors, int32_t Bits,
             std::vector<uint8_t> Data)
      : fKind(Kind), fWidth(Width), fHeight(Height), fColors(Colors), fBits(Bits), fData(std::move(Data)) {}
  TRawImageKind Kind() const override { return fKind; }
  int32_t Width() const override { return fWidth; }
  int32_t Height() const override { return fHeight; }
  int32_t Colors() const override { return fColors; }
  int32_t Bits() const override { return fBits; }
  size_t DataSize() const override { return fData.size(); }
  const uint8_t* Data() const override { return fData.data(); }
  // Only bitmaps have rows, so a JPEG image refuses and its bytes are reached through Data. Rows
  // are packed without padding: 6 pixels of 3 colours at 16 bits make 36 bytes, and row 2 starts
  // at byte 72. Dest must have room for a whole row, and fData must hold fHeight of them.
  bool CopyRow(int32_t Row, uint8_t* Dest) const override {
    if (fKind != TRawImageKind::Bitmap || Row < 0 || Row >= fHeight) return false;
    const size_t n = size_t(fWidth) * fColors * (fBits / 8);
    std::memcpy(Dest, fData.data() + n * Row, n);
    return true;
  }

private:
  TRawImageKind fKind;
  int32_t fWidth, fHeight, fColors, fBits;
  std::vector<uint8_t> fData;
};

// RGB (or grey) samples with red = x, green = y, blue = 7 (16-bit: times
// 257), rows top first.
inline std::vector<uint8_t> PatternPixels(int32_t Width, int32_t Height, int32_t Colors, int32_t Bits) {
  std::vector<uint8_t> data;
  for (int32_t y = 0; y < Height; ++y)
    for (int32_t x = 0; x < Width; ++x)
      for (int32_t c = 0; c < Colors; ++c) {
        const int v = Colors == 1 ? x : c == 0 ? x : c == 1 ? y : 7;
        if (Bits == 8) {
          // The cast keeps the low byte, so in images wider or taller than 256 the pattern
          // repeats: column 256 gives 0 again.
          data.push_back(static_cast<uint8_t>(v));
        } else {
          // Multiplying by 257 puts the same byte in both halves, so 7 becomes 0x0707 (1799). Up
          // to 255 the two bytes are equal and the byte order makes no difference.
          const uint16_t w = static_cast<uint16_t>(v * 257);
          uint8_t b[2];
          std::memcpy(b, &w, 2);
          data.insert(data.end(), b, b + 2);
        }
      }
  return data;
}

// What the processor answers, and what it was asked.
struct TFakeRaw {
  // One entry per call in the order made: a name alone, such as "open", or a name with its values,
  // such as "bits 8". Processors made over the same TFakeRaw share this list.
  std::vector<std::string> calls;
  // Zero means success; with anything else the processor stays closed and reports an output size
  // of 0 x 0.
  int32_t openResult = 0;
  // The output and sensor sizes differ, so a test can tell which pair reached a given parameter.
  int32_t outWidth = 6, outHeight = 4, sensorWidth = 8, sensorHeight = 6, imageCount = 1;
  std::string names[3] = {"Maker", "Body", "Extra"};
  TRawCameraInfo camera{"FakeMake", "FakeModel", "FakeSoftware"};
  TRawLensInfo lens;
  TRawShootingInfo shooting{5, 1, -1};
  TRawOtherInfo other;
  int32_t previewWidth = 0, previewHeight = 0, orientation = 0;
  // The preview result answers Unpack for negative indexes, the raw result for zero and above.
  int32_t unpackPreviewResult = 0, unpackRawResult = 0, processResult = 0, errorState = 0;
  // A JPEG preview when set, else a bitmap preview of previewBits.
  std::vector<uint8_t> previewJpeg;
  int32_t previewBits = 8;
  int32_t outputBits = 8, outputColors = 3;
  // Kept here rather than in the processor, so it remains after the processor is gone.
  TRawProgress progress;
  // Progress calls the processor makes while it opens, and their answers.
  int32_t progressCallsInOpen = 0;
  // One answer per progress call, in order. The fake goes on opening whatever the callback
  // answers, so a request to stop is recorded but not obeyed.
  std::vector<bool> progressAnswers;
  // Counted by the factory in TFakeRawScope; a TFakeProcessor built directly does not raise it.
  int32_t processors = 0;

  // Compares whole entries, so a setter must be asked for with its value: "half 1" can match,
  // "half" cannot.
  bool Called(const std::string& Call) const {
    for (const std::string& c : calls)
      if (c == Call) return true;
    return false;
  }
  // Unpacking a preview is logged with a negative index, such as "unpack -1", and so does not
  // count as developing.
  bool Developed() const { return Called("unpack 0") || Called("process"); }
};

// The getters look into the TFakeRaw when they are called, so a test may change an answer after
// the processor was made. They leave no entry in the call list.
class TFakeProcessor : public TRawProcessor {
public:
  explicit TFakeProcessor(TFakeRaw& Raw) : r(Raw) {}
  // Log takes a double, so whole numbers and flags share one format: 16 is written as "bits 16",
  // and true in the next setter as "half 1".
  void SetOutputBits(int32_t v) override { Log("bits", v); }
  void SetHalfSize(bool v) override { Log("half", v); }
  void SetInterpolationQuality(int32_t v) override { Log("quality", v); }
  void SetAutoWhiteBalance(bool v) override { Log("autowb", v); }
  void SetCameraWhiteBalance(bool v) override { Log("camerawb", v); }
  void SetBrightness(double v) override { Log("bright", v); }
  void SetNoAutoBrightness(bool v) override { Log("noautobright", v); }
  void SetGamma(double p, double t) override { r.calls.push_back("gamma " + Num(p) + " " + Num(t)); }
  void SetRedScale(double v) override { Log("red", v); }
  void SetBlueScale(double v) override { Log("blue", v); }
  void SetFourColorRGB(bool v) override { Log("fourcolor", v); }
  void SetOutputColorSpace(int32_t v) override { Log("colorspace", v); }
  void SetFlip(int32_t v) override { Log("flip", v); }
  void SetHighlightMode(int32_t v) override { Log("highlight", v); }
  // The four values go into a single entry, so one comparison checks both their order and their
  // number.
  void SetUserMultipliers(const double (&m)[4]) override {
    r.calls.push_back("multipliers " + Num(m[0]) + " " + Num(m[1]) + " " + Num(m[2]) + " " + Num(m[3]));
  }
  void SetShotSelect(int32_t v) override { Log("shot", v); }
  // The entry is written even for an empty callback. It carries no value because a function has no
  // text to compare.
  void SetProgress(TRawProgress p) override {
    r.calls.push_back("progress");
    r.progress = std::move(p);
  }
  // The bytes are ignored; openResult alone decides. The callbacks run before fOpen is set, so on
  // a first opening a callback that asked for the output size would get 0. An unset callback ends
  // the loop at once, since calling an empty function would throw.
  int32_t Open(const uint8_t*, size_t) override {
    r.calls.push_back("open");
    for (int32_t i = 0; i < r.progressCallsInOpen && r.progress; ++i) r.progressAnswers.push_back(r.progress());
    fOpen = r.openResult == 0;
    return r.openResult;
  }
  // Tied to a successful Open, unlike the sensor size below, which is answered at any time.
  int32_t OutputWidth() const override { return fOpen ? r.outWidth : 0; }
  int32_t OutputHeight() const override { return fOpen ? r.outHeight : 0; }
  int32_t SensorWidth() const override { return r.sensorWidth; }
  int32_t SensorHeight() const override { return r.sensorHeight; }
  int32_t ImageCount() const override { return r.imageCount; }
  // Which indexes the three names directly and must be 0, 1 or 2.
  std::string CameraName(int32_t Which) const override { return r.names[Which]; }
  TRawCameraInfo CameraInfo() const override { return r.camera; }
  TRawLensInfo LensInfo() const override { return r.lens; }
  TRawShootingInfo ShootingInfo() const override { return r.shooting; }
  TRawOtherInfo OtherInfo() const override { return r.other; }
  int32_t PreviewWidth() const override { return r.previewWidth; }
  int32_t PreviewHeight() const override { return r.previewHeight; }
  int32_t Orientation() const override { return r.orientation; }
  int32_t Unpack(int32_t What) override {
    r.calls.push_back("unpack " + std::to_string(What));
    return What < 0 ? r.unpackPreviewResult : r.unpackRawResult;
  }
  std::unique_ptr<TRawImage> MakePreviewImage() override {
    r.calls.push_back("preview image");
    // JPEG bytes win over the bitmap and are passed on unchanged. The size comes from previewWidth
    // and previewHeight, not from the JPEG, so a test that needs them to agree sets all three.
    if (!r.previewJpeg.empty())
      return std::make_unique<TFakeImage>(TRawImageKind::JPEG, r.previewWidth, r.previewHeight, 3, 8, r.previewJpeg);
    // With the default preview size of 0 x 0 this is a bitmap without pixels, not a null pointer.
    return std::make_unique<TFakeImage>(TRawImageKind::Bitmap, r.previewWidth, r.previewHeight, 3, r.previewBits,
                                        PatternPixels(r.previewWidth, r.previewHeight, 3, r.previewBits));
  }
  int32_t Process() override {
    r.calls.push_back("process");
    return r.processResult;
  }
  // Gives an image whether or not Process ran or succeeded, so a test that cares about the order
  // has to look at the call list.
  std::unique_ptr<TRawImage> MakeOutputImage() override {
    r.calls.push_back("output image");
    return std::make_unique<TFakeImage>(TRawImageKind::Bitmap, r.outWidth, r.outHeight, r.outputColors, r.outputBits,
                                        PatternPixels(r.outWidth, r.outHeight, r.outputColors, r.outputBits));
  }
  int32_t ErrorState() const override { return r.errorState; }

private:
  // to_string writes six decimals, and the trailing zeros and then a bare point are cut: 2.4 goes
  // from "2.400000" to "2.4", 8 from "8.000000" to "8". The point stops the cutting, so 100 stays
  // "100". Values that round to zero at six decimals are logged as "0".
  static std::string Num(double v) {
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  }
  void Log(const char* Name, double v) { r.calls.push_back(std::string(Name) + " " + Num(v)); }
  TFakeRaw& r;
  // Follows the latest Open: a failed one closes the processor again.
  bool fOpen = false;
};

// The plug-in's real processor with its unpacking and developing written
// down, to show what a read did not do.
class TRecordingProcessor : public TRawProcessor {
public:
  // Takes over the real processor but only refers to the list, which must outlive the recorder.
  TRecordingProcessor(std::unique_ptr<TRawProcessor> Real, std::vector<std::string>& Calls)
      : p(std::move(Real)), calls(Calls) {}
  void SetOutputBits(int32_t v) override { p->SetOutputBits(v); }
  void SetHalfSize(bool v) override { p->SetHalfSize(v); }
  void SetInterpolationQuality(int32_t v) override { p->SetInterpolationQuality(v); }
  void SetAutoWhiteBalance(bool v) override { p->SetAutoWhiteBalance(v); }
  void SetCameraWhiteBalance(bool v) override { p->SetCameraWhiteBalance(v); }
  void SetBrightness(double v) override { p->SetBrightness(v); }
  void SetNoAutoBrightness(bool v) override { p->SetNoAutoBrightness(v); }
  void SetGamma(double a, double b) override { p->SetGamma(a, b); }
  void SetRedScale(double v) override { p->SetRedScale(v); }
  void SetBlueScale(double v) override { p->SetBlueScale(v); }
  void SetFourColorRGB(bool v) override { p->SetFourColorRGB(v); }
  void SetOutputColorSpace(int32_t v) override { p->SetOutputColorSpace(v); }
  void SetFlip(int32_t v) override { p->SetFlip(v); }
  void SetHighlightMode(int32_t v) override { p->SetHighlightMode(v); }
  void SetUserMultipliers(const double (&m)[4]) override { p->SetUserMultipliers(m); }
  void SetShotSelect(int32_t v) override { p->SetShotSelect(v); }
  void SetProgress(TRawProgress v) override { p->SetProgress(std::move(v)); }
  // Noted before forwarding, so a failed opening is in the list too.
  int32_t Open(const uint8_t* Data, size_t Size) override {
    calls.push_back("open");
    return p->Open(Data, Size);
  }
  // Forwarded unchanged, so the reader picks the same way of opening as it would without the
  // recorder.
  bool OpensForQuestions() const override { return p->OpensForQuestions(); }
  // Logs the same word as Open; the list shows that a file was opened, not by which of the two
  // ways.
  int32_t OpenForQuestions(uint64_t Size, const TRawPieceReader& Read) override {
    calls.push_back("open");
    return p->OpenForQuestions(Size, Read);
  }
  int32_t OutputWidth() const override { return p->OutputWidth(); }
  int32_t OutputHeight() const override { return p->OutputHeight(); }
  int32_t SensorWidth() const override { return p->SensorWidth(); }
  int32_t SensorHeight() const override { return p->SensorHeight(); }
  int32_t ImageCount() const override { return p->ImageCount(); }
  std::string CameraName(int32_t Which) const override { return p->CameraName(Which); }
  TRawCameraInfo CameraInfo() const override { return p->CameraInfo(); }
  TRawLensInfo LensInfo() const override { return p->LensInfo(); }
  TRawShootingInfo ShootingInfo() const override { return p->ShootingInfo(); }
  TRawOtherInfo OtherInfo() const override { return p->OtherInfo(); }
  int32_t PreviewWidth() const override { return p->PreviewWidth(); }
  int32_t PreviewHeight() const override { return p->PreviewHeight(); }
  int32_t Orientation() const override { return p->Orientation(); }
  // Uses the same text as the fake, so "unpack 0" means the same in both lists.
  int32_t Unpack(int32_t What) override {
    calls.push_back("unpack " + std::to_string(What));
    return p->Unpack(What);
  }
  std::unique_ptr<TRawImage> MakePreviewImage() override { return p->MakePreviewImage(); }
  int32_t Process() override {
    calls.push_back("process");
    return p->Process();
  }
  std::unique_ptr<TRawImage> MakeOutputImage() override { return p->MakeOutputImage(); }
  int32_t ErrorState() const override { return p->ErrorState(); }

private:
  std::unique_ptr<TRawProcessor> p;
  std::vector<std::string>& calls;
};

// The real processor behind a recorder while it lives.
class TRecordingScope {
public:
  explicit TRecordingScope(std::vector<std::string>& Calls) {
    bl::camera_raw::SetProcessorFactory([&Calls]() -> std::unique_ptr<TRawProcessor> {
      auto real = CreateRawProcessor();
      // A missing processor is passed on as null. Wrapped, it would look present, and the first
      // forwarded call would go through a null pointer.
      if (!real) return nullptr;
      return std::make_unique<TRecordingProcessor>(std::move(real), Calls);
    });
  }
  ~TRecordingScope() { bl::camera_raw::SetProcessorFactory(nullptr); }
  // A copy would clear the factory on its way out while the first scope still relied on it.
  TRecordingScope(const TRecordingScope&) = delete;
  TRecordingScope& operator=(const TRecordingScope&) = delete;
};

// Puts the fake in as the reader's processor and answers "available" (or
// not) through the services table; undone when it goes.
class TFakeRawScope {
public:
  // Raw is held by reference and read again for each processor the reader asks for; Available is
  // copied.
  explicit TFakeRawScope(TFakeRaw& Raw, bool Available = true) {
    bl::camera_raw::SetProcessorFactory([&Raw]() -> std::unique_ptr<TRawProcessor> {
      ++Raw.processors;
      return std::make_unique<TFakeProcessor>(Raw);
    });
    // Starts from the default services, so only the availability answer differs. Services a test
    // had set before are replaced.
    bl::TBLImagingServices s = bl::DefaultImagingServices();
    s.RawProcessorAvailable = [Available] { return Available; };
    bl::SetImagingServices(std::move(s));
  }
  // Also removes the older converter, which the constructor does not set, so a test may install
  // one inside the scope and leave the clearing to it.
  ~TFakeRawScope() {
    bl::camera_raw::SetProcessorFactory(nullptr);
    bl::camera_raw::SetLegacyConverter(nullptr);
    bl::ResetImagingServices();
  }
  TFakeRawScope(const TFakeRawScope&) = delete;
  TFakeRawScope& operator=(const TFakeRawScope&) = delete;
};

}  // namespace rawtest
