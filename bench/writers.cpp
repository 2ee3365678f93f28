// Runs one image writer the way the install thread does: open the target,
// write the image, release (flush) the target. bench/writers times it
// beside the reference tools.
//
//   vellix_bench_writers raw|gz|sparse IMAGE TARGET
//   vellix_bench_writers inflater
//
// BUFFER_MB in the environment sets BUFFER_SIZE in MiB (default 64, as
// start-up leaves it on most boards; 8 is that of the small boards).
// Prints "<seconds> <peak RSS KiB>" on success; exit status 1 on failure.
// The second form prints the gzip inflater the build uses.
#include "engine/writers/devio_util.h"
#include "engine/writers/fs_write.h"
#include "engine/writers/gzip_stream.h"
#include "engine/writers/mmc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <sys/stat.h>

static double now_seconds()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "inflater") == 0) {
        printf("%s\n", gzip_inflater_name(gzip_default_inflater()));
        return 0;
    }
    if (argc != 4) {
        fprintf(stderr, "usage: %s raw|gz|sparse IMAGE TARGET | inflater\n", argv[0]);
        return 2;
    }
    const char *kind = argv[1], *image = argv[2], *target = argv[3];
    if (const char *mb = getenv("BUFFER_MB"); mb && *mb) {
        char *end = nullptr;
        const unsigned long n = strtoul(mb, &end, 10);
        if (*end != '\0' || n == 0 || n > 4095) {
            fprintf(stderr, "BUFFER_MB must be a whole number of MiB from 1 to 4095\n");
            return 2;
        }
        BUFFER_SIZE = static_cast<uint32_t>(n * 1024 * 1024);
    }
    const double start = now_seconds();

    int blk = 0;
    int64_t part_size = get_disk_capacity(target, &blk, nullptr) * 512;
    if (!blk)
        part_size = INT64_MAX / 2; // a file target grows with what is written
    if (mmc_open(target) < 0) {
        fprintf(stderr, "cannot open %s\n", target);
        return 1;
    }
    FILE *f = fopen(image, "rb");
    struct stat st;
    if (!f || fstat(fileno(f), &st) != 0) {
        fprintf(stderr, "cannot open %s\n", image);
        return 1;
    }
    int ret;
    if (strcmp(kind, "gz") == 0)
        ret = write_raw_gz(target, 0, part_size, f, st.st_size, image, "root", 1, 1);
    else
        ret = write_image(target, 0, part_size, f, st.st_size, image, "root", 1, 1);
    fclose(f);
    mmc_release();
    const double elapsed = now_seconds() - start;
    if (ret != 0) {
        fprintf(stderr, "writer failed: %d\n", ret);
        return 1;
    }
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("%.3f %ld\n", elapsed, ru.ru_maxrss);
    return 0;
}
