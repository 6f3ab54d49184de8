/*
 * comflash: write a firmware image into a device on a serial port.
 *
 * The library exports two functions. start_download() checks an image, opens
 * the port and returns at once; a worker thread of the library sends the
 * image and reports one result code to the host's completion function.
 * get_fwinfo() checks an image and returns its 8-byte information record.
 *
 * Usable from C (C99 and later) and C++.
 */
#ifndef COMFLASH_H
#define COMFLASH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define COMFLASH_CALL __stdcall
#else
#define COMFLASH_CALL
#endif

#if defined(COMFLASH_BUILDING_LIBRARY) && !defined(_WIN32)
#define COMFLASH_EXPORT __attribute__((visibility("default")))
#else
/* On Windows the exports come from the module definition file. */
#define COMFLASH_EXPORT
#endif

/** Success. */
#define RESULT_OK ((uint32_t)0u)
/** The image fails validation, or its cipher is not supported. */
#define RESULT_INVALID_IMAGE ((uint32_t)0xBABF0001u)
/** A required argument is zero or null. */
#define RESULT_INVALID_ARGUMENT ((uint32_t)0xBABF0002u)
/** The serial port cannot be opened or configured: it does not exist, or another program holds it. */
#define RESULT_PORT_OPEN_FAILED ((uint32_t)0xBABF0003u)
/** A segment failed on all of its attempts; earlier segments stay programmed. */
#define RESULT_DOWNLOAD_FAILED ((uint32_t)0xBABF0004u)
/**
 * A download is already running in this process. Also returned when the
 * library could not allocate the download's record or start its worker
 * thread: the caller may try again later.
 */
#define RESULT_BUSY ((uint32_t)0xBABF0005u)

/**
 * Called once, on the library's worker thread, for every download that
 * start_download() accepted. The port is already closed when it runs; a new
 * start_download() made from inside it is refused with RESULT_BUSY.
 */
typedef void(COMFLASH_CALL *CompletionCallback)(uintptr_t user_data, uint32_t result);

/**
 * Start a download of `image` (`length` bytes) to serial port COM`port`.
 *
 * Returns RESULT_OK when the download was accepted: the library then reads the
 * image in place until `completion` is called, so the caller keeps it valid
 * and unchanged until then. When `estimate` is not null it receives the
 * estimated duration in seconds. Any other result is a refusal and
 * `completion` is not called. On Linux port n opens the path in the
 * environment variable COMFLASH_COM<n>, otherwise /dev/ttyS<n-1>.
 *
 * The host must not unload the library's last reference before relying on
 * the completion: the worker keeps the library loaded until it has finished.
 */
COMFLASH_EXPORT uint32_t COMFLASH_CALL start_download(uint8_t port, const uint8_t *image, uint32_t length,
                                                      CompletionCallback completion, uintptr_t user_data,
                                                      uint32_t *estimate);

/**
 * Validate `image` (`length` bytes) and copy its 8-byte information record to
 * `info` (no alignment needed). Opens no port and takes no lock. Returns
 * RESULT_OK, RESULT_INVALID_ARGUMENT or RESULT_INVALID_IMAGE; on failure
 * `info` is left unchanged.
 */
COMFLASH_EXPORT uint32_t COMFLASH_CALL get_fwinfo(const uint8_t *image, uint32_t length, uint8_t *info);

#ifdef __cplusplus
}
#endif

#endif /* COMFLASH_H */
