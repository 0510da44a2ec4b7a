/*
 * Stand-in for the sensor maker's flash library, for machines where the real one is missing.
 *
 * It offers the same C functions with the same record layouts, but keeps each sensor's "flash" in
 * files: the folder named by TAVEX_FLASH_DIR holds one sub-folder per camera index ("0", "1", ...),
 * and a sub-folder may hold a file "serial" with the sensor's serial number, through which the
 * functions by serial number find it. Per device: marker.bin, rectify.bin, type.txt, extra.bin.
 *
 * Built twice: the latest build, and with TAVEX_FLASH_LEGACY the legacy build, which offers only
 * the three readers by index and reports nothing from them.
 */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Gives the exported functions default symbol visibility, so they stay visible from the shared
   object even when the build hides other symbols by default. */
#define EXPORT __attribute__((visibility("default")))
/* The legacy build uses only some of the helpers. */
#define INTERNAL static __attribute__((unused))

#pragma pack(push, 1)
/* Packed rectify record; only its first kHeaderSize bytes are stored in rectify.bin, followed by
   the grid. base_grid is never written to disk. After a read it points to g_grid, which holds rows
   * cols * 2 int32 values. */
typedef struct {
    float rot;
    float trans_x;
    float trans_y;
    float scale;
    int32_t padding[4];
    int32_t rows;
    int32_t cols;
    int32_t* base_grid;
} RectifyConfigFlash;

/* Packed marker record, stored byte for byte in marker.bin; a read accepts only a file of exactly
   its 44 bytes. */
typedef struct {
    int32_t x0;
    int32_t y0;
    int32_t dx;
    int32_t dy;
    float theta;
    int32_t ncol;
    int32_t nrow;
    int32_t width;
    int32_t height;
    int32_t lower_threshold;
    int32_t min_area;
} MarkerConfigFlash;
#pragma pack(pop)

/* These pin the packed layout to the record layouts the functions share with their callers. A size
   of 48 with base_grid at offset 40 also means the pointer must be 8 bytes, so this layout builds
   only on a 64-bit target. */
_Static_assert(sizeof(RectifyConfigFlash) == 48, "rectify record layout");
_Static_assert(offsetof(RectifyConfigFlash, rows) == 32, "rectify record layout");
_Static_assert(offsetof(RectifyConfigFlash, base_grid) == 40, "rectify record layout");
_Static_assert(sizeof(MarkerConfigFlash) == 44, "marker record layout");
_Static_assert(offsetof(MarkerConfigFlash, theta) == 16, "marker record layout");

/* kMaxGridSide and kMaxGridPoints must both hold: 1024 x 1024 passes exactly, while 4096 x 4096
   passes the side check but fails the point limit. kHeaderSize is the part of RectifyConfigFlash
   before base_grid. */
enum { kTextSize = 128, kMaxGridSide = 4096, kMaxGridPoints = 1 << 20, kHeaderSize = 40 };

/* Set only by EnableDebug; while it is false, debug prints nothing. */
static bool g_debug = false;
/* Held around every helper call made through WITH_INDEX and WITH_SERIAL, so the file operations
   and the swap of g_grid never interleave between threads. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
/* The grid of the last rectify read; valid until the next one. */
static int32_t* g_grid = NULL;

INTERNAL void debug(const char* what, const char* key) {
    if (g_debug) fprintf(stderr, "[flash] %s %s\n", what, key);
}

/* ---- paths ---------------------------------------------------------------------------------- */

INTERNAL const char* flash_dir(void) {
    /* An empty variable counts as unset, and then every lookup fails. */
    const char* dir = getenv("TAVEX_FLASH_DIR");
    return (dir && *dir) ? dir : NULL;
}

/* Builds "<dir>/<index>". snprintf returns the length it needed, so n >= size means the path was
   cut short, and the function then reports false. */
INTERNAL bool device_dir_of_index(long index, char* out, size_t size) {
    const char* dir = flash_dir();
    if (!dir || index < 0) return false;
    int n = snprintf(out, size, "%s/%ld", dir, index);
    return n > 0 && (size_t)n < size;
}

/* Reads a small whole file; returns its length or -1. */
INTERNAL long read_small_file(const char* path, void* buf, size_t size) {
    /* A file shorter than size still succeeds and returns its real length, so each caller compares
       the length itself. */
    FILE* f = fopen(path, "rb");
    if (!f) return -1;
    size_t n = fread(buf, 1, size, f);
    int extra = fgetc(f);
    fclose(f);
    if (extra != EOF) return -1; /* larger than the caller's record: not ours */
    return (long)n;
}

/* Trailing newlines, carriage returns and spaces are dropped, so a file holding "AB12\r\n" matches
   the serial "AB12". A file longer than kTextSize never matches. */
INTERNAL bool serial_matches(const char* device_dir, const char* serial) {
    char path[PATH_MAX];
    char text[kTextSize + 1];
    if (snprintf(path, sizeof path, "%s/serial", device_dir) >= (int)sizeof path) return false;
    long n = read_small_file(path, text, kTextSize);
    if (n < 0) return false;
    text[n] = '\0';
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) {
        text[--n] = '\0';
    }
    return strcmp(text, serial) == 0;
}

/* The device whose "serial" file holds `serial`; the lowest index wins when several do. */
INTERNAL bool device_dir_of_serial(const char* serial, char* out, size_t size) {
    const char* dir = flash_dir();
    if (!dir || !serial || !*serial) return false;
    /* readdir gives no order, so the loop keeps the smallest matching index rather than the first
       match it meets. */
    DIR* d = opendir(dir);
    if (!d) return false;
    long best = -1;
    struct dirent* entry;
    while ((entry = readdir(d)) != NULL) {
        char* end = NULL;
        errno = 0;
        /* Entries that do not parse fully as a non-negative decimal, such as ".", ".." or "3a",
           are skipped. */
        long index = strtol(entry->d_name, &end, 10);
        if (errno || end == entry->d_name || *end != '\0' || index < 0) continue;
        char candidate[PATH_MAX];
        if (snprintf(candidate, sizeof candidate, "%s/%s", dir, entry->d_name) >=
            (int)sizeof candidate)
            continue;
        if (serial_matches(candidate, serial) && (best < 0 || index < best)) best = index;
    }
    closedir(d);
    /* The returned path is rebuilt from the parsed index, not taken from the entry's name. */
    return best >= 0 && device_dir_of_index(best, out, size);
}

INTERNAL bool join(char* out, size_t size, const char* device_dir, const char* name) {
    int n = snprintf(out, size, "%s/%s", device_dir, name);
    return n > 0 && (size_t)n < size;
}

/* Writes through a temporary file and a rename, so a torn write never replaces a good record. */
INTERNAL bool write_file(const char* device_dir, const char* name, const void* a, size_t na,
                         const void* b, size_t nb) {
    /* The mkdir results are ignored, since an existing folder is fine; any real failure shows up
       at fopen. Because the index writers pass "<dir>/<index>" here, they create a device folder
       that does not exist yet. */
    const char* dir = flash_dir();
    if (!dir) return false;
    mkdir(dir, 0755);
    mkdir(device_dir, 0755);
    char path[PATH_MAX], tmp[PATH_MAX];
    if (!join(path, sizeof path, device_dir, name)) return false;
    /* The process id in the temporary name keeps two processes from sharing one temporary file. */
    if (snprintf(tmp, sizeof tmp, "%s.tmp%ld", path, (long)getpid()) >= (int)sizeof tmp)
        return false;
    FILE* f = fopen(tmp, "wb");
    if (!f) return false;
    /* When nb is zero the second fwrite is skipped, so b may be NULL. */
    bool ok = fwrite(a, 1, na, f) == na && (nb == 0 || fwrite(b, 1, nb, f) == nb);
    /* fclose is checked because buffered data is flushed there and can fail there. */
    ok = (fclose(f) == 0) && ok;
    if (ok) ok = rename(tmp, path) == 0;
    if (!ok) unlink(tmp);
    return ok;
}

/* ---- records -------------------------------------------------------------------------------- */

INTERNAL bool read_marker(const char* device_dir, MarkerConfigFlash* rec) {
    /* The data is read into a local copy, so a missing or wrong-sized file leaves *rec unchanged. */
    char path[PATH_MAX];
    MarkerConfigFlash stored;
    if (!rec || !join(path, sizeof path, device_dir, "marker.bin")) return false;
    if (read_small_file(path, &stored, sizeof stored) != (long)sizeof stored) return false;
    *rec = stored;
    return true;
}

INTERNAL bool save_marker(const char* device_dir, const MarkerConfigFlash* rec) {
    return rec && write_file(device_dir, "marker.bin", rec, sizeof *rec, NULL, 0);
}

/* Negative or oversized dimensions are rejected. Zero rows or columns are allowed and give an
   empty grid. The product is computed in 64 bits. */
INTERNAL bool grid_size_ok(int32_t rows, int32_t cols) {
    return rows >= 0 && cols >= 0 && rows <= kMaxGridSide && cols <= kMaxGridSide &&
           (int64_t)rows * cols <= kMaxGridPoints;
}

/* The file layout is a 40-byte header, then rows * cols * 2 int32 values, then nothing more. For
   example, rows 3 and cols 4 give 24 values, so the file is 40 + 96 = 136 bytes. */
INTERNAL bool read_rectify(const char* device_dir, RectifyConfigFlash* rec) {
    char path[PATH_MAX];
    if (!rec || !join(path, sizeof path, device_dir, "rectify.bin")) return false;
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    RectifyConfigFlash header;
    bool ok =
        fread(&header, 1, kHeaderSize, f) == kHeaderSize && grid_size_ok(header.rows, header.cols);
    int32_t* grid = NULL;
    size_t count = ok ? (size_t)header.rows * (size_t)header.cols * 2 : 0;
    if (ok) {
        /* An empty grid still gets one byte, so a NULL result here means only that malloc failed. */
        grid = malloc(count ? count * sizeof *grid : 1);
        ok = grid && fread(grid, sizeof *grid, count, f) == count && fgetc(f) == EOF;
    }
    fclose(f);
    if (!ok) {
        free(grid);
        return false;
    }
    /* The old grid is freed only after a full read succeeds. On any failure, g_grid and *rec are
       left unchanged. */
    free(g_grid);
    g_grid = grid;
    /* Only the header is copied, so base_grid is set separately to the grid just read. */
    memcpy(rec, &header, kHeaderSize);
    rec->base_grid = g_grid;
    return true;
}

INTERNAL bool save_rectify(const char* device_dir, const RectifyConfigFlash* rec) {
    if (!rec || !grid_size_ok(rec->rows, rec->cols)) return false;
    size_t count = (size_t)rec->rows * (size_t)rec->cols * 2;
    /* A zero-sized grid may have a NULL base_grid; a grid that has points may not. */
    if (count && !rec->base_grid) return false;
    /* The header goes out straight from the struct's first bytes, so the pointer itself is never
       stored. */
    return write_file(device_dir, "rectify.bin", rec, kHeaderSize, rec->base_grid,
                      count * sizeof(int32_t));
}

/* buf must hold kTextSize bytes. A file of exactly 128 bytes fills buf with no terminator, and a
   longer file is rejected. */
INTERNAL bool read_type(const char* device_dir, char* buf) {
    char path[PATH_MAX];
    char text[kTextSize];
    if (!buf || !join(path, sizeof path, device_dir, "type.txt")) return false;
    long n = read_small_file(path, text, sizeof text);
    if (n < 0) return false;
    memcpy(buf, text, (size_t)n);
    if (n < kTextSize) buf[n] = '\0';
    return true;
}

/* The name is cut at kTextSize bytes and stored without a terminator. */
INTERNAL bool save_type(const char* device_dir, const char* name) {
    if (!name) return false;
    size_t n = strnlen(name, kTextSize);
    return write_file(device_dir, "type.txt", name, n, NULL, 0);
}

/* extra.bin is a count byte followed by that many floats; a count byte of 3 means a 13-byte file.
   A caller may ask for fewer values than are stored, which copies the first ones, but asking for
   more fails. */
INTERNAL bool read_extra(const char* device_dir, float* vals, uint8_t count) {
    char path[PATH_MAX];
    unsigned char stored[1 + 255 * sizeof(float)];
    if (!join(path, sizeof path, device_dir, "extra.bin")) return false;
    long n = read_small_file(path, stored, sizeof stored);
    if (n < 1 || (size_t)n != 1 + stored[0] * sizeof(float)) return false;
    if (stored[0] < count || (count && !vals)) return false;
    memcpy(vals, stored + 1, count * sizeof(float));
    return true;
}

INTERNAL bool save_extra(const char* device_dir, const float* vals, uint8_t count) {
    if (count && !vals) return false;
    /* A count of zero writes a one-byte file. */
    unsigned char head = count;
    return write_file(device_dir, "extra.bin", &head, 1, vals, count * sizeof(float));
}

/* ---- exported functions -----------------------------------------------------------------------
 */

#define WITH_INDEX(index, body)                                             \
    do {                                                                    \
        char dev[PATH_MAX];                                                 \
        bool result = false;                                                \
        pthread_mutex_lock(&g_lock);                                        \
        if (device_dir_of_index((index), dev, sizeof dev)) result = (body); \
        pthread_mutex_unlock(&g_lock);                                      \
        RETURN_RESULT;                                                      \
    } while (0)

/* Like the index form, except that each call scans the whole flash folder, under the lock, for the
   serial. Nothing in these functions writes the "serial" file, so the functions by serial work
   only for devices that already have one. */
#define WITH_SERIAL(serial, body)                                             \
    do {                                                                      \
        char dev[PATH_MAX];                                                   \
        bool result = false;                                                  \
        pthread_mutex_lock(&g_lock);                                          \
        if (device_dir_of_serial((serial), dev, sizeof dev)) result = (body); \
        pthread_mutex_unlock(&g_lock);                                        \
        RETURN_RESULT;                                                        \
    } while (0)

#ifdef TAVEX_FLASH_LEGACY

/* The legacy build reports nothing: a caller sees only what the call left in its record. */
#define RETURN_RESULT (void)result

EXPORT void ReadMarkerConfig(long index, MarkerConfigFlash* rec) {
    debug("legacy read marker", "");
    WITH_INDEX(index, read_marker(dev, rec));
}

/* read_rectify changes the record only on success, so after a failure the caller's old contents
   remain. */
EXPORT void ReadRectifyConfig(long index, RectifyConfigFlash* rec) {
    debug("legacy read rectify", "");
    WITH_INDEX(index, read_rectify(dev, rec));
}

EXPORT void GetSensorType(long index, char* buf) {
    debug("legacy read type", "");
    WITH_INDEX(index, read_type(dev, buf));
}

#else

/* Each exported body then returns the helper's result, after the lock has been released. */
#define RETURN_RESULT return result

EXPORT bool ReadMarkerConfig(long index, MarkerConfigFlash* rec) {
    WITH_INDEX(index, read_marker(dev, rec));
}

EXPORT bool ReadRectifyConfig(long index, RectifyConfigFlash* rec) {
    WITH_INDEX(index, read_rectify(dev, rec));
}

EXPORT bool SaveRectifyConfig(long index, RectifyConfigFlash* rec) {
    WITH_INDEX(index, save_rectify(dev, rec));
}

/* buf must hold kTextSize bytes, as read_type requires. */
EXPORT bool GetSensorType(long index, char* buf) { WITH_INDEX(index, read_type(dev, buf)); }

EXPORT bool ReadExtraParams(long index, float* vals, uint8_t count) {
    WITH_INDEX(index, read_extra(dev, vals, count));
}

/* A NULL or empty serial fails before the folder is scanned. */
EXPORT bool GetSensorTypeSn(const char* serial, char* buf) {
    debug("read type of", serial);
    WITH_SERIAL(serial, read_type(dev, buf));
}

EXPORT bool ReadExtraParamsSn(const char* serial, float* vals, uint8_t count) {
    debug("read extra params of", serial);
    WITH_SERIAL(serial, read_extra(dev, vals, count));
}

EXPORT bool ReadRectifyConfigSn(const char* serial, RectifyConfigFlash* rec) {
    debug("read rectify record of", serial);
    WITH_SERIAL(serial, read_rectify(dev, rec));
}

EXPORT bool ReadMarkerConfigSn(const char* serial, MarkerConfigFlash* rec) {
    debug("read marker record of", serial);
    WITH_SERIAL(serial, read_marker(dev, rec));
}

EXPORT bool SaveMarkerConfigSn(const char* serial, MarkerConfigFlash* rec) {
    WITH_SERIAL(serial, save_marker(dev, rec));
}

EXPORT bool SaveRectifyConfigSn(const char* serial, RectifyConfigFlash* rec) {
    WITH_SERIAL(serial, save_rectify(dev, rec));
}

EXPORT bool SetSensorTypeSn(const char* serial, const char* name) {
    WITH_SERIAL(serial, save_type(dev, name));
}

EXPORT bool SaveExtraParamsSn(const char* serial, const float* vals, uint8_t count) {
    WITH_SERIAL(serial, save_extra(dev, vals, count));
}

#undef RETURN_RESULT
/* Redefined so that the writers by index below drop the result. */
#define RETURN_RESULT (void)result

/* The writers by index report nothing, as the maker's library does. */
EXPORT void SaveMarkerConfig(long index, MarkerConfigFlash* rec) {
    WITH_INDEX(index, save_marker(dev, rec));
}

EXPORT void SetSensorType(long index, const char* name) { WITH_INDEX(index, save_type(dev, name)); }

EXPORT void SaveExtraParams(long index, const float* vals, uint8_t count) {
    WITH_INDEX(index, save_extra(dev, vals, count));
}

/* Does not take the lock, and writes at most kTextSize bytes, terminator included. */
EXPORT void GetLibVersion(char* buf) {
    if (buf) snprintf(buf, kTextSize, "%s", "file-backed flash 1.0.0");
}

/* Afterwards, the functions by serial print one stderr line per call. */
EXPORT void EnableDebug(void) { g_debug = true; }

#endif
