// The do-nothing backend: every request fails or has no effect. Tests build
// the OS-independent part of the layer over it, to see how that part behaves
// when the OS refuses everything; no shipped build picks it.
#include "platform_os.h"

namespace {

void* null_lib_open(const char*, char* err, size_t errSize, uint32_t* code)
{
    if (err && errSize) {
        const char text[] = "no libraries in the null backend";
        size_t n = sizeof text - 1 < errSize - 1 ? sizeof text - 1 : errSize - 1;
        for (size_t i = 0; i < n; ++i)
            err[i] = text[i];
        err[n] = '\0';
    }
    *code = 2; // "no such file", the value the posix backend gives
    return nullptr;
}

void* null_lib_symbol(void*, const char*)
{
    return nullptr;
}
int null_lib_close(void*)
{
    return -1;
}
int null_module_path(const void*, char*, size_t)
{
    return -1;
}
int null_exe_path(char*, size_t)
{
    return -1;
}
int null_file_exists(const char*)
{
    return 0;
}

thread_local uint32_t t_last_error = 0;
uint32_t null_get_last_error(void)
{
    return t_last_error;
}
void null_set_last_error(uint32_t value)
{
    t_last_error = value;
}

void null_write_stderr(const char*, size_t) { }
int null_file_append(const char*)
{
    return -1;
}
int null_file_create_new(const char*, int* exists)
{
    *exists = 0;
    return -1;
}
long null_fd_write(int, const void*, size_t)
{
    return -1;
}
void null_fd_close(int) { }
int64_t null_wall_seconds(void)
{
    return 0;
}
int64_t null_utc_offset_seconds(void)
{
    return 0;
}
uint64_t null_monotonic_ms(void)
{
    return 0;
}

} // namespace

const struct tsr_os_backend tsr_os_backend_instance = {
    .name = "null",
    .lib_open = null_lib_open,
    .lib_symbol = null_lib_symbol,
    .lib_close = null_lib_close,
    .lib_open_system = null_lib_open,
    .module_path = null_module_path,
    .exe_path = null_exe_path,
    .file_exists = null_file_exists,
    .get_last_error = null_get_last_error,
    .set_last_error = null_set_last_error,
    .write_stderr = null_write_stderr,
    .file_append = null_file_append,
    .file_create_new = null_file_create_new,
    .fd_write = null_fd_write,
    .fd_close = null_fd_close,
    .wall_seconds = null_wall_seconds,
    .utc_offset_seconds = null_utc_offset_seconds,
    .monotonic_ms = null_monotonic_ms,
    .process_list = nullptr,
    .process_terminate = nullptr,
    .crash_install = nullptr,
    .crash_thread_init = nullptr,
};
