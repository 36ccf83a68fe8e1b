// Loaded into a repair with LD_PRELOAD, it turns every request to put a file
// on disk into a no-op: what the repair costs without its durability.

#include <sys/types.h>

extern "C" {

int fsync(int)
{
    return 0;
}

int fdatasync(int)
{
    return 0;
}

int sync_file_range(int, off_t, off_t, unsigned int)
{
    return 0;
}

} // extern "C"
