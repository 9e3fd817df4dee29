/* A tiny library whose answer tells which copy of it was loaded. */
#include "tsr/export.h"
TSR_EXPORT int plat_probe_value(void) { return PROBE_VALUE; }
