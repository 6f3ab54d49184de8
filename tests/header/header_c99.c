/* The public header must stand alone in a strict C99 translation unit. */
#include "comflash.h"

static void COMFLASH_CALL on_done(uintptr_t user_data, uint32_t result) {
    (void)user_data;
    (void)result;
}

uint32_t header_c99_check(void);
uint32_t header_c99_check(void) {
    CompletionCallback callback = on_done;
    uint32_t codes[] = {
        RESULT_OK,  RESULT_INVALID_IMAGE, RESULT_INVALID_ARGUMENT, RESULT_PORT_OPEN_FAILED, RESULT_DOWNLOAD_FAILED,
        RESULT_BUSY};
    (void)callback;
    return codes[5] - 0xBABF0005u;
}
