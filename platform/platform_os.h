/* The operating-system seam of the platform layer: one table of operations,
 * one instance per OS (os_posix.cpp here), and a null backend (os_null.cpp)
 * that does nothing and fails every request. platform.cpp holds everything
 * that is the same on every OS and calls the OS only through this table. */
#ifndef TSR_PLATFORM_OS_H
#define TSR_PLATFORM_OS_H

#include <stddef.h>
#include <stdint.h>

#include "tsr/platform.h"

struct tsr_os_backend {
    const char* name;

    /* Opens the library at an exact path (no search). NULL on failure, with a
     * human-readable reason in err and the error value in *code. Required. */
    void* (*lib_open)(const char* path, char* err, size_t errSize, uint32_t* code);
    /* Symbol address or NULL. Required. */
    void* (*lib_symbol)(void* lib, const char* symbol);
    /* 0 on success. Required. */
    int (*lib_close)(void* lib);
    /* Opens a bare name through the system's own search. Required. */
    void* (*lib_open_system)(const char* name, char* err, size_t errSize, uint32_t* code);

    /* Path of the module containing addr; length or -1. Required. */
    int (*module_path)(const void* addr, char* buf, size_t size);
    /* Path of the running executable; length or -1. Required. */
    int (*exe_path)(char* buf, size_t size);
    /* 1 when a regular file exists at path. Required. */
    int (*file_exists)(const char* path);

    /* Thread's last system error. Required. */
    uint32_t (*get_last_error)(void);
    void (*set_last_error)(uint32_t value);

    /* Writes len bytes to the standard error stream in one call. Required. */
    void (*write_stderr)(const char* data, size_t len);

    /* Files the layer writes itself: the debug channel's file and crash
     * dumps. Descriptors are small non-negative integers; -1 is failure.
     * file_append opens (creating) for appending. file_create_new creates a
     * file that must not exist yet, setting *exists when that was the
     * reason. fd_write returns the bytes written or -1. file_create_new,
     * fd_write and wall_seconds run inside the crash hook too, so they must
     * be safe in a signal handler. Required. */
    int (*file_append)(const char* path);
    int (*file_create_new)(const char* path, int* exists);
    long (*fd_write)(int fd, const void* data, size_t len);
    void (*fd_close)(int fd);

    /* Seconds since 1970-01-01 UTC. Required. */
    int64_t (*wall_seconds)(void);
    /* Offset of local time from UTC now, in seconds (0 when unknown).
     * Required. */
    int64_t (*utc_offset_seconds)(void);

    /* Monotonic milliseconds since an arbitrary start. Required. */
    uint64_t (*monotonic_ms)(void);

    /* As tsr_process_list / tsr_process_terminate. Optional: NULL means the
     * OS offers no process list (calls fail with -1). */
    int (*process_list)(tsr_process_info* out, int max);
    int (*process_terminate)(int32_t pid);

    /* Installs the crash hook: on a fatal fault the backend calls report()
     * from the faulting thread with the fault code, address, flags and
     * parameter count; report() returns an open file descriptor (or -1) to
     * which the backend appends a backtrace and which it then closes; then
     * the process ends with the fault. Optional. */
    int (*crash_install)(int (*report)(uint64_t code, uint64_t addr, uint64_t flags, uint64_t params));
    /* Prepares the calling thread so that a crash on it (a stack overflow
     * too) can still be reported. Optional. */
    int (*crash_thread_init)(void);
};

/* The instance the build picked (one file per OS defines it near its end:
 * os_posix.cpp, or os_null.cpp, the do-nothing backend of tests). */
extern const struct tsr_os_backend tsr_os_backend_instance;

#endif
