// Tag scanner, attribute access and reference decoding of the SVG reader.
#include "formats/vector/svg.h"

namespace bl {

namespace {
[[noreturn]] void NotAvailable() { throw EBLException("SVG reading is not available in this build"); }
}  // namespace

int64_t SVGMessagePosition(std::string_view, size_t) { NotAvailable(); }
TBLSVGTagType TagNameToType(std::string_view) { NotAvailable(); }
std::string ReadTagName(std::string_view, size_t&, bool&) { NotAvailable(); }
TBLSVGTagType PeekTagType(std::string_view, size_t, bool&) { NotAvailable(); }
void ReadTag(std::string_view, size_t&, bool&, std::string&, bool) { NotAvailable(); }
TBLSVGTagType GetTagType(std::string_view) { NotAvailable(); }
std::string FindTagById(std::string_view, std::string_view, bool) { NotAvailable(); }
std::string GetTagAttribute(std::string_view, std::string_view) { NotAvailable(); }
std::string GetTagContent(std::string_view) { NotAvailable(); }
std::string ExtractChildTag(std::string&, std::string_view) { NotAvailable(); }
bool RemoveTagWrapper(std::string&, std::string_view) { NotAvailable(); }
void InsertTagAttribute(std::string&, std::string_view) { NotAvailable(); }
std::string RemoveComments(std::string_view) { NotAvailable(); }
std::string DecodeXMLReferences(std::string_view) { NotAvailable(); }

}  // namespace bl
