#pragma once

// Readers that report on both standard streams: while a quiet_streams
// lives they go to /dev/null, and come back for the driver after it.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

struct quiet_streams {
    int out;
    int err;

    quiet_streams() {
        fflush(stdout);
        fflush(stderr);
        out = dup(1);
        err = dup(2);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    ~quiet_streams() {
        fflush(stdout);
        fflush(stderr);
        dup2(out, 1);
        dup2(err, 2);
        close(out);
        close(err);
    }
    quiet_streams(const quiet_streams &)             = delete;
    quiet_streams & operator=(const quiet_streams &) = delete;
};
