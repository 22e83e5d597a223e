// What this floor fills into the upward routes (foundation/upward_routes.h),
// one function per file that does the work; io/upward_routes.cpp runs them
// all when the program starts.
#pragma once

namespace bl {

struct TBLUpwardRoutes;

void FillStartupRoutes(TBLUpwardRoutes& Routes);     // io/library_startup.cpp
void FillBitmapIORoutes(TBLUpwardRoutes& Routes);    // io/bitmap_io.cpp
void FillClipboardRoutes(TBLUpwardRoutes& Routes);   // io/bitmap_clipboard.cpp
void FillParamsIORoutes(TBLUpwardRoutes& Routes);    // io/params_io.cpp
void FillAnnotationRoutes(TBLUpwardRoutes& Routes);  // io/annotation_layers.cpp

}  // namespace bl
