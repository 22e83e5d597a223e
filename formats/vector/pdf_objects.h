// The objects a PDF document is built from before it is written: each kind
// writes its own text form. Object numbers, the order of writing and the
// cross-reference table belong to the document builder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vcl {
class TStream;
}

namespace bl {

class TBLTemporaryFileStream;

class TBLPDFObject {
public:
  TBLPDFObject() = default;
  TBLPDFObject(const TBLPDFObject&) = delete;
  TBLPDFObject& operator=(const TBLPDFObject&) = delete;
  virtual ~TBLPDFObject() = default;

  // Every kind first stores the stream's position into Position.
  virtual void Write(vcl::TStream& Stream) = 0;

  int32_t Index = 0;      // number as an indirect object; 0 while unregistered
  int64_t Position = 0;   // where the object's text began at its last write
  bool DontFree = false;  // a containing array or dictionary leaves it alive
};

class TBLPDFRefObject : public TBLPDFObject {
public:
  TBLPDFRefObject(int32_t ObjNumber, int32_t GenNumber) : ObjectNumber(ObjNumber), GenerationNumber(GenNumber) {}
  void Write(vcl::TStream& Stream) override;
  int32_t ObjectNumber;
  int32_t GenerationNumber;
};

class TBLPDFBooleanObject : public TBLPDFObject {
public:
  explicit TBLPDFBooleanObject(bool vv) : Value(vv) {}
  void Write(vcl::TStream& Stream) override;
  bool Value;
};

class TBLPDFIntegerObject : public TBLPDFObject {
public:
  explicit TBLPDFIntegerObject(int32_t vv) : Value(vv) {}
  void Write(vcl::TStream& Stream) override;
  int32_t Value;
};

// Whole values as integers, others with two decimals and a "." (never an
// exponent).
class TBLPDFRealObject : public TBLPDFObject {
public:
  explicit TBLPDFRealObject(double vv) : Value(vv) {}
  void Write(vcl::TStream& Stream) override;
  double Value;
};

// A literal string; Value holds the 8-bit bytes as they are to appear.
class TBLPDFStringObject : public TBLPDFObject {
public:
  explicit TBLPDFStringObject(std::string vv) : Value(std::move(vv)) {}
  void Write(vcl::TStream& Stream) override;
  std::string Value;
};

// Value is without the leading "/".
class TBLPDFNameObject : public TBLPDFObject {
public:
  explicit TBLPDFNameObject(std::string vv) : Value(std::move(vv)) {}
  void Write(vcl::TStream& Stream) override;
  std::string Value;
};

// Owns its items (unless DontFree) and frees them last to first.
class TBLPDFArrayObject : public TBLPDFObject {
public:
  TBLPDFArrayObject() = default;
  ~TBLPDFArrayObject() override;
  void Write(vcl::TStream& Stream) override;

  // Takes ownership unless the item's DontFree is set.
  TBLPDFObject* AddItem(TBLPDFObject* Item);
  template <typename T>
  T* AddItem(std::unique_ptr<T> Item) {
    T* p = Item.release();
    AddItem(static_cast<TBLPDFObject*>(p));
    return p;
  }
  const std::vector<TBLPDFObject*>& Items() const { return fItems; }

private:
  std::vector<TBLPDFObject*> fItems;
};

// Pairs in insertion order; a key added twice is written twice. Keys are
// UTF-8 here and written in the ANSI code page (the builder uses ASCII).
class TBLPDFDictionaryObject : public TBLPDFObject {
public:
  TBLPDFDictionaryObject() = default;
  ~TBLPDFDictionaryObject() override;
  void Write(vcl::TStream& Stream) override;

  // Takes ownership of Value unless its DontFree is set.
  TBLPDFObject* AddItem(std::string_view Key, TBLPDFObject* Value);
  template <typename T>
  T* AddItem(std::string_view Key, std::unique_ptr<T> Value) {
    T* p = Value.release();
    AddItem(Key, static_cast<TBLPDFObject*>(p));
    return p;
  }
  // Inserts the pair before the one at Position (appends when Position is
  // past the end); ownership as AddItem. Image dictionaries lead with
  // /Type and /Subtype, ahead of a stream's /Length.
  TBLPDFObject* InsertItem(size_t Position, std::string_view Key, TBLPDFObject* Value);
  // The first pair with Key, or nullptr.
  TBLPDFObject* Find(std::string_view Key) const;
  // Replaces the value of the first pair with Key in place, freeing the old
  // value (unless DontFree); appends a pair when there is none.
  void SetItem(std::string_view Key, TBLPDFObject* Value);
  size_t Count() const { return fItems.size(); }
  const std::pair<std::string, TBLPDFObject*>& Item(size_t I) const { return fItems[I]; }

private:
  static void FreeValue(TBLPDFObject* Value);
  std::vector<std::pair<std::string, TBLPDFObject*>> fItems;
};

// One temporary file per document that all flushed streams share: each
// stream keeps only its offset and length, so a document of many pages
// holds one descriptor instead of one per image. The file is made on the
// first append and removed when this object is freed; it must outlive the
// streams flushed into it.
class TBLPDFSpillFile {
public:
  TBLPDFSpillFile();
  ~TBLPDFSpillFile();
  TBLPDFSpillFile(const TBLPDFSpillFile&) = delete;
  TBLPDFSpillFile& operator=(const TBLPDFSpillFile&) = delete;

  // Appends Count bytes and returns their offset in the file. Raises when
  // the file cannot be made or written.
  int64_t Append(const uint8_t* Data, int64_t Count);
  // Copies Count bytes from Offset into Dest; raises when they are not there.
  void CopyTo(vcl::TStream& Dest, int64_t Offset, int64_t Count);
  // The file once something was appended, else nullptr.
  TBLTemporaryFileStream* File() const { return fFile.get(); }
  int64_t Size() const { return fSize; }

private:
  std::unique_ptr<TBLTemporaryFileStream> fFile;
  int64_t fSize = 0;
};

class TBLPDFStreamObject : public TBLPDFObject {
public:
  // Empty data and a dictionary holding /Length 0.
  TBLPDFStreamObject();
  // As above, then a copy of copylength bytes from copydata.
  TBLPDFStreamObject(const uint8_t* copydata, int64_t copylength);
  ~TBLPDFStreamObject() override;

  // Dictionary with /Length refreshed in place, "\nstream\n", the data,
  // "\nendstream". Raises "Integer out of range" for data of 2 GiB or more.
  void Write(vcl::TStream& Stream) override;

  void AddContent(const void* data, int64_t datalen);
  // Moves the data into Spill (which must outlive this object) and empties
  // the memory copy. A second flush, or content added after one, is misuse
  // and raises vcl::EInvalidOperation.
  void FlushToCache(TBLPDFSpillFile& Spill);

  TBLPDFDictionaryObject& Dict() { return fDict; }
  const std::vector<uint8_t>& Data() const { return fDatabuf; }
  bool Flushed() const { return fCache != nullptr; }
  int64_t CacheOffset() const { return fCacheOffset; }
  int64_t CacheLength() const { return fCacheLength; }

private:
  std::vector<uint8_t> fDatabuf;
  TBLPDFDictionaryObject fDict;
  TBLPDFSpillFile* fCache = nullptr;
  int64_t fCacheOffset = 0;
  int64_t fCacheLength = 0;
};

// The escaped body of a literal string and the encoded body of a name
// (without the parentheses or the "/").
std::string PDFEscapeString(std::string_view Value);
std::string PDFEncodeName(std::string_view Value);
// A real's text as the real object writes it.
std::string PDFRealText(double Value);

}  // namespace bl
