/*
 * host.c: flash one firmware image through the comflash library.
 *
 *     host PORT IMAGE
 *
 * Checks the image with get_fwinfo(), starts the download to COM<PORT> with
 * start_download() and waits for its completion, printing the progress that
 * get_download_status() reports meanwhile, then prints the result. On Linux
 * port n opens the path in the environment variable COMFLASH_COM<n>
 * (otherwise /dev/ttyS<n-1>). Exit status 0 when the device took the image.
 *
 * Builds as C99 with the library's header alone; on Windows with <windows.h>
 * for the completion's event, elsewhere with POSIX threads.
 */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L
#endif

#include <stdio.h>
#include <stdlib.h>

#include "comflash.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <errno.h>
#include <pthread.h>
#include <time.h>
#endif

/* What the completion hands to main(). The completion runs on the library's
 * worker thread, so it only records the result and wakes main() up. */
struct completion {
#if defined(_WIN32)
    HANDLE event;
#else
    pthread_mutex_t mutex;
    pthread_cond_t changed;
#endif
    int done;
    uint32_t result;
};

static int completion_init(struct completion *c) {
    c->done = 0;
    c->result = 0;
#if defined(_WIN32)
    c->event = CreateEventW(NULL, TRUE, FALSE, NULL);
    return c->event != NULL;
#else
    /* Timed waits on the monotonic clock: a change of the wall clock does not stretch them. */
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0) return 0;
    int ok = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
             pthread_cond_init(&c->changed, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    if (ok && pthread_mutex_init(&c->mutex, NULL) != 0) {
        pthread_cond_destroy(&c->changed);
        ok = 0;
    }
    return ok;
#endif
}

static void completion_destroy(struct completion *c) {
#if defined(_WIN32)
    CloseHandle(c->event);
#else
    pthread_cond_destroy(&c->changed);
    pthread_mutex_destroy(&c->mutex);
#endif
}

static void COMFLASH_CALL on_completion(uintptr_t user_data, uint32_t result) {
    struct completion *c = (struct completion *)user_data;
#if defined(_WIN32)
    c->result = result;
    c->done = 1;
    SetEvent(c->event); /* publishes result and done to the waiting thread */
#else
    pthread_mutex_lock(&c->mutex);
    c->result = result;
    c->done = 1;
    pthread_cond_signal(&c->changed);
    pthread_mutex_unlock(&c->mutex);
#endif
}

/* Waits up to `milliseconds` for the completion; returns 1 once it has run. */
static int completion_wait(struct completion *c, unsigned milliseconds) {
#if defined(_WIN32)
    return WaitForSingleObject(c->event, milliseconds) == WAIT_OBJECT_0;
#else
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += milliseconds / 1000;
    until.tv_nsec += (long)(milliseconds % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&c->mutex);
    int rc = 0;
    while (!c->done && rc != ETIMEDOUT) rc = pthread_cond_timedwait(&c->changed, &c->mutex, &until);
    int done = c->done;
    pthread_mutex_unlock(&c->mutex);
    return done;
#endif
}

static const char *result_name(uint32_t result) {
    switch (result) {
        case RESULT_OK: return "RESULT_OK";
        case RESULT_INVALID_IMAGE: return "RESULT_INVALID_IMAGE";
        case RESULT_INVALID_ARGUMENT: return "RESULT_INVALID_ARGUMENT";
        case RESULT_PORT_OPEN_FAILED: return "RESULT_PORT_OPEN_FAILED";
        case RESULT_DOWNLOAD_FAILED: return "RESULT_DOWNLOAD_FAILED";
        case RESULT_BUSY: return "RESULT_BUSY";
        default: return "unknown result";
    }
}

static const char *failure_name(uint32_t failure) {
    switch (failure) {
        case DOWNLOAD_FAILURE_NONE: return "none";
        case DOWNLOAD_FAILURE_NO_REPLY: return "no reply";
        case DOWNLOAD_FAILURE_MALFORMED_REPLY: return "malformed reply";
        case DOWNLOAD_FAILURE_REFUSED: return "refused";
        case DOWNLOAD_FAILURE_WRITE_FAILED: return "write failed";
        case DOWNLOAD_FAILURE_CANCELLED: return "cancelled";
        case DOWNLOAD_FAILURE_STALE_REPLY: return "late reply";
        case DOWNLOAD_FAILURE_PORT_LOST: return "port lost";
        default: return "unknown";
    }
}

/* The whole file in memory; NULL when it cannot be read or is over 4 GiB. */
static uint8_t *read_image(const char *path, uint32_t *length) {
    FILE *file = fopen(path, "rb");
    if (file == NULL) return NULL;
    uint8_t *image = NULL;
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
    if (size > 0 && (unsigned long)size <= 0xFFFFFFFFul && fseek(file, 0, SEEK_SET) == 0) {
        image = (uint8_t *)malloc((size_t)size);
        if (image != NULL && fread(image, 1, (size_t)size, file) != (size_t)size) {
            free(image);
            image = NULL;
        }
    }
    fclose(file);
    if (image != NULL) *length = (uint32_t)size;
    return image;
}

/* One line whenever the segment, the attempt or the bytes done change, and one per failed attempt. */
static void print_progress(const DownloadStatus *now, DownloadStatus *shown) {
    if (now->failed_attempts != shown->failed_attempts) {
        printf("  attempt failed (%s); %u failed so far\n", failure_name(now->last_failure),
               (unsigned)now->failed_attempts);
    }
    if (now->segment != DOWNLOAD_SEGMENT_NONE &&
        (now->segment != shown->segment || now->attempt != shown->attempt || now->bytes_done != shown->bytes_done)) {
        unsigned percent =
            now->bytes_total == 0 ? 100u : (unsigned)((uint64_t)now->bytes_done * 100u / now->bytes_total);
        /* status.segment is the table entry; the entries go out as 2, 1, 0: segments 1/3 to 3/3. */
        printf("  segment %u/3 (entry %u), attempt %u: %u of %u bytes (%u %%)\n", 3u - (unsigned)now->segment,
               (unsigned)now->segment, (unsigned)now->attempt, (unsigned)now->bytes_done, (unsigned)now->bytes_total,
               percent);
    }
    *shown = *now;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s PORT IMAGE   (PORT n is COMn; on Linux the path in COMFLASH_COM<n>)\n", argv[0]);
        return 2;
    }
    char *end = NULL;
    unsigned long port = strtoul(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0' || port < 1 || port > 255) {
        fprintf(stderr, "%s: PORT must be a number from 1 to 255\n", argv[0]);
        return 2;
    }
    uint32_t length = 0;
    uint8_t *image = read_image(argv[2], &length);
    if (image == NULL) {
        fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[2]);
        return 2;
    }
    printf("comflash %d.%d.%d header\n", COMFLASH_VERSION_MAJOR, COMFLASH_VERSION_MINOR, COMFLASH_VERSION_PATCH);

    uint8_t info[8];
    uint32_t rc = get_fwinfo(image, length, info);
    if (rc != RESULT_OK) {
        printf("%s: not a valid image: 0x%08X %s\n", argv[2], (unsigned)rc, result_name(rc));
        free(image);
        return 1;
    }
    printf("%s: %u bytes, information record", argv[2], (unsigned)length);
    for (int i = 0; i < 8; ++i) printf(" %02X", (unsigned)info[i]);
    printf("\n");

    struct completion completion;
    if (!completion_init(&completion)) {
        fprintf(stderr, "%s: cannot create the completion's event\n", argv[0]);
        free(image);
        return 1;
    }
    uint32_t estimate = 0;
    /* The library reads the image in place until the completion has run: keep it until then. */
    rc = start_download((uint8_t)port, image, length, on_completion, (uintptr_t)&completion, &estimate);
    if (rc != RESULT_OK) {
        printf("start_download refused: 0x%08X %s\n", (unsigned)rc, result_name(rc));
        completion_destroy(&completion);
        free(image);
        return 1;
    }
    printf("downloading to COM%lu, estimated %u s\n", port, (unsigned)estimate);

    DownloadStatus shown = {0};
    shown.segment = DOWNLOAD_SEGMENT_NONE;
    DownloadStatus status;
    while (!completion_wait(&completion, 200)) {
        status.size = sizeof status;
        if (get_download_status(&status) == RESULT_OK) print_progress(&status, &shown);
    }
    /* The record is final once the completion has run. */
    status.size = sizeof status;
    if (get_download_status(&status) == RESULT_OK) {
        print_progress(&status, &shown);
        printf("ended: %u of 3 segments programmed, %u of %u bytes, %u failed attempts\n",
               (unsigned)status.segments_programmed, (unsigned)status.bytes_done, (unsigned)status.bytes_total,
               (unsigned)status.failed_attempts);
    }
    uint32_t result = completion.result;
    printf("result 0x%08X %s\n", (unsigned)result, result_name(result));

    completion_destroy(&completion);
    free(image);
    return result == RESULT_OK ? 0 : 1;
}
