/* The customer keys provider libCofferkitCustom.so: the four exports that
 * libcofferkit.so links against. Managers returned by GetKeyManager are owned
 * by this library and never freed by the caller. */
#ifndef TSR_COFFERKIT_CUSTOM_H
#define TSR_COFFERKIT_CUSTOM_H

#include "key_provider.h"

#ifndef __cplusplus
typedef struct CKeyManager CKeyManager;
#endif

TSR_BEGIN_C
/* Writes "V2.0.1.1" and a terminating zero (9 bytes); returns 0. */
TSR_EXPORT int GetVersionCustom(char* buf);
/* Loads CofferkitCfg.ini beside the program: the customer key names of
 * [Customization] and the key source directory of [CustomlicensePath].
 * Always 0 (failures are shown in an error box). */
TSR_EXPORT int InitKeyCustom(void);
/* Forgets the customer key names; returns 0. */
TSR_EXPORT int UnInitKeyCustom(void);
/* A manager ready for use for a name of [Customization], or NULL. */
TSR_EXPORT CKeyManager* GetKeyManager(const char* name);
TSR_END_C

#endif
