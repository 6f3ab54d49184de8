/*
 * comflash: write a firmware image into a device on a serial port.
 *
 * start_download() checks an image, opens the port and returns at once; a
 * worker thread of the library sends the image and reports one result code to
 * the host's completion function. get_fwinfo() checks an image and returns
 * its 8-byte information record. get_download_status() reports how far the
 * download has come, and cancel_download() stops it early.
 *
 * Usable from C (C99 and later) and C++.
 */
#ifndef COMFLASH_H
#define COMFLASH_H

#include <stddef.h>
#include <stdint.h>

/* COMFLASH_VERSION_MAJOR, _MINOR, _PATCH and _STRING: made by the build, installed beside this header. */
#include "comflash_version.h"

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
/** A segment failed on all of its attempts, or the port went away during the download (the status then
 * shows DOWNLOAD_FAILURE_PORT_LOST); earlier segments stay programmed. */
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

/* DownloadStatus.state */
/** No download has been accepted since the library was loaded. */
#define DOWNLOAD_STATE_NONE ((uint32_t)0u)
/** A download is running: its completion has not been called yet. */
#define DOWNLOAD_STATE_RUNNING ((uint32_t)2u)
/** The latest download has ended: its port is closed and `result` holds what its completion gets. */
#define DOWNLOAD_STATE_ENDED ((uint32_t)4u)

/** DownloadStatus.segment while no segment is being sent. */
#define DOWNLOAD_SEGMENT_NONE ((uint32_t)0xFFFFFFFFu)

/* DownloadStatus.last_failure */
/** No attempt has failed. */
#define DOWNLOAD_FAILURE_NONE ((uint32_t)0u)
/** No reply: nothing valid began within 500 ms of the request's last byte going out. */
#define DOWNLOAD_FAILURE_NO_REPLY ((uint32_t)1u)
/** A malformed reply: a bad check byte, a short header or payload, or a payload length other than an
 * acknowledgement's. */
#define DOWNLOAD_FAILURE_MALFORMED_REPLY ((uint32_t)2u)
/** Refused: a well-formed reply that does not acknowledge the request (its code, or a sequence number
 * that is not one of this download's recent requests). */
#define DOWNLOAD_FAILURE_REFUSED ((uint32_t)3u)
/** The request could not be written to the port. */
#define DOWNLOAD_FAILURE_WRITE_FAILED ((uint32_t)4u)
/** The download was cancelled by cancel_download(). */
#define DOWNLOAD_FAILURE_CANCELLED ((uint32_t)5u)
/** A late reply: a well-formed reply carrying the sequence number of one of the eight requests before
 * this one (a reply that came after its request's 500 ms deadline; just after a start, the previous
 * download's last requests). The attempt fails as a refused one does. */
#define DOWNLOAD_FAILURE_STALE_REPLY ((uint32_t)6u)
/** The port went away (a pulled USB adapter, a driver that stopped): the download ended at once, since no
 * further attempt could reach the device. */
#define DOWNLOAD_FAILURE_PORT_LOST ((uint32_t)7u)
/** One more than the highest reason this header names. A later library may report reasons beyond it:
 * a host shows those as unknown rather than indexing a table with them. */
#define DOWNLOAD_FAILURE_COUNT ((uint32_t)8u)

/**
 * How far the latest download has come, as get_download_status() reports it.
 * Segments are sent in the order of table entries 2, 1, 0.
 *
 * The record only ever grows: a later version appends fields after
 * last_failure and never moves, widens or drops one. get_download_status()
 * accepts any `size` of at least DOWNLOAD_STATUS_SIZE_V1, fills the first
 * min(size, its own record's size) bytes and sets `size` to the bytes it
 * filled, so a host built against an older or a newer header works with
 * either library: it reads only the fields that `size` covers.
 */
typedef struct DownloadStatus {
    uint32_t size;                /* set by the caller to sizeof(DownloadStatus); the library sets it to
                                     the bytes it filled */
    uint32_t state;               /* 0 no download since load, 2 running, 4 ended */
    uint32_t result;              /* once ended: the result passed to the completion */
    uint32_t segment;             /* table entry being sent (2, 1, 0); 0xFFFFFFFF when none */
    uint32_t segments_programmed; /* segments whose program command was acknowledged */
    uint32_t bytes_done;          /* payload bytes of programmed segments plus the acknowledged
                                     blocks of the current attempt (goes back when an attempt restarts) */
    uint32_t bytes_total;         /* sum of the three segment lengths */
    uint32_t attempt;             /* attempt at the current segment, 1 to 10 */
    uint32_t failed_attempts;     /* failed attempts in this download */
    uint32_t last_failure;        /* why the latest failed attempt failed: 0 none, 1 no reply
                                     (nothing valid within 500 ms), 2 malformed reply (check byte or
                                     length), 3 refused (a valid reply that does not acknowledge:
                                     code or sequence), 4 the request could not be written,
                                     5 cancelled, 6 a late reply (to an earlier request),
                                     7 the port went away */
} DownloadStatus;

/** The size of the first version of DownloadStatus (size to last_failure): the least get_download_status()
 * takes. */
#define DOWNLOAD_STATUS_SIZE_V1 ((uint32_t)40u)

/**
 * Copy the status of the latest download to `status`, whose `size` the caller
 * sets to sizeof(DownloadStatus): the library fills min(size, its own
 * record's size) bytes, every field within them, sets `size` to that count
 * and leaves the bytes after it alone. Returns RESULT_OK, or
 * RESULT_INVALID_ARGUMENT for a null `status` or a `size` below
 * DOWNLOAD_STATUS_SIZE_V1 (the record is then left alone).
 *
 * Callable from any thread at any time, the completion function included;
 * each call returns one consistent record. An accepted start_download()
 * resets the figures: state 2, segment 0xFFFFFFFF and attempt 0 until the
 * first attempt begins, bytes_total from the image's segment table. A segment
 * and its attempt stay shown through the 1000 ms pause after it is programmed.
 * bytes_done never counts a block before the device has acknowledged it.
 *
 * Just before the completion is called (the port already closed), state
 * becomes 4 and result the completion's result; the figures then stay as
 * they were until the next accepted start_download(). After a successful
 * download segment is 0xFFFFFFFF; after a failed one it names the segment of
 * the last attempt (0xFFFFFFFF when a cancel came before the first). A new
 * start_download() is taken once the completion has returned (until then it
 * is refused with RESULT_BUSY).
 */
COMFLASH_EXPORT uint32_t COMFLASH_CALL get_download_status(DownloadStatus *status);

/**
 * Ask the running download to stop. Returns RESULT_OK when a download was
 * running, RESULT_INVALID_ARGUMENT when none is (also from inside the
 * completion function, where the download has already ended).
 *
 * The download notices the request before its next request; while it waits
 * for a reply, at the end of the read under way (110 ms at most on a silent
 * line); in the pause after a segment, at once, the pause cut short. It then
 * sends nothing more and ends within one second through its usual end: the
 * port is closed (on Linux with its line settings put back), the status shows
 * state 4 with last_failure 5, and the completion gets
 * RESULT_DOWNLOAD_FAILED. Segments already programmed
 * stay programmed (segments_programmed tells how many), even when the
 * request came in the pause after the last one.
 */
COMFLASH_EXPORT uint32_t COMFLASH_CALL cancel_download(void);

#ifdef __cplusplus
}
#endif

#endif /* COMFLASH_H */
