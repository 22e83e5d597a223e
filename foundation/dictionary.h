// The general key/value tree: a string-keyed hash table whose values are
// typed objects (text, integer, double, Boolean, nested dictionary, list of
// values), with its JSON, XML and structure-listing text forms and the small
// parser that fills it from JSON or XML. Also the string hash of the
// multi-image cache.
//
// Keys and texts are UTF-8. The hashes run over the UTF-16 code units of
// a text, as they always have: the bucket of a key fixes the order of every
// dump, and the string hash names cached images.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/rtl/lists.h"
#include "platform/rtl/objects.h"

namespace bl {

// ---- Values -----------------------------------------------------------

class TBLDictionaryValueWideString : public vcl::TObject {
public:
  explicit TBLDictionaryValueWideString(std::string AValue) : value(std::move(AValue)) {}
  std::string value;
};

class TBLDictionaryValueInteger : public vcl::TObject {
public:
  explicit TBLDictionaryValueInteger(int32_t AValue) : value(AValue) {}
  int32_t value;
};

class TBLDictionaryValueDouble : public vcl::TObject {
public:
  explicit TBLDictionaryValueDouble(double AValue) : value(AValue) {}
  double value;
};

class TBLDictionaryValueBoolean : public vcl::TObject {
public:
  explicit TBLDictionaryValueBoolean(bool AValue) : value(AValue) {}
  bool value;
};

// A list value is a vcl::TObjectList that owns its items (value objects or
// dictionaries); a nested dictionary is a TBLDictionary.

// One entry of a hash chain. Freeing an entry frees its value and, one by
// one (no recursion), the rest of its chain.
struct TBLDictionaryBucket {
  std::string key;
  std::unique_ptr<vcl::TObject> value;
  std::unique_ptr<TBLDictionaryBucket> next;

  TBLDictionaryBucket() = default;
  TBLDictionaryBucket(const TBLDictionaryBucket&) = delete;
  TBLDictionaryBucket& operator=(const TBLDictionaryBucket&) = delete;
  ~TBLDictionaryBucket();
};

// Bucket index of Key for a table of BucketCount buckets.
using TBLStrHashFunction = uint32_t (*)(std::string_view Key, uint32_t BucketCount);

// The default hash: the ELF hash of the key's UTF-16 code units, modulo BucketCount.
uint32_t ElfHash(std::string_view Key, uint32_t BucketCount);

// Iteration cursor; a fresh one (bucket 0, no item) starts before the first entry.
struct TBLStrStrEnumerator {
  uint32_t bucket = 0;
  TBLDictionaryBucket* item = nullptr;
};

// Text form of Dump; the parser knows the first two.
enum TBLDictionaryParserLang : uint8_t { blplJSON, blplXML, blplStructure };

// ---- Dictionary -------------------------------------------------------

// Not copied (a reference object); Assign copies the contents.
class TBLDictionary : public vcl::TObject {
public:
  // 103 buckets, the ELF hash, keys not case-sensitive.
  TBLDictionary();
  TBLDictionary(uint32_t Buckets, bool CaseSensitive);
  TBLDictionary(uint32_t Buckets, TBLStrHashFunction HashFunction, bool CaseSensitive);
  TBLDictionary(const TBLDictionary&) = delete;
  TBLDictionary& operator=(const TBLDictionary&) = delete;
  ~TBLDictionary() override;

  // Frees every entry and value.
  void Clear();
  int32_t Count() const { return m_count; }
  bool IsEmpty() const { return m_count == 0; }
  // As given to the constructor until first use; then the odd prime the
  // table really has (100 becomes 101).
  uint32_t BucketCount() const { return m_bucketCount; }
  bool CaseSensitive() const { return m_caseSensitive; }
  TBLStrHashFunction HashFunction() const { return m_hashFunction; }
  // Clear, then deep copies of Source's entries in its iteration order, and
  // Source's case sensitivity. Raises EBLException "Cannot clone object
  // \"%s\"" for a value of a class it does not know.
  void Assign(const TBLDictionary* Source);

  // Recursive searches nested dictionaries, and the dictionaries held by
  // lists, in iteration order when the key is not at this level. A missing
  // key raises EBLException "Key \"%s\" not found"; with Silent it gives nullptr.
  vcl::TObject* Get(std::string_view Key, bool Silent = false, bool Recursive = false) const;
  bool HasKey(std::string_view Key, bool Recursive = false) const;

  // The conversions of a value found for Key:
  // GetString: numbers as decimal text with "."; Booleans "true"/"false";
  //   a dictionary gives its "#text"; any other object "".
  // GetInteger: a Double is truncated; a text must be an integer (else
  //   vcl::EConvertError); a dictionary gives its "#text"; other values
  //   raise EBLException "Value not integer".
  // GetDouble: a text is parsed with "." (0 when it is no number); a
  //   dictionary gives its "#text"; a Boolean or list raises vcl::EInvalidCast.
  // GetBoolean: numbers give value <> 0; a text "1"/"TRUE"/"T" is true,
  //   anything else false; a dictionary gives its "#text".
  // A missing key raises; the Def forms give Def instead. GetInteger and
  // GetDouble treat the Def -919191 as "no default". GetBoolean with Def
  // gives Def whenever the conversion raises; there Recursive has no
  // default, so that GetBoolean(key, true) is never read as a default.
  std::string GetString(std::string_view Key, bool Recursive = false) const;
  std::string GetString(std::string_view Key, const std::string& Def, bool Recursive = false) const;
  std::string GetString(std::string_view Key, const char* Def, bool Recursive = false) const;
  int32_t GetInteger(std::string_view Key, bool Recursive = false) const;
  int32_t GetInteger(std::string_view Key, int32_t Def, bool Recursive = false) const;
  double GetDouble(std::string_view Key, bool Recursive = false) const;
  double GetDouble(std::string_view Key, double Def, bool Recursive = false) const;
  bool GetBoolean(std::string_view Key, bool Recursive = false) const;
  bool GetBoolean(std::string_view Key, bool Def, bool Recursive) const;
  // The value must be of that class (else vcl::EInvalidCast).
  TBLDictionary* GetDictionary(std::string_view Key, bool Recursive = false) const;
  vcl::TObjectList* GetList(std::string_view Key, bool Recursive = false) const;

  // Takes ownership of Value (which must not be null: EBLException). An
  // existing key keeps its place and Count; its old value is freed.
  void Insert(std::string_view Key, std::unique_ptr<vcl::TObject> Value);
  void Insert(std::string_view Key, const std::string& Value);
  void Insert(std::string_view Key, const char* Value);
  void Insert(std::string_view Key, int32_t Value);
  void Insert(std::string_view Key, double Value);
  void Insert(std::string_view Key, bool Value);

  // Unlinks the entry; its value is freed only with FreeValue, otherwise
  // the caller owns the pointer it had from Get. False when Key is missing.
  bool Erase(std::string_view Key, bool FreeValue);
  // Unlinks the entry and hands its value over; nullptr when Key is missing.
  std::unique_ptr<vcl::TObject> Extract(std::string_view Key);

  // Steps Current to the next entry: bucket order, then chain order. At the
  // end Current is reset and the result is False.
  bool GetNext(TBLStrStrEnumerator& Current) const;

  // The text forms. JSON has no blanks or line breaks; its strings escape
  // the quote, the backslash and control characters, and a whole Double is
  // written "2.0" so that it reads back as a Double. XML has neither
  // declaration nor root element; its texts and names use entities (&amp;
  // &lt; &gt; &quot;, and character references for control characters, for
  // a blank at either end of a text and for what would end a name). The
  // structure listing is for people.
  //
  // XML writes back what the parser reads: a dictionary holding only texts
  // and, under "#content", a dictionary, is an element whose texts are its
  // attributes and whose "#content" its children ("#text" there is the
  // element's text); a list is one element per item. So XML read, written
  // and read again gives the same dictionary. Other dictionaries and values
  // become elements holding their XML form or their text. A text that would
  // not start with "<" (nothing, or text first) starts with an empty comment.
  //
  // Both readable forms raise EBLException rather than write what the
  // parser would refuse as nested too deeply (TBLDictionaryParser::MaxDepth).
  std::string Dump(TBLDictionaryParserLang DumpType) const;
  // Fills this dictionary from JSON or XML text (entries already here
  // stay). False when the text was malformed; what was read before the
  // fault stays in the dictionary. JSON of the older writer, which escaped
  // only the quote, still reads as it did: a string holding a backslash
  // that starts no JSON escape, or a raw control character, is read the
  // old way.
  bool Parse(std::string_view Text);

private:
  friend class TBLDictionaryParser;

  // A chain with its last entry, so that appending never walks the chain.
  struct THeadSlot {
    std::unique_ptr<TBLDictionaryBucket> head;
    TBLDictionaryBucket* tail = nullptr;
  };

  // Settles the bucket count on first use (a lazy step, hence const).
  void InitTable() const;
  std::string NormalizedKey(std::string_view Key) const;
  bool SameKey(std::string_view A, std::string_view B) const;
  uint32_t BucketOf(std::string_view Key) const;
  THeadSlot* FindSlot(uint32_t Bucket);
  const THeadSlot* FindSlot(uint32_t Bucket) const;
  THeadSlot& SlotFor(uint32_t Bucket);
  // The first non-empty chain at or after Bucket; Bucket becomes its index.
  const THeadSlot* FirstSlotFrom(uint32_t& Bucket) const;
  void DropSlotIfEmpty(uint32_t Bucket);
  TBLDictionaryBucket* FindEntry(std::string_view Key) const;
  std::unique_ptr<vcl::TObject> Unlink(std::string_view Key, bool& Found);

  mutable uint32_t m_bucketCount;
  // The chain heads by bucket index. A table that uses only a few buckets
  // keeps them in m_sparse, ordered by index, and allocates the full array
  // only when more are used: parsed texts hold a dictionary per object or
  // element, and a full array for each would multiply their size.
  std::vector<THeadSlot> m_buckets;
  std::vector<std::pair<uint32_t, THeadSlot>> m_sparse;
  mutable bool m_initDone = false;
  TBLStrHashFunction m_hashFunction;
  bool m_caseSensitive;
  int32_t m_count = 0;
  // Built once the table holds many more entries than buckets: the bucket
  // count never changes, and without it a text with a great many keys
  // would make every lookup walk a long chain.
  std::unordered_map<std::string, TBLDictionaryBucket*> m_index;
};

// ---- Parser -----------------------------------------------------------

// Reads one JSON object or a sequence of XML elements. The language comes
// from the first character that is not a blank: "{" JSON, "<" XML, anything
// else aborts at once. A parser lives for one Parse.
class TBLDictionaryParser : public vcl::TObject {
public:
  // The most dictionaries and lists a parsed dictionary nests, itself
  // counting one; a text that would nest deeper aborts, leaving what was
  // read within the limit. Both forms count the dictionary they make: a
  // JSON object or array is one level, an XML element two (its attributes
  // and its "#content"), and values of a repeated key one more (their list).
  static constexpr int32_t MaxDepth = 512;

  explicit TBLDictionaryParser(std::string Text);

  // Parses into MergeWith and returns it.
  TBLDictionary& Parse(TBLDictionary& MergeWith);
  // Parses into a new dictionary.
  std::unique_ptr<TBLDictionary> Parse();

  bool Aborted() const { return m_abort; }
  TBLDictionaryParserLang Lang() const { return m_lang; }

private:
  bool AtEnd() const { return m_textPos > m_textLen; }
  char Cur() const { return m_text[static_cast<size_t>(m_textPos - 1)]; }
  void SkipBlanks();
  char Next();
  char Peek();
  bool IsDelimiter(char C) const;
  std::string QuotedText();
  std::string JsonQuotedText(char Quote);
  std::string XmlQuotedText(char Quote);
  std::string Name();

  // Depth is the nesting level of the dictionary or list being filled (the
  // outermost dictionary is 1); the parse functions return the height of
  // what they filled (a container 1 plus its highest value, a scalar 0).
  // Heights of the entries of the dictionary being filled, by entry.
  using TEntryHeights = std::unordered_map<const TBLDictionaryBucket*, int32_t>;
  // The nesting level a value under Key of Dict (at Depth) will have its
  // containers start at: one deeper when Key is already there, since the
  // values then go into a list.
  int32_t ValueDepth(const TBLDictionary& Dict, int32_t Depth, std::string_view Key) const;
  // Adds Item (of height ItemHeight) under Key: a repeated key makes a list.
  // Aborts, dropping Item, when that list would nest deeper than MaxDepth.
  void AddItem(TBLDictionary& Dict, int32_t Depth, const std::string& Key, std::unique_ptr<vcl::TObject> Item,
               int32_t ItemHeight, TEntryHeights& Heights, int32_t& DictHeight);

  int32_t ParseJsonObject(TBLDictionary& Dict, int32_t Depth);
  // A value whose containers start at Depth; nullptr (and aborted) when
  // a container would be deeper than MaxDepth.
  std::unique_ptr<vcl::TObject> ParseJsonValue(int32_t Depth, int32_t& Height);
  std::unique_ptr<vcl::TObjectList> ParseJsonArray(int32_t Depth, int32_t& Height);
  std::unique_ptr<vcl::TObject> ParseScalar();

  int32_t ParseXmlLevel(TBLDictionary& Dict, int32_t Depth);
  std::unique_ptr<TBLDictionary> ParseXmlAttributes();
  void SkipXmlComment();

  std::string m_text;
  int64_t m_textLen;
  int64_t m_textPos = 1;  // 1-based
  bool m_abort = false;
  TBLDictionaryParserLang m_lang = blplJSON;
};

// Whether A and B hold the same entries: the same keys (as each dictionary
// matches keys; iteration order does not count) with equal values. Texts,
// integers and Booleans are equal when their values are; Doubles when their
// values and signs are, or when both are NaN; lists item by item in order;
// nested dictionaries alike. Values of other classes are equal only to
// themselves.
bool SameContents(const TBLDictionary& A, const TBLDictionary& B);

// ---- String hash ------------------------------------------------------

// A MurmurHash2 variant over UTF-16 code units, as the multi-image cache
// has always computed it: each pass of the main loop mixes two units but
// steps over four, so only units 1, 2, 5, 6, 9, 10... enter it.
uint32_t StringMurmurHash(std::u16string_view Text, int32_t Seed);
// The same over the UTF-16 form of a UTF-8 text.
uint32_t StringMurmurHash(std::string_view Text, int32_t Seed);

}  // namespace bl
