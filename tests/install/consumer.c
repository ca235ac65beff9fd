/* A host program built against an installed ZEL_filter. With WITH_SIMULATOR it
 * links the simulator build and drives one simulated wheel to a slot. */
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <ZEL_filter.h>
#ifdef WITH_SIMULATOR
#include <ZEL_filter_sim.h>
#endif

/* Checks the library's version string and product ID count, then either takes a simulated wheel
   from listing to close or just prints how many wheels are connected. A failed check exits with 1. */
int main(void) {
    int products[2] = {0, 0};
    if (strcmp(ZELGetSDKVersion(), "1, 7") != 0 || ZELGetProductIDs(products) != 2) {
        fprintf(stderr, "unexpected library identity\n");
        return 1;
    }
    printf("version %s, product IDs %04x %04x\n", ZELGetSDKVersion(), products[0], products[1]);
#ifdef WITH_SIMULATOR
    {
        ZELSIM_WHEEL sim;
        ZEL_INFO info;
        int handle, id = -1, position = -1, polls = 0;
        /* 50 ms; at most 100 such pauses bound the polling below to about 5 s. */
        struct timespec pause = {0, 50 * 1000000L};
        ZELSimDefaultWheel(&sim);
        sim.msPerSlot = 50;
        handle = ZELSimAddWheel(&sim);
        /* Order matters: ZELGetNum lists the wheel before its ID is looked up, and ZELGetProperty
           reads the slot count that ZELSetPosition needs to accept a position. */
        if (handle < 0 || ZELGetNum() != 1 || ZELGetID(0, &id) != ZEL_OK || ZELOpen(id) != ZEL_OK ||
            ZELGetProperty(id, &info) != ZEL_OK || ZELSetPosition(id, 3) != ZEL_OK) {
            fprintf(stderr, "simulated wheel not usable\n");
            return 1;
        }
        while (ZELGetPosition(id, &position) == ZEL_OK && position < 0 && polls++ < 100) nanosleep(&pause, NULL);
        ZELClose(id);
        /* The polling also ends on a failed read or when the pauses run out, so arrival is checked
           here. */
        if (position != 3 || ZELSimPosition(handle) != 3) {
            fprintf(stderr, "wheel at %d, simulator says %d\n", position, ZELSimPosition(handle));
            return 1;
        }
        printf("simulated wheel at position %d\n", position);
    }
#else
    printf("%d wheel(s) connected\n", ZELGetNum());
#endif
    printf("consumer ok\n");
    return 0;
}
