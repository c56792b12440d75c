// sdcli: a developer's command line over the image stack, one subcommand per
// stage of the pipeline.

#include "stable-diffusion.h"

#include <cstdio>
#include <cstring>
#include <string>

static int usage() {
    fprintf(stderr,
            "usage: sdcli COMMAND [ARGS]\n"
            "  sysinfo     processor features and the physical core count\n");
    return 2;
}

static int cmd_sysinfo() {
    printf("%s", sd_get_system_info());
    printf("physical cores = %d\n", sd_get_num_physical_cores());
    return 0;
}

int main(int argc, char ** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string cmd = argv[1];
    if (cmd == "sysinfo") {
        return cmd_sysinfo();
    }
    return usage();
}
