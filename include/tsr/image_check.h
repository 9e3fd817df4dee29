/* The four queries of libTsrImageCheck.so.
 *
 * Every query builds its own reader, opens the package, answers and closes it;
 * no state is kept between calls. Results: 0 success, -1 the package cannot be
 * opened or read (GetImageKeys: 1 when the item is absent). Out-values are
 * written only on success.
 *
 * Buffer contracts (the exports take no sizes, so the sizes are fixed here):
 * - path: NUL-terminated, at most TSR_IMAGE_PATH_MAX bytes without the
 *   terminator; a longer path is refused with -1.
 * - GetImagePartitions: list is a buffer of TSR_IMAGE_PARTITION_LIST_SIZE
 *   bytes holding a terminated string. The partition names, each followed by
 *   ';', are appended to it. When the existing text plus the names plus the
 *   terminator would not fit in TSR_IMAGE_PARTITION_LIST_SIZE bytes (or the
 *   list has no terminator inside it), the query returns -1 and leaves count
 *   and list untouched.
 * - GetImageKeys: copies min(item size, TSR_IMAGE_KEYS_BUFFER_SIZE) bytes of
 *   the item, without a terminator, so buffer must hold
 *   TSR_IMAGE_KEYS_BUFFER_SIZE bytes; a caller that reads the data as text
 *   passes TSR_IMAGE_KEYS_BUFFER_SIZE + 1 zero-filled bytes. */
#ifndef TSR_IMAGE_CHECK_H
#define TSR_IMAGE_CHECK_H

#include "export.h"

#define TSR_IMAGE_PATH_MAX 255
#define TSR_IMAGE_PARTITION_LIST_SIZE 1024
#define TSR_IMAGE_KEYS_BUFFER_SIZE 65536

TSR_BEGIN_C
TSR_EXPORT int CheckImage(const char* path);
TSR_EXPORT int GetImageVersion(const char* path, int* version);
TSR_EXPORT int GetImagePartitions(const char* path, int* count, char* list);
TSR_EXPORT int GetImageKeys(const char* path, const char* mainType, const char* subType, void* buffer);
TSR_END_C

#endif
