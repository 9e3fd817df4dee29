/* Symbol visibility for the exported C entry points of every library.
 * Libraries are built with hidden visibility; only what carries TSR_EXPORT is
 * reachable by name from outside. */
#ifndef TSR_EXPORT_H
#define TSR_EXPORT_H

#if defined(_WIN32)
#define TSR_EXPORT __declspec(dllexport)
#else
#define TSR_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define TSR_EXTERN_C extern "C"
#define TSR_BEGIN_C extern "C" {
#define TSR_END_C }
#else
#define TSR_EXTERN_C
#define TSR_BEGIN_C
#define TSR_END_C
#endif

#endif
