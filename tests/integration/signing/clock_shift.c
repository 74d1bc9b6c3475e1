/* Preloaded into the publisher and the headless host to give them a wrong wall clock, the one fault of a
   machine a test cannot make otherwise: the realtime clock reads VAELORA_CLOCK_SHIFT seconds (a whole
   number, negative for a clock behind) away from the real one. Other clocks are left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static long long clock_shift(void) {
    const char* text = getenv("VAELORA_CLOCK_SHIFT");
    return text != NULL ? strtoll(text, NULL, 10) : 0;
}

int clock_gettime(clockid_t id, struct timespec* time) {
    static int (*real)(clockid_t, struct timespec*) = NULL;
    if (real == NULL) {
        real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    }
    const int result = real(id, time);
    if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
        time->tv_sec += (time_t)clock_shift();
    }
    return result;
}

int gettimeofday(struct timeval* restrict time, void* restrict zone) {
    struct timespec now;
    (void)zone;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return -1;
    }
    time->tv_sec = now.tv_sec;
    time->tv_usec = now.tv_nsec / 1000;
    return 0;
}

time_t time(time_t* out) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return (time_t)-1;
    }
    if (out != NULL) {
        *out = now.tv_sec;
    }
    return now.tv_sec;
}
