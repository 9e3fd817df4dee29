/* libtsr_platform.so: the process-wide services that the libraries of the
 * station would otherwise take from the operating system (library loading and
 * its search directory, the debug-output channel, error boxes, the tick
 * counter, the process list, the crash handler).
 *
 * One instance of its state per process: every module of the process links
 * this one shared library, so a search directory set by one module is seen by
 * all, and debug lines of all threads are written one whole line at a time.
 * Nothing here throws; every call reports through its result. */
#ifndef TSR_PLATFORM_H
#define TSR_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include "export.h"

TSR_BEGIN_C

/* ---- library loading ---------------------------------------------------- */

/* Maps a library name as the configuration and the scripts write it to this
 * platform's file name: "dir/X.dll" -> "dir/libX.so". Any other name is copied
 * unchanged. Returns the length written, or -1 when out is too small. */
TSR_EXPORT int tsr_lib_map_name(const char* name, char* out, size_t outSize);

/* Loads a library. A name with a '/' is opened as that path (relative to the
 * current directory when not absolute). A bare name is searched in the
 * running executable's directory, then in the directory set with
 * tsr_lib_set_directory, then by the system's loader. The name is mapped with
 * tsr_lib_map_name first. NULL on failure; tsr_last_error() and
 * tsr_lib_error() then tell why. Loaded libraries stay until tsr_lib_free. */
TSR_EXPORT void* tsr_lib_load(const char* name);
TSR_EXPORT void* tsr_lib_symbol(void* lib, const char* symbol);
TSR_EXPORT int tsr_lib_free(void* lib);
/* Text of the calling thread's last loading failure ("" when none). */
TSR_EXPORT const char* tsr_lib_error(void);

/* The additional search directory (NULL or "" clears it). 0 on success. */
TSR_EXPORT int tsr_lib_set_directory(const char* dir);
/* Copies the directory into buf; returns its length, -1 when buf is too small. */
TSR_EXPORT int tsr_lib_get_directory(char* buf, size_t size);
/* The process-wide lock of the search directory, for a module that sets it
 * and then loads from it: any other module that sets it takes the lock too,
 * so the directory cannot change between the setting and the loads.
 * Recursive: a library loaded under the lock may take it again. */
TSR_EXPORT void tsr_lib_directory_lock(void);
TSR_EXPORT void tsr_lib_directory_unlock(void);

/* Full path of the loaded module (library or executable) that contains addr.
 * Returns the length, or -1 when unknown or when buf is too small. */
TSR_EXPORT int tsr_module_path(const void* addr, char* buf, size_t size);
/* Full path of the running executable; length or -1 (unknown / too small). */
TSR_EXPORT int tsr_exe_path(char* buf, size_t size);
/* Directory of the running executable with a trailing '/'; length or -1. */
TSR_EXPORT int tsr_exe_dir(char* buf, size_t size);

/* The calling thread's last system error value (errno here). */
TSR_EXPORT uint32_t tsr_last_error(void);
TSR_EXPORT void tsr_set_last_error(uint32_t value);

/* ---- debug-output channel ----------------------------------------------- */

/* Writes one line (a line end is added when the text has none). Lines of
 * different threads never interleave. Goes to standard error by default. */
TSR_EXPORT void tsr_debug_output(const char* text);
/* printf-style convenience over tsr_debug_output; the line is cut at 4 KiB. */
TSR_EXPORT void tsr_debug_printf(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
/* Sends the channel to a file (appending); NULL returns it to standard error. */
TSR_EXPORT int tsr_debug_set_file(const char* path);
/* In-process capture: every line (without its line end) is passed to fn under
 * the channel's lock, instead of being written. NULL removes the sink. */
typedef void (*tsr_debug_sink_fn)(const char* line, void* ctx);
TSR_EXPORT void tsr_debug_set_sink(tsr_debug_sink_fn fn, void* ctx);

/* ---- error boxes ---------------------------------------------------------- */

/* Libraries show an operator-relevant error with tsr_error_box. A GUI host
 * registers a handler that shows a modal box; without one the text goes to
 * the debug channel and to standard error and the call returns at once. */
typedef void (*tsr_error_box_fn)(const char* caption, const char* text, void* ctx);
TSR_EXPORT void tsr_set_error_box_handler(tsr_error_box_fn fn, void* ctx);
TSR_EXPORT void tsr_error_box(const char* caption, const char* text);

/* ---- time ------------------------------------------------------------------ */

/* Milliseconds since an arbitrary start, 32 bits, wrapping after ~49.7 days. */
TSR_EXPORT uint32_t tsr_tick_count(void);
/* Adds a fixed bias to tsr_tick_count, so that tests can run across a wrap. */
TSR_EXPORT void tsr_tick_set_bias(uint32_t bias);

/* ---- processes ------------------------------------------------------------- */

typedef struct tsr_process_info {
    int32_t pid;
    char name[256];   /* executable file name without directory */
} tsr_process_info;

/* Fills up to max entries; returns the number of running processes found
 * (which may exceed max), or -1. */
TSR_EXPORT int tsr_process_list(tsr_process_info* out, int max);
/* pid of a running process whose name equals name, or 0 when none (-1 error). */
TSR_EXPORT int tsr_process_find(const char* name);
/* Ends a process at once. 0 on success. */
TSR_EXPORT int tsr_process_terminate(int32_t pid);

/* ---- crash handler --------------------------------------------------------- */

/* Installs a handler for fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
 * SIGABRT). On a crash it writes "errCode: ", "errAddr: ", "errFlag: " and
 * "errPara: " debug lines (hexadecimal, no prefix), writes the dump file
 * "yyyy_MM_dd_hh_mm_ss.dmp" in dumpDir (the current directory when NULL)
 * holding the same four lines and a backtrace, and ends the process with the
 * signal. Returns 0 on success. */
TSR_EXPORT int tsr_crash_handler_install(const char* dumpDir);
/* Call once on every thread that runs long work (device threads): gives the
 * thread its own signal stack, so that a stack overflow there is reported
 * too. The installing thread has one already. Returns 0 on success. */
TSR_EXPORT int tsr_crash_handler_thread_init(void);

TSR_END_C

#endif
