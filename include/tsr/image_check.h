/* The four queries of libTsrImageCheck.so. */
#ifndef TSR_IMAGE_CHECK_H
#define TSR_IMAGE_CHECK_H

#include "export.h"

TSR_BEGIN_C
TSR_EXPORT int CheckImage(const char* path);
TSR_EXPORT int GetImageVersion(const char* path, int* version);
TSR_EXPORT int GetImagePartitions(const char* path, int* count, char* list);
TSR_EXPORT int GetImageKeys(const char* path, const char* mainType, const char* subType, void* buffer);
TSR_END_C

#endif
