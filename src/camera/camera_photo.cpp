// Photo capture: not built yet; a request takes no photo.
#include "lumvex.h"

extern "C" LUMVEX_API void LXCameraDeviceCapturePhoto(void*, LXSampleBufferHandler, void*) {}
