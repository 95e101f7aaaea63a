/*
 * A minimal hiddev client of the rig's UPS gadget (ups-gadget.c), with the same
 * ioctls as the library and nothing else:
 *
 *   hid-exchange check COUNT [NODE]   identify the device, then COUNT exchanges,
 *                                     each checked against the gadget's answer
 *                                     function
 *   hid-exchange bench COUNT [NODE]   COUNT checked exchanges, timed: prints the
 *                                     median, 99th percentile and maximum in
 *                                     milliseconds
 *
 * NODE is the UPS's hiddev node (default /dev/usb/hiddev0); a node of another
 * vendor fails the identification.
 *
 * One exchange: HIDIOCSUSAGES and HIDIOCSREPORT on output report 0x90 with 63
 * bytes, then select(), a 10 ms pause and read() of hiddev_event records until
 * the 63 records of the answer (usage 0xFF8600FD) arrived. Records of another
 * usage, the reports the gadget sends on its own, are counted and passed over.
 * Exits non-zero on any failure.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/hiddev.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#define DEFAULT_NODE "/dev/usb/hiddev0"
#define VENDOR_ID 0x0B2C
#define DATA_LENGTH 63
#define OUTPUT_REPORT_ID 0x90
/* A hiddev usage code has the usage page in its high 16 bits and the usage in its low 16: here
   page 0xFF86, usage 0xFD. */
#define ROW_USAGE 0xFF8600FDu
#define SERIAL_USAGE 0x008400FFu

/* Does not return, so callers need no error path after it. It prints errno, so nothing that may
   change errno can come between the failed call and this one. */
static int fail(const char* what)
{
    fprintf(stderr, "hid-exchange: %s: %s\n", what, strerror(errno));
    exit(1);
}

/* The monotonic clock keeps a change of the system time out of the measured differences. */
static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void identify(int node)
{
    struct hiddev_devinfo info;
    if (ioctl(node, HIDIOCGDEVINFO, &info) < 0)
        fail("HIDIOCGDEVINFO");
    if (((unsigned)info.vendor & 0xFFFF) != VENDOR_ID) {
        fprintf(stderr, "hid-exchange: the node's device is of vendor 0x%04x, not 0x%04x\n",
                (unsigned)info.vendor & 0xFFFF, VENDOR_ID);
        exit(1);
    }
    if (ioctl(node, HIDIOCINITREPORT, 0) < 0)
        fail("HIDIOCINITREPORT");
    struct hiddev_usage_ref usage = {.report_type = HID_REPORT_TYPE_FEATURE,
                                     .report_id = HID_REPORT_ID_UNKNOWN,
                                     .usage_code = SERIAL_USAGE};
    if (ioctl(node, HIDIOCGUSAGE, &usage) < 0)
        fail("HIDIOCGUSAGE iSerialNumber");
    struct hiddev_string_descriptor serial = {.index = usage.value};
    if (ioctl(node, HIDIOCGSTRING, &serial) < 0)
        fail("HIDIOCGSTRING");
    printf("hid-exchange: bus %u vendor 0x%04x product 0x%04x version 0x%04x, %u applications, serial index %d "
           "\"%s\", USB bus %u device %u\n",
           info.bustype, (unsigned)info.vendor & 0xFFFF, (unsigned)info.product & 0xFFFF,
           (unsigned)info.version & 0xFFFF, info.num_applications, usage.value, serial.value, info.busnum,
           info.devnum);
}

/* Records of another usage than the answer's, passed over. */
static unsigned long other_records;

/* Sends one 63-byte message and collects the answer's 63 data bytes; returns the number of reads. */
static int exchange(int node, const uint8_t* message, uint8_t* answer)
{
    struct hiddev_usage_ref_multi values = {.uref = {.report_type = HID_REPORT_TYPE_OUTPUT,
                                                     .report_id = OUTPUT_REPORT_ID,
                                                     .field_index = 0,
                                                     .usage_index = 0},
                                            .num_values = DATA_LENGTH};
    for (int i = 0; i < DATA_LENGTH; ++i)
        values.values[i] = message[i];
    if (ioctl(node, HIDIOCSUSAGES, &values) < 0)
        fail("HIDIOCSUSAGES");
    struct hiddev_report_info report = {
        .report_type = HID_REPORT_TYPE_OUTPUT, .report_id = OUTPUT_REPORT_ID, .num_fields = 1};
    if (ioctl(node, HIDIOCSREPORT, &report) < 0)
        fail("HIDIOCSREPORT");

    int received = 0, reads = 0;
    while (received < DATA_LENGTH) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(node, &readable);
        struct timeval limit = {2, 0};
        int ready = select(node + 1, &readable, NULL, NULL, &limit);
        if (ready < 0)
            fail("select");
        if (ready == 0) {
            fprintf(stderr, "hid-exchange: no answer within 2 s (%d of %d records)\n", received, DATA_LENGTH);
            exit(1);
        }
        usleep(10000);
        struct hiddev_event records[64];
        ssize_t n = read(node, records, sizeof records);
        if (n < 0)
            fail("read");
        ++reads;
        for (ssize_t i = 0; i < n / (ssize_t)sizeof records[0]; ++i) {
            if (records[i].hid != ROW_USAGE)
                ++other_records;
            else if (received < DATA_LENGTH)
                answer[received++] = (uint8_t)records[i].value;
        }
    }
    return reads;
}

static void check_answer(const uint8_t* message, const uint8_t* answer, int number)
{
    for (int i = 0; i < DATA_LENGTH; ++i) {
        /* The key grows with the position, so swapped or shifted bytes show up as well: a message
           byte 0x00 gives 0xA5 at position 0 and 0xE3 at position 62, while 0xFF at position 1
           gives 0x59. */
        uint8_t expected = message[i] ^ (uint8_t)(0xA5 + i);
        if (answer[i] != expected) {
            fprintf(stderr, "hid-exchange: exchange %d byte %d: 0x%02x, expected 0x%02x\n", number, i, answer[i],
                    expected);
            exit(1);
        }
    }
}

static int compare_doubles(const void* a, const void* b)
{
    double x = *(const double*)a, y = *(const double*)b;
    /* Gives 1, 0 or -1. A difference converted to int would make times less than 1 ms apart look
       equal. */
    return (x > y) - (x < y);
}

int main(int argc, char** argv)
{
    if ((argc != 3 && argc != 4) || (strcmp(argv[1], "check") != 0 && strcmp(argv[1], "bench") != 0)) {
        fprintf(stderr, "usage: %s check|bench COUNT [NODE]\n", argv[0]);
        return 2;
    }
    int count = atoi(argv[2]);
    if (count < 1)
        count = 1;
    const char* path = argc == 4 ? argv[3] : DEFAULT_NODE;
    int node = open(path, O_RDWR);
    if (node < 0)
        fail(path);
    identify(node);

    double* times = calloc((size_t)count, sizeof *times);
    int split = 0, most_reads = 1;
    srand(12345);
    for (int k = 0; k < count; ++k) {
        uint8_t message[DATA_LENGTH], answer[DATA_LENGTH];
        for (int i = 0; i < DATA_LENGTH; ++i)
            message[i] = (uint8_t)rand();
        double start = now_ms();
        int reads = exchange(node, message, answer);
        times[k] = now_ms() - start;
        check_answer(message, answer, k);
        if (reads > 1)
            ++split;
        if (reads > most_reads)
            most_reads = reads;
    }
    printf("hid-exchange: %d exchanges answered exactly; %d needed more than one read (at most %d); "
           "%lu records of other usages passed over\n",
           count, split, most_reads, other_records);
    if (strcmp(argv[1], "bench") == 0) {
        qsort(times, (size_t)count, sizeof *times, compare_doubles);
        int p99 = (int)(0.99 * (count - 1) + 0.5);
        printf("BENCH c-ioctls median_ms=%.3f p99_ms=%.3f max_ms=%.3f n=%d\n", times[(count - 1) / 2], times[p99],
               times[count - 1], count);
    }
    free(times);
    close(node);
    return 0;
}
