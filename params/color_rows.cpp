// The settings' default row converter: the embedded profile of the image
// parameters when colour management is on, else the formulas.
#include "foundation/color_rows.h"

#include "bitmap/icc.h"
#include "foundation/settings.h"
#include "foundation/upward_routes.h"
#include "params/image_params.h"
#include "params/params_routes.h"

namespace bl {

namespace {

void ConvertColorRowWithProfiles(const void* InputBuffer, TBLCMSColorSpace InputFormat, void* OutputBuffer,
                                 TIOParams* Params, int32_t ImageWidth, TBLCMSColorSpace OutputFormat) {
  if (!InputBuffer || !OutputBuffer || ImageWidth <= 0) return;
  const TBLGlobalSettings* settings = BLGlobalSettings();
  if (Params != nullptr && settings != nullptr && settings->EnableCMS()) {
    // The file's own profile, or the default one when the file has none.
    TBLICC* input = Params->InputICCProfileIfAssigned();
    TBLICC* fallback = Params->DefaultICCProfileIfAssigned();
    TBLICC* profile = (fallback == nullptr || (input != nullptr && input->IsValid())) ? input : fallback;
    if (profile != nullptr && profile->IsValid() && !profile->IsApplied()) {
      TBLICC* output = Params->OutputICCProfile();
      if (output != nullptr && output->IsValid() && profile->CheckTransform(InputFormat) &&
          profile->Transform(output, InputFormat, ImageWidth, OutputBuffer, InputBuffer, 0, 0, OutputFormat))
        return;
    }
  }
  ConvertColorRowByFormula(InputBuffer, InputFormat, OutputBuffer, ImageWidth, OutputFormat);
}

}  // namespace

void FillColorRowRoute(TBLUpwardRoutes& Routes) { Routes.ConvertColorRow = ConvertColorRowWithProfiles; }

}  // namespace bl
