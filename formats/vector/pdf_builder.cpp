/*
 * Collects the parts of a PDF document as objects in memory and writes them out in a single pass.
 * Register gives every indirect object its number and keeps a raw pointer to it, while the
 * builder's own members hold the objects themselves. Adding a page makes it the current one, and
 * the image and layer methods build on that: they work out a page size, call AddPage, then put
 * content on the new page. SaveToStream completes the info dictionary and the page tree, writes
 * the objects while noting their positions, and ends with the cross-reference table and trailer
 * that depend on those positions. A builder can be saved once.
 */
#include "formats/vector/pdf_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>

#include "bitmap/bitmap.h"
#include "formats/vector/pdf_layers.h"
#include "foundation/geometry.h"
#include "foundation/save_target.h"
#include "foundation/text_helpers.h"
#include "layers/layers.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/numerics.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

// Fixed by tests that compare whole files; empty means a fresh one per save.
std::optional<TGUID> gIdentifierForTest;

void Put(vcl::TStream& Stream, std::string_view Text) {
  if (!Text.empty()) Stream.WriteBuffer(Text.data(), static_cast<int64_t>(Text.size()));
}

// A random (version 4) GUID, as the system makes one for every new document.
TGUID NewRandomGUID() {
  std::random_device rd;
  uint8_t b[16];
  // Each draw gives 32 bits, so four draws fill the 16 bytes, low byte first.
  for (size_t i = 0; i < sizeof b; i += 4) {
    const uint32_t r = rd();
    for (size_t k = 0; k < 4; ++k) b[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  TGUID g;
  g.D1 = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
  g.D2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  // The top four bits give way to the version number 4: bytes AB CD become 0BCD, then 4BCD.
  g.D3 = static_cast<uint16_t>((b[6] << 8 | b[7]) & 0x0FFF) | 0x4000;
  for (size_t i = 0; i < 8; ++i) g.D4[i] = b[8 + i];
  // The top two bits become 10, which marks the standard GUID variant: FF turns into BF, 00 into
  // 80.
  g.D4[0] = static_cast<uint8_t>((g.D4[0] & 0x3F) | 0x80);
  return g;
}

// The PDFDocEncoding byte of a character, or -1 when the encoding has none.
// Tab, line feed and carriage return are the only control characters it
// defines.
int PDFDocByte(char32_t C) {
  if (C == 9 || C == 10 || C == 13) return static_cast<int>(C);
  if (C >= 0x20 && C <= 0x7E) return static_cast<int>(C);
  // U+00A0 is left out because its byte value belongs to U+20AC in the table below. It falls
  // through to -1, as does U+00AD, and so sends the whole text to UTF-16.
  if (C >= 0xA1 && C <= 0xFF && C != 0xAD) return static_cast<int>(C);
  struct Pair {
    char32_t Code;
    uint8_t Byte;
  };
  static constexpr Pair kSpecial[] = {
      {0x02D8, 0x18}, {0x02C7, 0x19}, {0x02C6, 0x1A}, {0x02D9, 0x1B}, {0x02DD, 0x1C}, {0x02DB, 0x1D},
      {0x02DA, 0x1E}, {0x02DC, 0x1F}, {0x2022, 0x80}, {0x2020, 0x81}, {0x2021, 0x82}, {0x2026, 0x83},
      {0x2014, 0x84}, {0x2013, 0x85}, {0x0192, 0x86}, {0x2044, 0x87}, {0x2039, 0x88}, {0x203A, 0x89},
      {0x2212, 0x8A}, {0x2030, 0x8B}, {0x201E, 0x8C}, {0x201C, 0x8D}, {0x201D, 0x8E}, {0x2018, 0x8F},
      {0x2019, 0x90}, {0x201A, 0x91}, {0x2122, 0x92}, {0xFB01, 0x93}, {0xFB02, 0x94}, {0x0141, 0x95},
      {0x0152, 0x96}, {0x0160, 0x97}, {0x0178, 0x98}, {0x017D, 0x99}, {0x0131, 0x9A}, {0x0142, 0x9B},
      {0x0153, 0x9C}, {0x0161, 0x9D}, {0x017E, 0x9E}, {0x20AC, 0xA0},
  };
  for (const Pair& p : kSpecial)
    if (p.Code == C) return p.Byte;
  return -1;
}

// The bytes of an information text: PDFDocEncoding when every character
// has a byte there, else UTF-16BE behind its byte-order mark, so that
// readers show other scripts (and the euro sign) as written.
std::string InfoStringBytes(std::string_view Utf8) {
  std::string doc;
  doc.reserve(Utf8.size());
  // One character without a byte, or a failed decode, is enough to drop what was gathered in doc.
  // The text is then encoded again from its start, so the two encodings never mix in one string.
  bool fits = true;
  size_t pos = 0;
  while (pos < Utf8.size()) {
    char32_t c = 0;
    if (!vcl::NextUtf8(Utf8, pos, c)) {
      fits = false;
      break;
    }
    const int b = PDFDocByte(c);
    if (b < 0) {
      fits = false;
      break;
    }
    doc += static_cast<char>(b);
  }
  if (fits) return doc;
  const std::vector<uint8_t> be = vcl::Utf8ToUtf16BEBytes(Utf8);
  std::string out("\xFE\xFF");
  out.append(reinterpret_cast<const char*>(be.data()), be.size());
  return out;
}

// Pads with zeros on the left: 15 becomes 0000000015. The caller adds ten more bytes, which makes
// up the fixed 20 of an entry.
std::string Padded10(int64_t Position) {
  // The entries are 20 bytes: a position needing more than ten digits (or a
  // negative one) cannot be written.
  if (Position < 0 || Position > 9999999999LL) throw EBLException("Integer out of range");
  char buf[16];
  std::snprintf(buf, sizeof buf, "%010lld", static_cast<long long>(Position));
  return buf;
}

// The objects write with plain writes; the document goes through this, so
// a full disk or a closed pipe raises instead of leaving a cut file behind
// a successful save.
class TCheckedOutput : public vcl::TStream {
public:
  explicit TCheckedOutput(vcl::TStream& Inner) : fInner(Inner) {}
  int64_t Read(void* Buffer, int64_t Count) override { return fInner.Read(Buffer, Count); }
  // WriteBuffer either writes everything or raises, so a normal return can report the full Count.
  // A Count of zero or less touches nothing and answers 0.
  int64_t Write(const void* Buffer, int64_t Count) override {
    if (Count > 0) fInner.WriteBuffer(Buffer, Count);
    return Count > 0 ? Count : 0;
  }
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override { return fInner.Seek(Offset, Origin); }

private:
  // Not owned; the inner stream must outlive this wrapper.
  vcl::TStream& fInner;
};

// Copies the number at the time of the call, so Object must have gone through Register first. The
// 0 is the generation, the same one SaveToStream writes in the object headers and the table.
std::unique_ptr<TBLPDFRefObject> RefTo(const TBLPDFObject& Object) {
  return std::make_unique<TBLPDFRefObject>(Object.Index, 0);
}

}  // namespace

// 110 pixels make 72 points, rounded to the nearest whole point: 1100 pixels give 720, and 100
// give 65 (from 65.45).
int32_t ImagePixelsToPoints(int32_t Pixels) {
  return static_cast<int32_t>(std::nearbyint(static_cast<double>(Pixels) / 110.0 * 72.0));
}

// The identifier is shared by all builders in the process and stays set until a call with nullptr
// brings back random ones.
void TBLPDFBuilder::SetIdentifierForTest(const TGUID* Guid) {
  if (Guid)
    gIdentifierForTest = *Guid;
  else
    gIdentifierForTest.reset();
}

TBLPDFBuilder::TBLPDFBuilder(bool UsePDFium, pdf::TPdfDocument*) {
  // The PDF engine reads documents but cannot author them.
  if (UsePDFium) throw EBLException("PDF documents are written by the native writer only");

  fCatalog = std::make_unique<TBLPDFDictionaryObject>();
  fCatalog->AddItem("Type", std::make_unique<TBLPDFNameObject>("Catalog"));
  Register(fCatalog.get());

  // One resource dictionary serves all pages; AddPage gives each page a reference to its number,
  // so it must be registered before the first page is added.
  fResources = std::make_unique<TBLPDFDictionaryObject>();
  fResources->DontFree = true;
  auto procSet = std::make_unique<TBLPDFArrayObject>();
  procSet->AddItem(std::make_unique<TBLPDFNameObject>("PDF"));
  procSet->AddItem(std::make_unique<TBLPDFNameObject>("ImageB"));
  fResources->AddItem("ProcSet", std::move(procSet));
  fResources->AddItem("XObject", std::make_unique<TBLPDFDictionaryObject>());
  fResources->AddItem("Font", std::make_unique<TBLPDFDictionaryObject>());
  fResources->AddItem("ExtGState", std::make_unique<TBLPDFDictionaryObject>());
  Register(fResources.get());

  // Stays empty until the save, which takes any entry in it as the sign that the document was
  // already written.
  fInfo = std::make_unique<TBLPDFDictionaryObject>();
  Register(fInfo.get());
}

// Members free in reverse order; pages refer to the resources only by
// number, so nothing else needs ordering.
TBLPDFBuilder::~TBLPDFBuilder() = default;

// Numbers start at 1 and always equal the list position plus one. The cross-reference table is
// written in list order without naming the numbers, so removing or reordering entries would make
// references point at the wrong objects. The object must stay alive as long as it is listed.
int32_t TBLPDFBuilder::Register(TBLPDFObject* Object) {
  fIndirectObjects.push_back(Object);
  Object->Index = static_cast<int32_t>(fIndirectObjects.size());
  return Object->Index;
}

void TBLPDFBuilder::SetCurrentPageIndex(int32_t Value) {
  // The unchanged index returns ahead of the range check, so it is accepted even when there are no
  // pages.
  if (Value == fPageIndex) return;
  if (Value < 0 || Value >= PageCount()) throw EBLException("Invalid page index");
  fPageIndex = Value;
}

// Object numbers follow the order of creation and page order follows fPages, so inserting in front
// renumbers nothing. The page, content stream and size lists run in parallel: one index must mean
// the same page in all three.
int32_t TBLPDFBuilder::AddPage(int32_t PaperWidth, int32_t PaperHeight, int32_t InsertIndex) {
  auto box = std::make_unique<TBLPDFArrayObject>();
  box->AddItem(std::make_unique<TBLPDFIntegerObject>(0));
  box->AddItem(std::make_unique<TBLPDFIntegerObject>(0));
  box->AddItem(std::make_unique<TBLPDFIntegerObject>(PaperWidth));
  box->AddItem(std::make_unique<TBLPDFIntegerObject>(PaperHeight));

  auto content = std::make_unique<TBLPDFStreamObject>();
  auto page = std::make_unique<TBLPDFDictionaryObject>();
  page->AddItem("Type", std::make_unique<TBLPDFNameObject>("Page"));
  page->AddItem("Resources", std::make_unique<TBLPDFRefObject>(fResources->Index, 0));
  page->AddItem("MediaBox", std::move(box));

  // Reserve first so that registering and storing cannot part ways.
  fIndirectObjects.reserve(fIndirectObjects.size() + 2);
  fPages.reserve(fPages.size() + 1);
  fContentStreams.reserve(fContentStreams.size() + 1);
  fPagesSizes.reserve(fPagesSizes.size() + 1);

  // The stream needs its number before RefTo reads it on the next line.
  Register(content.get());
  page->AddItem("Contents", RefTo(*content));
  Register(page.get());

  // An index outside the list appends, as -1 does.
  const size_t at = (InsertIndex >= 0 && InsertIndex < PageCount()) ? static_cast<size_t>(InsertIndex) : fPages.size();
  fPages.insert(fPages.begin() + static_cast<std::ptrdiff_t>(at), std::move(page));
  fContentStreams.insert(fContentStreams.begin() + static_cast<std::ptrdiff_t>(at), std::move(content));
  fPagesSizes.insert(fPagesSizes.begin() + static_cast<std::ptrdiff_t>(at), TDPoint(PaperWidth, PaperHeight));
  fPageIndex = static_cast<int32_t>(at);
  return fPageIndex;
}

int32_t TBLPDFBuilder::AddPage(TIOPDFPaperSize Size, TBLPageLayout Layout, int32_t InsertIndex) {
  int32_t w = 0, h = 0;
  PaperSizeToDimensions(Size, Layout, w, h);
  return AddPage(w, h, InsertIndex);
}

int32_t TBLPDFBuilder::AddPageWithImage(TBLBitmap& Bitmap, TIOParams& IOParams, int32_t InsertIndex) {
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  return AddPageWithImage(Bitmap, IOParams, progress, InsertIndex);
}

int32_t TBLPDFBuilder::AddPageWithImage(TBLBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                                        int32_t InsertIndex) {
  // Image pages add their margins in points.
  const int64_t margin = IOParams.PDF_PageMargin();
  // Held in 64 bits so that adding or taking off two margins cannot overflow; the checked
  // conversions below then refuse a size that does not fit 32 bits.
  int64_t w = IOParams.PDF_PaperWidth();
  int64_t h = IOParams.PDF_PaperHeight();
  // One missing dimension is enough for both to come from the image. With 1100 x 550 pixels and a
  // margin of 36, the page is 792 x 432 points and the box inside the margins 720 x 360.
  if (w < 1 || h < 1) {
    w = ImagePixelsToPoints(Bitmap.Width()) + 2 * margin;
    h = ImagePixelsToPoints(Bitmap.Height()) + 2 * margin;
  }
  const int32_t pageW = Int64ToInt32Checked(w);
  const int32_t pageH = Int64ToInt32Checked(h);
  const int32_t boxW = Int64ToInt32Checked(std::max<int64_t>(w - 2 * margin, 0));
  const int32_t boxH = Int64ToInt32Checked(std::max<int64_t>(h - 2 * margin, 0));

  const TIOPDFImageOptions options = IOParams.PDF_ImageOptions();
  const bool centered = options.Contains(blpioCentered);
  TRect r;
  ComputeFitRect(Bitmap.Width(), Bitmap.Height(), boxW, boxH, 0, 0, false, 0, centered, centered, true,
                 !options.Contains(blpioShrinkOnly), r);

  // AddImage is given no page number, so the new page has to be the current one before it is
  // called.
  AddPage(pageW, pageH, InsertIndex);
  // A size of 0 would tell AddImage to take the bitmap's own size and run
  // over the margins: a sliver rounds up to one point, and a page whose
  // margins leave no room stays blank.
  if (boxW > 0 && boxH > 0 && !Bitmap.IsEmpty()) {
    const int32_t iw = std::max<int32_t>(r.Right - r.Left, 1);
    const int32_t ih = std::max<int32_t>(r.Bottom - r.Top, 1);
    // The fitted rectangle is measured from the corner of the box, so the margin is added to place
    // it on the page.
    AddImage(static_cast<double>(margin + r.Left), static_cast<double>(margin + r.Top), iw, ih, Bitmap, 0, 1,
             IOParams, Progress);
  }
  ApplyChanges(false);
  return fPageIndex;
}

int32_t TBLPDFBuilder::AddPageWithLayers(const layers::TBLLayerList& Layers, TIOParams& IOParams,
                                         int32_t InsertIndex) {
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  return AddPageWithLayers(Layers, IOParams, progress, InsertIndex);
}

int32_t TBLPDFBuilder::AddPageWithLayers(const layers::TBLLayerList& Layers, TIOParams& IOParams,
                                         TProgressRec& Progress, int32_t InsertIndex) {
  // The parameters hold a single margin, which serves for both directions.
  return AddPageWithLayers(Layers, IOParams.PDF_PaperWidth(), IOParams.PDF_PaperHeight(), IOParams.PDF_PageMargin(),
                           IOParams.PDF_PageMargin(), Progress, InsertIndex);
}

int32_t TBLPDFBuilder::AddPageWithLayers(const layers::TBLLayerList& Layers, int32_t PageWidth, int32_t PageHeight,
                                         int32_t PageVertMargin, int32_t PageHorzMargin, TProgressRec& Progress,
                                         int32_t InsertIndex) {
  if (PageWidth < 1 || PageHeight < 1) {
    // Layer pages add their margins in pixels, before the conversion.
    const int64_t baseW = Layers.IsEmpty() ? 0 : Layers.Items(0).Width();
    const int64_t baseH = Layers.IsEmpty() ? 0 : Layers.Items(0).Height();
    // A first layer 1100 pixels wide with margins of 55 gives 1210 pixels, or 792 points. An image
    // page would come to 720 + 110 = 830 with the same numbers. An empty list leaves only the
    // margins.
    PageWidth = ImagePixelsToPoints(Int64ToInt32Checked(baseW + 2 * int64_t{PageHorzMargin}));
    PageHeight = ImagePixelsToPoints(Int64ToInt32Checked(baseH + 2 * int64_t{PageVertMargin}));
  }
  AddPage(PageWidth, PageHeight, InsertIndex);

  const int32_t count = Layers.Count();
  for (int32_t i = 0; i < count; ++i) {
    layers::TBLLayer& layer = Layers.Items(i);
    if (!layer.Visible() || layer.IsMask()) continue;
    // Dividing by count + 1 keeps the figure below 100 while layers are still being added: the
    // last of four reports 60.
    DoProgress(Progress, vcl::MulDiv(i, 100, count + 1));
    if (i == 0) {
      layers::TBLImageLayer* image = Layers.ImageLayer(0);
      // Only the bottom layer is tested for being blank; a blank image higher up is still passed
      // on.
      if (image && image->Bitmap().IsBlank()) continue;
    }
    // The horizontal margin goes first here, the reverse of this method's own parameter order.
    AddLayerToPDF(*this, layer, PageHorzMargin, PageVertMargin);
  }
  ApplyChanges(false);
  return fPageIndex;
}

// Nothing to apply: pages stay as objects in memory until SaveToStream writes them.
void TBLPDFBuilder::ApplyChanges(bool) {}

void TBLPDFBuilder::SaveToStream(vcl::TStream& Output, const std::string& PDF_Title, const std::string& PDF_Author,
                                 const std::string& PDF_Subject, const std::string& PDF_Keywords,
                                 const std::string& PDF_Creator, const std::string& PDF_Producer,
                                 vcl::TDateTime CreationDateTime) {
  // A save adds to the info dictionary, the pages and the catalog; a second
  // one would write every such entry twice.
  if (fInfo->Count() > 0) throw vcl::EInvalidOperation("A PDF document is saved only once");
  TCheckedOutput fs(Output);

  const std::pair<const char*, const std::string*> texts[] = {
      {"Title", &PDF_Title},       {"Author", &PDF_Author},   {"Subject", &PDF_Subject},
      {"Keywords", &PDF_Keywords}, {"Creator", &PDF_Creator}, {"Producer", &PDF_Producer},
  };
  for (const auto& [key, text] : texts)
    if (!text->empty()) fInfo->AddItem(key, std::make_unique<TBLPDFStringObject>(InfoStringBytes(*text)));
  const std::string date = DateTimeToPDFDate(CreationDateTime == 0 ? vcl::Now() : CreationDateTime);
  // The dates are added even when all texts are empty, so from here on the info dictionary has
  // entries. A save that fails later therefore also uses up the builder.
  fInfo->AddItem("CreationDate", std::make_unique<TBLPDFStringObject>(date));
  fInfo->AddItem("ModDate", std::make_unique<TBLPDFStringObject>(date));

  // The page-tree root is numbered last and lives only for this save.
  auto root = std::make_unique<TBLPDFDictionaryObject>();
  root->AddItem("Type", std::make_unique<TBLPDFNameObject>("Pages"));
  auto* kids = root->AddItem("Kids", std::make_unique<TBLPDFArrayObject>());
  root->AddItem("Count", std::make_unique<TBLPDFIntegerObject>(PageCount()));
  Register(root.get());
  // The list holds a raw pointer to root, which dies with this call. Declared after root, the
  // guard runs before root is freed, also when a write raises. It drops the last entry, so nothing
  // may be registered after root.
  struct Unregister {
    std::vector<TBLPDFObject*>& List;
    ~Unregister() { List.pop_back(); }
  } unregister{fIndirectObjects};
  // Kids takes the order of fPages, and this is what sets the reading order, whatever the object
  // numbers are.
  for (auto& page : fPages) {
    kids->AddItem(RefTo(*page));
    page->AddItem("Parent", RefTo(*root));
  }
  fCatalog->AddItem("Pages", RefTo(*root));

  Put(fs, "%PDF-1.4\n");
  // A comment line of bytes above 127 tells transfer programs that the file is binary.
  Put(fs, "%\xC8\xD2\xF0\xFE\n");
  for (TBLPDFObject* object : fIndirectObjects) {
    // Taken before the object's header line, because the table must point at the object number and
    // not at its content.
    const int64_t at = fs.Position();
    Put(fs, std::to_string(object->Index) + " 0 obj\n");
    object->Write(fs);
    Put(fs, "\nendobj\n");
    object->Position = at;
  }

  const int64_t xrefAt = fs.Position();
  // Entry 0, the head of the free list, counts too. One blank page makes six objects (catalog,
  // resources, info, content, page, root), so the size is 7.
  const size_t size = fIndirectObjects.size() + 1;
  std::string xref = "xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n";
  xref.reserve(xref.size() + 20 * fIndirectObjects.size());
  for (const TBLPDFObject* object : fIndirectObjects) xref += Padded10(object->Position) + " 00000 n \n";
  Put(fs, xref);

  const TGUID guid = gIdentifierForTest ? *gIdentifierForTest : NewRandomGUID();
  // The trailer carries the identifier twice, for the original and the current revision; in a
  // newly written document the two are equal.
  const std::string id = GUIDToLowerText(guid, "<", "", ">");
  Put(fs, "trailer\n<< /Size " + std::to_string(size) + "\n/Root " + std::to_string(fCatalog->Index) + " 0 R\n/Info " +
              std::to_string(fInfo->Index) + " 0 R\n/ID [" + id + " " + id + "]>>\nstartxref\n" +
              std::to_string(xrefAt) + "\n%%EOF\n");
}

void TBLPDFBuilder::SaveToFile(const std::string& FileName, const std::string& PDF_Title,
                               const std::string& PDF_Author, const std::string& PDF_Subject,
                               const std::string& PDF_Keywords, const std::string& PDF_Creator,
                               const std::string& PDF_Producer, vcl::TDateTime CreationDateTime) {
  // An existing file is replaced only by a complete document.
  TSaveTarget target(FileName);
  SaveToStream(target.Stream(), PDF_Title, PDF_Author, PDF_Subject, PDF_Keywords, PDF_Creator, PDF_Producer,
               CreationDateTime);
  // Reached only when SaveToStream returned normally; if it raises, the target goes out of scope
  // uncommitted.
  target.Commit();
}

}  // namespace bl
