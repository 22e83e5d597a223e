// CMYK <-> RGB for the blCMYK pixel format, used everywhere in the library.
// Stored CMYK bytes are inverted: 255 is no ink. RGB rows are B, G, R.
//
// With the settings' UseCMYKProfile (the default, also when no settings
// exist) colours go through the built-in CMYK press profile and sRGB, by a
// process-wide pair of transforms made on first use (safe when that first
// use comes from several threads at once). Without it, or when the pair
// cannot be made, plain formulas apply:
//   CMYK -> RGB: R = K' * C' div 255, G = K' * M' div 255, B = K' * Y' div 255
//   RGB -> CMYK: K' = max(R, G, B); C' = R * 255 div K' (and so on), or
//                C' = M' = Y' = 255 and K' = 0 for black.
#pragma once

#include <cstdint>

#include "foundation/defs.h"

namespace bl {

class TBLICC;

// CMYK is one stored pixel read as a little-endian value: C' in bits 0-7,
// M' 8-15, Y' 16-23, K' 24-31.
void CMYKToRGB(uint32_t CMYK, TRGB& RGB);
// RGB is R shl 16 or G shl 8 or B; the result is a stored CMYK pixel as
// above.
uint32_t RGBToCMYK(uint32_t RGB);

// Count stored CMYK pixels to B, G, R. With Weights (one per pixel, in
// units of 1/262144) each channel d of Dest becomes
// d + ((new - d) * w) shr 18, clamped to 0..255, instead of new.
void CMYKRowToRGB(const void* Source, void* Dest, int32_t Count, const int32_t* Weights = nullptr);
// The same through Profile's current transform (CMYK to RGB); the formula
// when Profile is null, has no transform or the transform refuses.
void CMYKRowToRGBWithProfile(const void* Source, void* Dest, int32_t Count, const TBLICC* Profile,
                             const int32_t* Weights = nullptr);
// Count B, G, R pixels to stored CMYK.
void RGBRowToCMYK(const void* Source, void* Dest, int32_t Count);

// Makes the process-wide pair once: the built-in CMYK profile with its
// transform to sRGB, the built-in sRGB profile with its transform to CMYK.
// True when both transforms exist.
bool InitCMYKTransforms();
// The two profiles of the pair; null before InitCMYKTransforms ran.
TBLICC* CMYKProfile();
TBLICC* SRGBProfile();

}  // namespace bl
