/*
 * basic.c: the calling order of ZEL_filter in one small host program.
 *
 * Lists the wheels, opens the first one, reads its slot count, moves it to its
 * last slot, polls until it has settled, and closes it again.
 *
 *   cc basic.c $(pkg-config --cflags --libs zel_filter) -o basic
 *
 * Built with -DWITH_SIMULATOR against libZEL_filter_sim.so instead, it first
 * plugs in two simulated wheels, so it runs without hardware. The Windows
 * zips carry it too, with the lines for MSVC and MinGW (examples/README.txt).
 */
#ifdef _WIN32
#include <windows.h> /* Sleep */
#else
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include <time.h>
#endif
#include <stdio.h>
#include <string.h>

#include <ZEL_filter.h>
#ifdef WITH_SIMULATOR
#include <ZEL_filter_sim.h>
#endif

static void sleep_ms(long ms) {
#ifdef _WIN32
    Sleep((DWORD)ms);
#else
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
#endif
}

/* Polls until the wheel has settled: a position of 0 or more, or a result
 * other than ZEL_OK. -1 with ZEL_OK means the wheel is still on its way (or
 * the library has just re-issued a move that stopped off target). */
static ZEL_ERROR_CODE wait_settled(int id, int* position, long timeout_ms) {
    long waited = 0;
    for (;;) {
        ZEL_ERROR_CODE rc = ZELGetPosition(id, position);
        if (rc != ZEL_OK || *position >= 0) return rc;
        if (waited >= timeout_ms) return ZEL_ERR_GENERAL;
        sleep_ms(100);
        waited += 100;
    }
}

int main(void) {
    ZEL_INFO info;
    ZEL_ERROR_CODE rc;
    int count, i, id = -1, position = -1, target;
    unsigned char major, minor, build;

#ifdef WITH_SIMULATOR
    ZELSIM_WHEEL sim;
    ZELSimDefaultWheel(&sim);
    memcpy(sim.alias, "DEMO", 4);
    ZELSimAddWheel(&sim);
    ZELSimDefaultWheel(&sim);
    sim.slots = 5;
    ZELSimAddWheel(&sim);
#endif

    printf("ZEL_filter %s\n", ZELGetSDKVersion());

    /* 1-2. List the wheels and learn their IDs. */
    count = ZELGetNum();
    printf("%d wheel(s) connected\n", count);
    for (i = 0; i < count; ++i) {
        int wheel_id;
        if (ZELGetID(i, &wheel_id) != ZEL_OK) continue;
        /* 3. The name of a wheel that is not open; SlotCount stays 0. */
        ZELGetProperty(wheel_id, &info);
        printf("  index %d: ID %d, %s\n", i, wheel_id, info.Name);
        if (id < 0) id = wheel_id;
    }
    if (id < 0) {
        printf("no wheel to move\n");
        return 0;
    }

    /* 4-5. Open the wheel, then read its slot count: moves need it. */
    rc = ZELOpen(id);
    if (rc != ZEL_OK) {
        fprintf(stderr, "ZELOpen(%d) failed: %d\n", id, rc);
        return 1;
    }
    rc = ZELGetProperty(id, &info);
    if (rc != ZEL_OK || info.SlotCount <= 0) {
        fprintf(stderr, "ZELGetProperty(%d) failed: %d\n", id, rc);
        ZELClose(id);
        return 1;
    }
    if (ZELGetFirmwareVersion(id, &major, &minor, &build) == ZEL_OK)
        printf("wheel %d: %s, %d slots, firmware %u.%u.%u\n", id, info.Name, info.SlotCount, major, minor, build);

    /* 6. The defaults (one-way, 3 re-issues, automatic error clearing) suit. */

    /* 7. Move to the last slot and poll until the wheel has settled. */
    target = info.SlotCount - 1;
    rc = ZELSetPosition(id, target);
    if (rc == ZEL_OK) rc = wait_settled(id, &position, 30000);
    if (rc == ZEL_ERR_FAULT) {
        int hw = 0;
        ZELGetHWErrorCode(id, &hw);
        fprintf(stderr, "wheel %d reports a fault (hardware error %d) at position %d\n", id, hw, position);
    } else if (rc != ZEL_OK) {
        fprintf(stderr, "moving wheel %d failed: %d\n", id, rc);
    } else {
        printf("wheel %d at position %d\n", id, position);
    }

    /* 8. Close the wheel. */
    ZELClose(id);
    return rc == ZEL_OK && position == target ? 0 : 1;
}
