// Declarations of the controller communication library functions this
// program calls (libfwlib32.so.1). Fixed-width types keep the layout the same
// for the maker's 32-bit x86 library and for the 64-bit stand-in.
#pragma once

#include <cstdint>

extern "C" {

// Detail of the last failure, filled by cnc_getdtailerr.
struct FocasDetailError {
    int16_t err_no;
    int16_t err_dtno;
};

// Every function returns a status code: 0 on success; for cnc_download4 and
// cnc_rdmacror2, 10 means "not served yet, call again".
int16_t cnc_startupprocess(int32_t level, const char* log_path);
int16_t cnc_allclibhndl3(const char* address, uint16_t port, int32_t timeout_seconds, uint16_t* handle);
int16_t cnc_freelibhndl(uint16_t handle);
int16_t cnc_dwnstart4(uint16_t handle, int16_t type, const char* folder);
int16_t cnc_download4(uint16_t handle, int32_t* count, const char* data);
int16_t cnc_dwnend4(uint16_t handle);
int16_t cnc_getdtailerr(uint16_t handle, FocasDetailError* detail);
int16_t cnc_rdmacror2(uint16_t handle, uint32_t first_number, uint32_t* count, double* values);

}  // extern "C"

static_assert(sizeof(FocasDetailError) == 4, "the library fills two 16-bit numbers");
