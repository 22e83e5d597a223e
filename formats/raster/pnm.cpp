#include "formats/raster/pnm.h"

#include <cctype>
#include <string>

#include "foundation/probe_io.h"

namespace bl {

namespace {

// Header tokens of a pixmap: blank-separated words; "#" starts a comment
// to the end of the line, which counts as one token of its own. A header
// is short, so the scan stops after a few kilobytes whatever the content.
class TPXMTokenizer {
public:
  explicit TPXMTokenizer(vcl::TStream& Stream) : fStream(Stream) {}

  // False at the end of the data or of the scan budget.
  bool Next(std::string& Token, bool& Comment) {
    Token.clear();
    Comment = false;
    int c = Get();
    while (c >= 0 && std::isspace(c)) c = Get();
    if (c < 0) return false;
    if (c == '#') {
      Comment = true;
      for (c = Get(); c >= 0 && c != '\n' && c != '\r'; c = Get())
        if (Token.size() < kMaxToken) Token += static_cast<char>(c);
      return true;
    }
    for (; c >= 0 && !std::isspace(c); c = Get()) {
      if (c == '#') {  // a comment right after a word ends the word
        fPending = c;
        break;
      }
      if (Token.size() < kMaxToken) Token += static_cast<char>(c);
    }
    return true;
  }

private:
  static constexpr size_t kMaxToken = 64;
  static constexpr int32_t kBudget = 16384;

  int Get() {
    if (fPending >= 0) {
      int c = fPending;
      fPending = -1;
      return c;
    }
    if (fRead >= kBudget) return -1;
    uint8_t b;
    if (fStream.Read(&b, 1) != 1) return -1;
    ++fRead;
    return b;
  }

  vcl::TStream& fStream;
  int32_t fRead = 0;
  int fPending = -1;
};

// A decimal number, else -1.
int64_t TokenNumber(const std::string& Token) {
  if (Token.empty() || Token.size() > 10) return -1;
  int64_t v = 0;
  for (char ch : Token) {
    if (ch < '0' || ch > '9') return -1;
    v = v * 10 + (ch - '0');
  }
  return v;
}

bool IsPXMMagic(const std::string& Token) {
  return Token.size() == 2 && Token[0] == 'P' && Token[1] >= '1' && Token[1] <= '6';
}

}  // namespace

bool IsPXMStream(vcl::TStream& Stream, bool Quick) {
  TStreamPositionGuard guard(Stream);
  if (Quick && Stream.Size() - guard.Start() > 2) {
    char magic[2];
    if (!ReadExact(Stream, magic, 2)) return false;
    Stream.SetPosition(guard.Start());
    if (!IsPXMMagic(std::string(magic, 2))) return false;
  }
  TPXMTokenizer tokens(Stream);
  std::string token, magic;
  bool comment = false;
  int64_t width = -1, height = -1;
  int field = 0;  // 0 magic, 1 width, 2 height, 3 maximum value
  for (int i = 0; i < 501 && tokens.Next(token, comment); ++i) {
    if (comment) continue;
    if (field == 0) {
      magic = token;
      if (!IsPXMMagic(magic)) break;
    } else if (field == 1) {
      width = TokenNumber(token);
    } else if (field == 2) {
      height = TokenNumber(token);
      if (magic == "P1" || magic == "P4") break;
    } else {
      break;  // the maximum value ends the header
    }
    ++field;
  }
  return width > 0 && height > 0;
}

// The pixmap and wireless-bitmap codecs are not part of this build.

void ReadPXMStream(vcl::TStream&, TBLBitmap*, TIOParams&, bool, TProgressRec& Progress) {
  ReportNotAvailable(Progress);
}

void WritePXMStream(vcl::TStream&, TBLBitmap*, TIOParams&, TProgressRec& Progress) { ReportNotAvailable(Progress); }

void ReadWBMPStream(vcl::TStream&, TBLBitmap*, TIOParams&, bool, TProgressRec& Progress) {
  ReportNotAvailable(Progress);
}

void WriteWBMPStream(vcl::TStream&, TBLBitmap*, TProgressRec& Progress) { ReportNotAvailable(Progress); }

}  // namespace bl
