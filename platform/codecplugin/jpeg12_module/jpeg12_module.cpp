// The run-time module behind the codec plug-in's decompressor for JPEG of
// 9 to 16 bits per sample: the 12-bit IJG library of the DICOM toolkit.
// It is a module of its own, opened on first use, so that programs that
// never decode such a frame do not load the toolkit's libraries at start.
// The caller has checked the frame header (a 12-bit DCT frame of 1 or 3
// components) and sized the output.
#include <cstdint>
#include <exception>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmimgle/diutils.h"
#include "dcmtk/dcmjpeg/djcparam.h"
#include "dcmtk/dcmjpeg/djdijg12.h"

// Decodes Size bytes at Data into OutBytes bytes of 16-bit samples at Out,
// rows top first, components interleaved; colour comes out as RGB. 1 on
// success, 0 for anything but a finished frame; the library's errors never
// leave the call.
extern "C" __attribute__((visibility("default"))) int tolvane_jpeg12_decode(const uint8_t* Data, uint32_t Size,
                                                                            uint16_t* Out, uint32_t OutBytes,
                                                                            int32_t Components) {
  try {
    // The library takes a writable buffer.
    std::vector<uint8_t> input(Data, Data + Size);
    // Colour frames come out as RGB whatever their file colour space.
    const DJCodecParameter parameters(ECC_lossyYCbCr, EDC_always, EUC_never, EPC_colorByPixel);
    DJDecompressIJG12Bit decoder(parameters, OFFalse);
    if (decoder.init().bad()) return 0;
    // Anything but a finished frame (a suspension asks for data that is
    // not there) is a failure.
    const OFCondition result =
        decoder.decode(input.data(), Size, reinterpret_cast<Uint8*>(Out), OutBytes, OFFalse);
    if (result != EC_Normal) return 0;
    // The library converts every colour frame; anything else it would
    // report is not RGB samples.
    return Components == 1 || decoder.getDecompressedColorModel() == EPI_RGB ? 1 : 0;
  } catch (const std::exception&) {
    return 0;
  }
}
