// What this floor fills into the upward routes (foundation/upward_routes.h)
// for the floors below it; the top floor calls these when the program
// starts.
#pragma once

namespace bl {

struct TBLUpwardRoutes;

// ConvertColorRow through the parameters' profiles (params/color_rows.cpp).
void FillColorRowRoute(TBLUpwardRoutes& Routes);
// The bitmap's own parameters (params/bitmap_params.cpp).
void FillBitmapParamsRoutes(TBLUpwardRoutes& Routes);

}  // namespace bl
