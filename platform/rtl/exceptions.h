// The run-time's exception family. Each class stands for a kind of failure
// callers may catch by type; the message text is the run-time's own.
#pragma once

#include <exception>
#include <string>

namespace vcl {

// Owns its message text, which a handler can read as a std::string or, through std::exception, as
// a C string. Catching this type also catches the whole family below.
class Exception : public std::exception {
public:
  explicit Exception(std::string message) : fMessage(std::move(message)) {}
  const std::string& Message() const noexcept { return fMessage; }
  void SetMessage(std::string message) { fMessage = std::move(message); }
  // The pointer leads into fMessage: it goes stale after SetMessage or when the exception object
  // is destroyed, so copy the text to keep it.
  const char* what() const noexcept override { return fMessage.c_str(); }

private:
  std::string fMessage;
};

// Inheriting the base's constructors gives each class the explicit one that takes a message. The
// closing semicolon is left out here because each use supplies it.
#define VCL_DECLARE_EXCEPTION(Name, Base)   \
  class Name : public Base {                \
  public:                                   \
    using Base::Base;                       \
  }

VCL_DECLARE_EXCEPTION(EAbort, Exception);
VCL_DECLARE_EXCEPTION(EStreamError, Exception);
// Read and write errors are stream errors too, through EFilerError. With several handlers on one
// try, the derived type must come first, or the EStreamError handler takes an EReadError before
// its own is reached.
VCL_DECLARE_EXCEPTION(EFilerError, EStreamError);
VCL_DECLARE_EXCEPTION(EReadError, EFilerError);
VCL_DECLARE_EXCEPTION(EWriteError, EFilerError);
VCL_DECLARE_EXCEPTION(EFOpenError, EStreamError);
VCL_DECLARE_EXCEPTION(EFCreateError, EStreamError);
VCL_DECLARE_EXCEPTION(EConvertError, Exception);
VCL_DECLARE_EXCEPTION(EInvalidCast, Exception);
VCL_DECLARE_EXCEPTION(EListError, Exception);
VCL_DECLARE_EXCEPTION(EStringListError, EListError);
VCL_DECLARE_EXCEPTION(EAbstractError, Exception);
VCL_DECLARE_EXCEPTION(EOutOfMemory, Exception);
VCL_DECLARE_EXCEPTION(EInvalidGraphic, Exception);
VCL_DECLARE_EXCEPTION(EInvalidOperation, Exception);
VCL_DECLARE_EXCEPTION(EThread, Exception);
VCL_DECLARE_EXCEPTION(EComponentError, Exception);
VCL_DECLARE_EXCEPTION(EMathError, Exception);
VCL_DECLARE_EXCEPTION(EInvalidOp, EMathError);
VCL_DECLARE_EXCEPTION(EZeroDivide, EMathError);

// Carries the operating system's error number next to the text.
class EOSError : public Exception {
public:
  EOSError(std::string message, int errorCode) : Exception(std::move(message)), ErrorCode(errorCode) {}
  // The number is not worked into the message, so what() alone does not show it.
  int ErrorCode;
};

// Same shape as EOSError but not related to it: a handler for one does not catch the other, and
// their nearest common base is Exception.
class EInOutError : public Exception {
public:
  EInOutError(std::string message, int errorCode) : Exception(std::move(message)), ErrorCode(errorCode) {}
  int ErrorCode;
};

#undef VCL_DECLARE_EXCEPTION

// The run-time's message texts. Texts with %s / %d are filled by the raiser.
namespace rtlconsts {
inline constexpr const char* SReadError = "Stream read error";
inline constexpr const char* SWriteError = "Stream write error";
// Values go in by position: the file name first, the reason second. Swapping them still compiles
// but gives a wrong text.
inline constexpr const char* SFOpenErrorEx = "Cannot open file \"%s\". %s";
inline constexpr const char* SFCreateErrorEx = "Cannot create file \"%s\". %s";
inline constexpr const char* SListIndexError = "List index out of bounds (%d)";
inline constexpr const char* SListCapacityError = "List capacity out of bounds (%d)";
inline constexpr const char* SListCountError = "List count out of bounds (%d)";
inline constexpr const char* SDuplicateString = "String list does not allow duplicates";
inline constexpr const char* SSortedListError = "Operation not allowed on sorted list";
inline constexpr const char* SAbstractError = "Abstract Error";
inline constexpr const char* SOutOfMemory = "Out of memory";
inline constexpr const char* SInvalidInteger = "'%s' is not a valid integer value";
inline constexpr const char* SInvalidFloat = "'%s' is not a valid floating point value";
inline constexpr const char* SInvalidCast = "Invalid class typecast";
inline constexpr const char* SInvalidOp = "Invalid floating point operation";
inline constexpr const char* SZeroDivide = "Floating point division by zero";
// TFormatter fills in its entire format string, not just the directive that failed.
inline constexpr const char* SInvalidFormat = "Format '%s' invalid or incompatible with argument";
inline constexpr const char* SArgumentMissing = "No argument for format '%s'";
inline constexpr const char* SAssignError = "Cannot assign a %s to a %s";
inline constexpr const char* SDuplicateName = "A component named %s already exists";
inline constexpr const char* SThreadCreateError = "Thread creation error: %s";
inline constexpr const char* SInvalidGraphic = "Invalid graphic format";
}  // namespace rtlconsts

// Replaces the first "%s" (or "%d") placeholders in turn; enough for the
// run-time's own fixed texts, which never carry widths or precisions.
std::string FillMessage(const char* text, const std::string& a);
std::string FillMessage(const char* text, const std::string& a, const std::string& b);
// The number becomes decimal text first, so SListIndexError with -1 reads "List index out of
// bounds (-1)".
std::string FillMessage(const char* text, long long a);

}  // namespace vcl
