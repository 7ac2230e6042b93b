/* Preloaded into a test's child process: counts its syncs, and may make each one slow, as a slow disk does.
   The count is read through synced_so_far(); KAVO_TEST_SYNC_MS delays every sync by that many ms. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

static long syncs;

long synced_so_far(void) { return __atomic_load_n(&syncs, __ATOMIC_SEQ_CST); }

static int counted(const char *name, int fd) {
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, name);
    int result = real(fd);
    const char *ms = getenv("KAVO_TEST_SYNC_MS");
    if (ms) {
        double delay = atof(ms) / 1000;
        struct timespec left = {(time_t)delay, (long)((delay - (time_t)delay) * 1e9)};
        while (nanosleep(&left, &left) != 0) {}
    }
    __atomic_add_fetch(&syncs, 1, __ATOMIC_SEQ_CST);
    return result;
}

int fsync(int fd) { return counted("fsync", fd); }
int fdatasync(int fd) { return counted("fdatasync", fd); }
