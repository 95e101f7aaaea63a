/*
 * A Norvia UPS played by a USB gadget, for the kernel rig.
 *
 * Runs inside the rig's virtual machine, on the dummy USB controller: it sets up
 * a configfs gadget with vendor 0x0B2C whose one function is a FunctionFS HID
 * interface served by this program, binds it, and from then on answers the
 * host's control requests and output reports. The host side of the same
 * machine sees it through the kernel's usbhid and hiddev drivers as
 * /dev/usb/hiddev0 (or the next free hiddev number, when another device with a
 * hiddev node came first).
 *
 *   ups-gadget PRODUCT_ID SERIAL CONTROL_SOCKET [UDC]
 *
 * UDC names the controller in /sys/class/udc to bind to; without it the
 * gadget takes the first in name order.
 *
 * Its lines on standard error begin with the machine's uptime, as the guest
 * job's own do.
 *
 * The UPS's reports (65-byte report descriptor below):
 *   - feature report 1 (Power Device page 0x84): iSerialNumber (usage 0xFF),
 *     the index of the serial string: 3, as configfs numbers the gadget's
 *     strings manufacturer 1, product 2, serial number 3;
 *   - input report 0x0C (Battery System page 0x85, usage 0x66
 *     RemainingCapacity): one byte, 0 to 100, a report the UPS sends of its
 *     own accord (below); the kernel's hiddev queues it as one record of usage
 *     0x00850066 on every open descriptor, between the answers' records;
 *   - output report 0x90 (vendor page 0xFF86): 63 bytes, the host's message;
 *   - input report 0x89 (vendor page 0xFF86, usage 0xFD): 63 bytes, the answer.
 *
 * The answer to an output report whose 63 data bytes are m[0..62] is, for
 * i = 0..62:
 *
 *     answer[i] = m[i] XOR (0xA5 + i) (mod 256)
 *
 * m holds all 63 bytes the kernel sent: a host that set fewer values sends
 * what earlier writes left in the kernel's copy of the report behind them.
 *
 * Each answer is due a time after its own report arrived (at once, or its
 * delay) and answers are sent in the order of the times they are due, so an
 * answer held back for a while lets the answers to later reports overtake it.
 *
 * Like a real UPS, the gadget also speaks on its own: from its start it sends
 * input report 0x0C every 50 ms on the same interrupt IN endpoint as the
 * answers, whatever the host writes. One thread sends both, one whole report
 * per write, so a report of its own comes before or after an answer, never
 * inside one. The remaining capacity it carries counts down from 100 by one
 * per report (after 0 comes 100 again). The host's controller takes reports
 * from the endpoint only while a descriptor of the node is open: until then
 * the next report waits on the endpoint, and the answers wait behind it.
 *
 * Behaviours, chosen by a test through CONTROL_SOCKET (a Unix stream socket):
 * a client connects, sends one command line and reads the reply line ("ok ..."
 * or "error ...", sent once the command has taken effect), after which the
 * gadget closes the connection; "received" sends data after its line.
 *   answer             answer every output report at once (the start
 *                      behaviour); also forgets a pending delay-next,
 *                      drop-next or hold-next, sends the held answers and
 *                      ends a stall-out
 *   silent             answer no output report
 *   delay MS           answer every output report MS milliseconds after it
 *                      arrived
 *   delay-next MS      answer the next output report MS milliseconds after it
 *                      arrived; the reports after it as before
 *   drop-next          do not answer the next output report; the reports
 *                      after it as before
 *   hold-next          hold the answer to the next output report until
 *                      "release"; the reports after it as before
 *   release            send the held answers now
 *   stall-out MS       take no output report for MS milliseconds from now:
 *                      the OUT endpoint is not read, so the host's controller
 *                      keeps its report and the kernel's HIDIOCSREPORT waits
 *                      for it; the reply comes once no read of the endpoint
 *                      is waiting any more. "stall-out 0" ends a stall
 *   unplug             unbind from the controller (an empty line to UDC): the
 *                      device leaves the bus
 *   replug             bind to the controller again
 *   reports            reply "ok N": the number of output reports received
 *                      so far
 *   received FIRST     reply "ok N", then the N output reports received from
 *                      number FIRST on (counting from 0), 64 bytes each as
 *                      they came (0x90 and the 63 data bytes)
 *   answers            reply "ok N": the number of answers sent so far (taken
 *                      by the host's controller)
 *   answers-before R   reply "ok N": the number of answers the gadget had begun
 *                      to send (taken from its queue for the IN endpoint, which
 *                      comes before the host can have any of it) when output
 *                      report R arrived (counting from 0)
 *   await-answers N MS wait until N answers have been sent in all, then reply
 *                      "ok N"; "error ..." when MS milliseconds pass first
 *   await-idle MS      wait until no answer is waiting to be sent, then reply
 *                      "ok"; "error ..." when MS milliseconds pass first
 *   speak-every MS     send a report of its own (0x0C) every MS milliseconds,
 *                      the first MS milliseconds from now (MS > 0; the start
 *                      behaviour is "speak-every 50")
 *   speak-stop         send no more reports of its own on a timer
 *   speak-before-next  send the answer to the next output report right behind
 *                      a report of its own, one write after the other (also
 *                      when speaking is stopped); "answer" forgets it
 *   spoken             reply "ok N": the number of reports of its own sent so
 *                      far (taken by the host's controller)
 *   await-spoken N MS  wait until N reports of its own have been sent in all,
 *                      then reply "ok N"; "error ..." when MS milliseconds
 *                      pass first
 */
#define _GNU_SOURCE
#include <endian.h>
#include <errno.h>
#include <math.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <dirent.h>

#define VENDOR_ID 0x0B2C
#define GADGET_DIR "/sys/kernel/config/usb_gadget/norvia"
#define FFS_NAME "ups"
#define FFS_MOUNT "/dev/ffs-ups"

#define REPORT_LENGTH 64   /* report ID and 63 data bytes; the endpoints' packet size */
#define DATA_LENGTH 63
#define FEATURE_REPORT_ID 0x01
#define INPUT_REPORT_ID 0x89
#define OUTPUT_REPORT_ID 0x90
#define SPOKEN_REPORT_ID 0x0C
#define SPOKEN_REPORT_LENGTH 2   /* report ID and the remaining capacity */
#define FULL_CAPACITY 100
#define SPEAK_START_PERIOD_MS 50
#define SERIAL_STRING_INDEX 3

#define HID_DT_HID 0x21
#define HID_DT_REPORT 0x22
#define HID_REQ_GET_REPORT 0x01
#define HID_REQ_SET_REPORT 0x09
#define HID_REQ_SET_IDLE 0x0A
#define HID_REQ_SET_PROTOCOL 0x0B
#define HID_REPORT_TYPE_INPUT 1
#define HID_REPORT_TYPE_FEATURE 3

static const uint8_t report_descriptor[] = {
    0x05, 0x84,                   /* Usage Page (Power Device) */
    0x09, 0x04,                   /* Usage (UPS) */
    0xA1, 0x01,                   /* Collection (Application) */
    0x85, FEATURE_REPORT_ID,      /*   Report ID 1 */
    0x09, 0xFF,                   /*   Usage (iSerialNumber) */
    0x15, 0x00,                   /*   Logical Minimum 0 */
    0x26, 0xFF, 0x00,             /*   Logical Maximum 255 */
    0x75, 0x08,                   /*   Report Size 8 */
    0x95, 0x01,                   /*   Report Count 1 */
    0xB1, 0x03,                   /*   Feature (Constant, Variable) */
    0x05, 0x85,                   /*   Usage Page (Battery System) */
    0x85, SPOKEN_REPORT_ID,       /*   Report ID 0x0C */
    0x09, 0x66,                   /*   Usage (RemainingCapacity) */
    0x25, FULL_CAPACITY,          /*   Logical Maximum 100 */
    0x95, 0x01,                   /*   Report Count 1 */
    0x81, 0x02,                   /*   Input (Data, Variable, Absolute) */
    0xC0,                         /* End Collection */
    0x06, 0x86, 0xFF,             /* Usage Page (vendor 0xFF86) */
    0x09, 0x01,                   /* Usage 1 */
    0xA1, 0x01,                   /* Collection (Application) */
    0x85, INPUT_REPORT_ID,        /*   Report ID 0x89 */
    0x09, 0xFD,                   /*   Usage 0xFD */
    0x15, 0x00,                   /*   Logical Minimum 0 */
    0x26, 0xFF, 0x00,             /*   Logical Maximum 255 */
    0x75, 0x08,                   /*   Report Size 8 */
    0x95, DATA_LENGTH,            /*   Report Count 63 */
    0x81, 0x02,                   /*   Input (Data, Variable, Absolute) */
    0x85, OUTPUT_REPORT_ID,       /*   Report ID 0x90 */
    0x09, 0xFE,                   /*   Usage 0xFE */
    0x95, DATA_LENGTH,            /*   Report Count 63 */
    0x91, 0x02,                   /*   Output (Data, Variable, Absolute) */
    0xC0,                         /* End Collection */
};

struct hid_class_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdHID;
    uint8_t bCountryCode;
    uint8_t bNumDescriptors;
    uint8_t bReportDescriptorType;
    uint16_t wReportDescriptorLength;
} __attribute__((packed));

struct speed_descriptors {
    struct usb_interface_descriptor interface;
    struct hid_class_descriptor hid;
    struct usb_endpoint_descriptor_no_audio in;   /* ep1 */
    struct usb_endpoint_descriptor_no_audio out;  /* ep2 */
} __attribute__((packed));

static struct hid_class_descriptor hid_descriptor(void)
{
    struct hid_class_descriptor d = {
        .bLength = sizeof d,
        .bDescriptorType = HID_DT_HID,
        .bcdHID = htole16(0x0111),
        .bCountryCode = 0,
        .bNumDescriptors = 1,
        .bReportDescriptorType = HID_DT_REPORT,
        .wReportDescriptorLength = htole16(sizeof report_descriptor),
    };
    return d;
}

/* bInterval counts frames at full speed and 2^(n-1) microframes at high speed: 1 ms both. */
static struct speed_descriptors speed_descriptors(uint8_t interval)
{
    struct speed_descriptors d = {
        .interface = {
            .bLength = USB_DT_INTERFACE_SIZE,
            .bDescriptorType = USB_DT_INTERFACE,
            .bInterfaceNumber = 0,
            .bNumEndpoints = 2,
            .bInterfaceClass = USB_CLASS_HID,
            .iInterface = 0,
        },
        .hid = hid_descriptor(),
        .in = {
            .bLength = USB_DT_ENDPOINT_SIZE,
            .bDescriptorType = USB_DT_ENDPOINT,
            .bEndpointAddress = 1 | USB_DIR_IN,
            .bmAttributes = USB_ENDPOINT_XFER_INT,
            .wMaxPacketSize = htole16(REPORT_LENGTH),
            .bInterval = interval,
        },
        .out = {
            .bLength = USB_DT_ENDPOINT_SIZE,
            .bDescriptorType = USB_DT_ENDPOINT,
            .bEndpointAddress = 2 | USB_DIR_OUT,
            .bmAttributes = USB_ENDPOINT_XFER_INT,
            .wMaxPacketSize = htole16(REPORT_LENGTH),
            .bInterval = interval,
        },
    };
    return d;
}

/* ------------------------------------------------------------------------- */
/* State shared by the threads */

enum behaviour { ANSWER, SILENT, DELAY };
/* What happens to the next output report only, before the standing behaviour applies again. */
enum next_report { AS_USUAL, DELAY_NEXT, DROP_NEXT, HOLD_NEXT };

/* An answer waiting to be sent, due at a time of CLOCK_MONOTONIC, or HELD until released. */
struct pending_answer {
    double due_ms;
    int spoken_first;  /* a report of its own goes out right before it */
    uint8_t report[REPORT_LENGTH];
};
#define MAX_PENDING_ANSWERS 256
#define HELD INFINITY

static pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;
/* Signalled under state_lock when an answer is queued, sent or given up, and when the reports
   thread begins a stall of the OUT endpoint or a stall is changed. */
static pthread_cond_t state_changed;
static enum behaviour behaviour = ANSWER;
static int delay_ms;
static enum next_report next_report = AS_USUAL;
static int next_delay_ms;
static int speak_before_next;
/* Reports of its own: every speak_period_ms (0: none on a timer), the next one due at
   next_spoken_ms of CLOCK_MONOTONIC; spoken_sent counts those taken by the host's controller. */
static int speak_period_ms = SPEAK_START_PERIOD_MS;
static double next_spoken_ms;
static unsigned long spoken_sent;
static uint8_t remaining_capacity = FULL_CAPACITY;
static unsigned long reports_received;
static unsigned long answers_sent;
/* Answers taken from the queue to be sent: sent, being sent, or given up. */
static unsigned long answers_begun;
/* Every output report received, in the order they came (reports_received of them), with the
   number of answers begun before it came. */
struct received_report {
    uint8_t report[REPORT_LENGTH];
    unsigned long answers_begun_before;
};
static struct received_report* received_reports;
static unsigned long received_capacity;
/* The OUT endpoint is not read before this time of CLOCK_MONOTONIC. stall_requests counts the
   stall-out commands; stalls_begun is the count the reports thread had seen when it last stopped
   reading for a stall. */
static double out_stalled_until_ms;
static unsigned long stall_requests;
static unsigned long stalls_begun;
static pthread_t reports_thread;
/* Sorted by due time; answers_in_flight counts the one being written to ep1. */
static struct pending_answer pending[MAX_PENDING_ANSWERS];
static int pending_count;
static int answers_in_flight;
static uint8_t last_input_report[REPORT_LENGTH] = {INPUT_REPORT_ID};
static char udc_name[256];
static int ep_in = -1, ep_out = -1;

static double uptime_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_BOOTTIME, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

/* One line on standard error: "ups-gadget: [UPTIME s] ...". */
static void say(const char* format, ...)
{
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    fprintf(stderr, "ups-gadget: [%.2f s] %s\n", uptime_s(), text);
}

static void die(const char* what)
{
    say("%s: %s; ending", what, strerror(errno));
    exit(1);
}

static void write_text(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        die(path);
    ssize_t n = write(fd, text, strlen(text));
    if (n != (ssize_t)strlen(text))
        die(path);
    close(fd);
}

static void write_attribute(const char* relative_path, const char* format, ...)
{
    char path[256], text[256];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    snprintf(path, sizeof path, "%s/%s", GADGET_DIR, relative_path);
    write_text(path, text);
}

static void make_dir(const char* path)
{
    if (mkdir(path, 0755) < 0 && errno != EEXIST)
        die(path);
}

static void sleep_ms(int ms)
{
    struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) < 0 && errno == EINTR) {
    }
}

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* A time of CLOCK_MONOTONIC in milliseconds, as a deadline for pthread_cond_timedwait. */
static struct timespec monotonic_time(double ms)
{
    long long ns = (long long)(ms * 1e6);
    struct timespec t = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
    return t;
}

/* ------------------------------------------------------------------------- */
/* Gadget set-up: configfs, FunctionFS, the controller */

/* The controller the command line names, or else the first in name order (dummy_udc.0). */
static void find_udc(const char* named)
{
    if (named != NULL) {
        snprintf(udc_name, sizeof udc_name, "%s", named);
        return;
    }
    DIR* dir = opendir("/sys/class/udc");
    if (dir == NULL)
        die("/sys/class/udc");
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        if (entry->d_name[0] != '.' && (udc_name[0] == '\0' || strcmp(entry->d_name, udc_name) < 0))
            snprintf(udc_name, sizeof udc_name, "%s", entry->d_name);
    }
    closedir(dir);
    if (udc_name[0] == '\0') {
        say("no USB device controller in /sys/class/udc");
        exit(1);
    }
}

static void create_gadget(unsigned product_id, const char* serial)
{
    make_dir(GADGET_DIR);
    write_attribute("idVendor", "0x%04x", VENDOR_ID);
    write_attribute("idProduct", "0x%04x", product_id);
    write_attribute("bcdDevice", "0x0100");
    write_attribute("bcdUSB", "0x0200");
    make_dir(GADGET_DIR "/strings/0x409");
    write_attribute("strings/0x409/manufacturer", "Norvia");
    write_attribute("strings/0x409/product", "Norvia UPS");
    write_attribute("strings/0x409/serialnumber", "%s", serial);
    make_dir(GADGET_DIR "/configs/c.1");
    write_attribute("configs/c.1/MaxPower", "100");
    make_dir(GADGET_DIR "/functions/ffs." FFS_NAME);
    if (symlink(GADGET_DIR "/functions/ffs." FFS_NAME, GADGET_DIR "/configs/c.1/ffs." FFS_NAME) < 0 &&
        errno != EEXIST)
        die("link the function into the configuration");
    make_dir(FFS_MOUNT);
    if (mount(FFS_NAME, FFS_MOUNT, "functionfs", 0, NULL) < 0)
        die("mount functionfs");
}

static int open_ep0_with_descriptors(void)
{
    struct {
        struct usb_functionfs_descs_head_v2 header;
        uint32_t fs_count;
        uint32_t hs_count;
        struct speed_descriptors fs;
        struct speed_descriptors hs;
    } __attribute__((packed)) descriptors = {
        .header = {
            .magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2),
            .length = htole32(sizeof descriptors),
            .flags = htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC),
        },
        .fs_count = htole32(4),
        .hs_count = htole32(4),
        .fs = speed_descriptors(1),
        .hs = speed_descriptors(4),
    };
    struct usb_functionfs_strings_head strings = {
        .magic = htole32(FUNCTIONFS_STRINGS_MAGIC),
        .length = htole32(sizeof strings),
        .str_count = 0,
        .lang_count = 0,
    };

    int ep0 = open(FFS_MOUNT "/ep0", O_RDWR);
    if (ep0 < 0)
        die(FFS_MOUNT "/ep0");
    if (write(ep0, &descriptors, sizeof descriptors) != (ssize_t)sizeof descriptors)
        die("write the descriptors to ep0");
    if (write(ep0, &strings, sizeof strings) != (ssize_t)sizeof strings)
        die("write the strings to ep0");
    return ep0;
}

/* ------------------------------------------------------------------------- */
/* Control requests (ep0) */

static void reply_in(int ep0, const void* data, size_t length, uint16_t requested)
{
    if (length > requested)
        length = requested;
    if (write(ep0, data, length) < 0)
        say("control reply: %s", strerror(errno));
}

/* FunctionFS stalls a request when ep0 is used against the request's direction. */
static void stall(int ep0, const struct usb_ctrlrequest* setup)
{
    uint8_t none;
    if (setup->bRequestType & USB_DIR_IN)
        (void)!read(ep0, &none, 0);
    else
        (void)!write(ep0, &none, 0);
}

static void acknowledge_out(int ep0, const struct usb_ctrlrequest* setup)
{
    uint8_t data[256];
    size_t length = le16toh(setup->wLength);
    if (length > sizeof data)
        length = sizeof data;
    if (read(ep0, data, length) < 0)
        say("control acknowledge: %s", strerror(errno));
}

static void handle_get_report(int ep0, const struct usb_ctrlrequest* setup)
{
    uint16_t value = le16toh(setup->wValue);
    uint8_t type = value >> 8, id = value & 0xFF;
    uint16_t requested = le16toh(setup->wLength);
    if (type == HID_REPORT_TYPE_FEATURE && id == FEATURE_REPORT_ID) {
        const uint8_t report[2] = {FEATURE_REPORT_ID, SERIAL_STRING_INDEX};
        reply_in(ep0, report, sizeof report, requested);
    } else if (type == HID_REPORT_TYPE_INPUT && id == SPOKEN_REPORT_ID) {
        uint8_t report[SPOKEN_REPORT_LENGTH] = {SPOKEN_REPORT_ID};
        pthread_mutex_lock(&state_lock);
        report[1] = remaining_capacity;
        pthread_mutex_unlock(&state_lock);
        reply_in(ep0, report, sizeof report, requested);
    } else if (type == HID_REPORT_TYPE_INPUT && id == INPUT_REPORT_ID) {
        uint8_t report[REPORT_LENGTH];
        pthread_mutex_lock(&state_lock);
        memcpy(report, last_input_report, sizeof report);
        pthread_mutex_unlock(&state_lock);
        reply_in(ep0, report, sizeof report, requested);
    } else {
        stall(ep0, setup);
    }
}

static void handle_setup(int ep0, const struct usb_ctrlrequest* setup)
{
    uint8_t request_type = setup->bRequestType & USB_TYPE_MASK;
    uint8_t descriptor_type = le16toh(setup->wValue) >> 8;
    if (request_type == USB_TYPE_STANDARD && setup->bRequest == USB_REQ_GET_DESCRIPTOR &&
        descriptor_type == HID_DT_REPORT) {
        reply_in(ep0, report_descriptor, sizeof report_descriptor, le16toh(setup->wLength));
    } else if (request_type == USB_TYPE_STANDARD && setup->bRequest == USB_REQ_GET_DESCRIPTOR &&
               descriptor_type == HID_DT_HID) {
        struct hid_class_descriptor d = hid_descriptor();
        reply_in(ep0, &d, sizeof d, le16toh(setup->wLength));
    } else if (request_type == USB_TYPE_CLASS && setup->bRequest == HID_REQ_GET_REPORT) {
        handle_get_report(ep0, setup);
    } else if (request_type == USB_TYPE_CLASS &&
               (setup->bRequest == HID_REQ_SET_IDLE || setup->bRequest == HID_REQ_SET_PROTOCOL ||
                setup->bRequest == HID_REQ_SET_REPORT)) {
        acknowledge_out(ep0, setup);
    } else {
        stall(ep0, setup);
    }
}

static void serve_ep0(int ep0)
{
    for (;;) {
        struct usb_functionfs_event events[4];
        ssize_t n = read(ep0, events, sizeof events);
        if (n < 0) {
            /* EIDRM: the host gave up a control request before it was answered (FunctionFS
               reports that once); the next events follow as usual. */
            if (errno == EINTR || errno == EAGAIN || errno == EIDRM) {
                if (errno == EIDRM)
                    say("a control request was cancelled");
                continue;
            }
            die("read ep0 events");
        }
        for (ssize_t i = 0; i < n / (ssize_t)sizeof events[0]; ++i) {
            if (events[i].type == FUNCTIONFS_SETUP)
                handle_setup(ep0, &events[i].u.setup);
        }
    }
}

/* ------------------------------------------------------------------------- */
/* Output reports (ep2) and their answers (ep1) */

static void make_answer(const uint8_t* output_report, uint8_t* input_report)
{
    input_report[0] = INPUT_REPORT_ID;
    for (int i = 0; i < DATA_LENGTH; ++i)
        input_report[1 + i] = output_report[1 + i] ^ (uint8_t)(0xA5 + i);
}

/* Queues an answer due at due_ms, behind those due no later; under state_lock. */
static void queue_answer(const uint8_t* input_report, double due_ms, int spoken_first)
{
    if (pending_count == MAX_PENDING_ANSWERS) {
        say("%d answers waiting already: an answer dropped", pending_count);
        return;
    }
    int at = pending_count;
    while (at > 0 && pending[at - 1].due_ms > due_ms) {
        pending[at] = pending[at - 1];
        --at;
    }
    pending[at].due_ms = due_ms;
    pending[at].spoken_first = spoken_first;
    memcpy(pending[at].report, input_report, REPORT_LENGTH);
    ++pending_count;
    pthread_cond_broadcast(&state_changed);
}

/* Makes the held answers due now, behind those due already; under state_lock. */
static void release_held_answers(void)
{
    struct pending_answer held[MAX_PENDING_ANSWERS];
    int held_count = 0;
    while (pending_count > 0 && isinf(pending[pending_count - 1].due_ms))
        held[held_count++] = pending[--pending_count];
    double now = now_ms();
    while (held_count > 0) {
        --held_count;
        queue_answer(held[held_count].report, now, held[held_count].spoken_first);
    }
}

/* Keeps an output report in received_reports; under state_lock. */
static void keep_received_report(const uint8_t* output_report)
{
    if (reports_received == received_capacity) {
        unsigned long capacity = received_capacity ? 2 * received_capacity : 1024;
        void* grown = realloc(received_reports, capacity * sizeof received_reports[0]);
        if (grown == NULL)
            die("keep the received reports");
        received_reports = grown;
        received_capacity = capacity;
    }
    memcpy(received_reports[reports_received].report, output_report, REPORT_LENGTH);
    received_reports[reports_received].answers_begun_before = answers_begun;
    ++reports_received;
}

/* Waits, without a read of the OUT endpoint waiting, while a stall-out lasts; first tells
   stall_out that no read is waiting now. */
static void sit_out_stall(void)
{
    pthread_mutex_lock(&state_lock);
    for (;;) {
        if (stalls_begun != stall_requests) {
            stalls_begun = stall_requests;
            pthread_cond_broadcast(&state_changed);
        }
        if (now_ms() >= out_stalled_until_ms)
            break;
        struct timespec until = monotonic_time(out_stalled_until_ms);
        pthread_cond_timedwait(&state_changed, &state_lock, &until);
    }
    pthread_mutex_unlock(&state_lock);
}

static void* serve_reports(void* unused)
{
    (void)unused;
    for (;;) {
        sit_out_stall();
        /* One packet at a time: a larger read would merge output reports. */
        uint8_t output_report[REPORT_LENGTH];
        ssize_t n = read(ep_out, output_report, sizeof output_report);
        if (n < 0 && errno == EINTR)
            continue;  /* stopped by a stall-out; a report that had come is returned, not lost */
        if (n <= 0) {
            /* Unplugged: the read ends; the next one waits for the endpoint to come back. */
            sleep_ms(10);
            continue;
        }
        double arrived_ms = now_ms();
        if (n != REPORT_LENGTH || output_report[0] != OUTPUT_REPORT_ID) {
            say("ignored an output packet of %zd bytes", n);
            continue;
        }

        uint8_t input_report[REPORT_LENGTH];
        make_answer(output_report, input_report);
        pthread_mutex_lock(&state_lock);
        keep_received_report(output_report);
        memcpy(last_input_report, input_report, sizeof input_report);
        enum next_report once = next_report;
        int spoken_first = speak_before_next;
        next_report = AS_USUAL;
        speak_before_next = 0;
        if (once == DELAY_NEXT)
            queue_answer(input_report, arrived_ms + next_delay_ms, spoken_first);
        else if (once == HOLD_NEXT)
            queue_answer(input_report, HELD, spoken_first);
        else if (once == AS_USUAL && behaviour == DELAY)
            queue_answer(input_report, arrived_ms + delay_ms, spoken_first);
        else if (once == AS_USUAL && behaviour == ANSWER)
            queue_answer(input_report, arrived_ms, spoken_first);
        pthread_mutex_unlock(&state_lock);
    }
    return NULL;
}

/* Writes one report to ep1 without state_lock; true once the host's controller has taken it. A
   write fails when the device is off the bus: for the reports of its own, that is said once until
   one goes out again. */
static int send_report(const uint8_t* report, size_t length, int spoken)
{
    static int spoken_failing;
    pthread_mutex_unlock(&state_lock);
    int sent = write(ep_in, report, length) == (ssize_t)length;
    int error = errno;
    pthread_mutex_lock(&state_lock);
    if (sent && spoken) {
        ++spoken_sent;
        spoken_failing = 0;
    } else if (!sent && (!spoken || !spoken_failing)) {
        say("%s not sent: %s", spoken ? "a report of its own" : "answer", strerror(error));
        spoken_failing = spoken;
    }
    return sent;
}

/* Sends a report of its own, the remaining capacity counting down; under state_lock. */
static void speak(void)
{
    uint8_t report[SPOKEN_REPORT_LENGTH] = {SPOKEN_REPORT_ID, remaining_capacity};
    remaining_capacity = remaining_capacity == 0 ? FULL_CAPACITY : remaining_capacity - 1;
    send_report(report, sizeof report, 1);
    pthread_cond_broadcast(&state_changed);
}

/* Sends each queued answer when it is due, and the reports of its own on their timer, one write at a
   time and in the order they are due. A write to ep1 ends when the host's controller has taken the
   report, or fails when the device is off the bus. */
static void* send_reports(void* unused)
{
    (void)unused;
    pthread_mutex_lock(&state_lock);
    next_spoken_ms = now_ms() + speak_period_ms;
    for (;;) {
        /* Held answers are due at HELD (never), as is speaking when it is stopped. */
        double answer_due = pending_count > 0 ? pending[0].due_ms : HELD;
        double spoken_due = speak_period_ms > 0 ? next_spoken_ms : HELD;
        double due = answer_due < spoken_due ? answer_due : spoken_due;
        if (isinf(due)) {
            pthread_cond_wait(&state_changed, &state_lock);
            continue;
        }
        double now = now_ms();
        if (due > now) {
            struct timespec until = monotonic_time(due);
            pthread_cond_timedwait(&state_changed, &state_lock, &until);
            continue;
        }
        if (spoken_due <= answer_due) {
            /* On time, or one period from now if sending the last one was held up that long. */
            next_spoken_ms += speak_period_ms;
            if (next_spoken_ms < now)
                next_spoken_ms = now + speak_period_ms;
            speak();
            continue;
        }
        struct pending_answer answer = pending[0];
        --pending_count;
        memmove(&pending[0], &pending[1], (size_t)pending_count * sizeof pending[0]);
        ++answers_in_flight;
        ++answers_begun;
        if (answer.spoken_first)
            speak();
        if (send_report(answer.report, sizeof answer.report, 0))
            ++answers_sent;
        --answers_in_flight;
        pthread_cond_broadcast(&state_changed);
    }
    return NULL;
}

/* Waits under state_lock, at most limit_ms, until done() holds; returns whether it does. */
static int await_state(int (*done)(unsigned long), unsigned long argument, int limit_ms)
{
    struct timespec end = monotonic_time(now_ms() + limit_ms);
    while (!done(argument)) {
        if (pthread_cond_timedwait(&state_changed, &state_lock, &end) == ETIMEDOUT)
            return done(argument);
    }
    return 1;
}

static int enough_answers_sent(unsigned long count)
{
    return answers_sent >= count;
}

static int enough_spoken_sent(unsigned long count)
{
    return spoken_sent >= count;
}

static int no_answer_waiting(unsigned long unused)
{
    (void)unused;
    return pending_count == 0 && answers_in_flight == 0;
}

/* ------------------------------------------------------------------------- */
/* Test control */

static void bind_to_controller(int bound)
{
    char line[sizeof udc_name + 2];
    snprintf(line, sizeof line, "%s\n", bound ? udc_name : "");
    write_text(GADGET_DIR "/UDC", line);
}

/* How long a stall-out may wait for a read of the OUT endpoint to give way. */
#define STALL_START_LIMIT_MS 2000
/* How long a control client may take to send its command and to take its reply. */
#define CONTROL_CLIENT_LIMIT_S 10

static void ignore_signal(int unused)
{
    (void)unused;
}

/* Stops reading the OUT endpoint for ms milliseconds (0: reads again now); under state_lock.
   Returns once no read of the endpoint is waiting: a read already waiting is ended by SIGUSR1,
   whose handler leaves it to fail with EINTR. False if that takes longer than STALL_START_LIMIT_MS. */
static int stall_out(int ms)
{
    out_stalled_until_ms = ms > 0 ? now_ms() + ms : 0;
    unsigned long request = ++stall_requests;
    pthread_cond_broadcast(&state_changed);
    if (ms == 0)
        return 1;
    double end = now_ms() + STALL_START_LIMIT_MS;
    while (stalls_begun < request) {
        if (now_ms() > end)
            return 0;
        /* Repeated: a signal that comes just before the thread enters its read ends nothing. */
        pthread_kill(reports_thread, SIGUSR1);
        struct timespec soon = monotonic_time(now_ms() + 10);
        pthread_cond_timedwait(&state_changed, &state_lock, &soon);
    }
    return 1;
}

/* A command's reply: its line, and for "received" the reports that follow it. */
struct reply {
    char line[160];
    uint8_t* data;
    size_t data_length;
};

/* A copy of the output reports received from number first on; under state_lock. */
static void copy_received_reports(unsigned long first, struct reply* reply)
{
    if (first > reports_received)
        first = reports_received;
    unsigned long count = reports_received - first;
    reply->data_length = (size_t)count * REPORT_LENGTH;
    reply->data = malloc(reply->data_length ? reply->data_length : 1);
    if (reply->data == NULL) {
        reply->data_length = 0;
        snprintf(reply->line, sizeof reply->line, "error no memory for %lu reports", count);
        return;
    }
    for (unsigned long k = 0; k < count; ++k)
        memcpy(&reply->data[k * REPORT_LENGTH], received_reports[first + k].report, REPORT_LENGTH);
    snprintf(reply->line, sizeof reply->line, "ok %lu", count);
}

static void run_command(const char* command, struct reply* reply)
{
    int ms;
    unsigned long count;
    snprintf(reply->line, sizeof reply->line, "ok");
    if (strcmp(command, "unplug") == 0 || strcmp(command, "replug") == 0) {
        bind_to_controller(strcmp(command, "replug") == 0);
        return;
    }
    pthread_mutex_lock(&state_lock);
    if (strcmp(command, "answer") == 0) {
        behaviour = ANSWER;
        next_report = AS_USUAL;
        speak_before_next = 0;
        release_held_answers();
        stall_out(0);
    } else if (strcmp(command, "silent") == 0) {
        behaviour = SILENT;
    } else if (sscanf(command, "delay %d", &ms) == 1 && ms >= 0) {
        behaviour = DELAY;
        delay_ms = ms;
    } else if (sscanf(command, "delay-next %d", &ms) == 1 && ms >= 0) {
        next_report = DELAY_NEXT;
        next_delay_ms = ms;
    } else if (strcmp(command, "drop-next") == 0) {
        next_report = DROP_NEXT;
    } else if (strcmp(command, "hold-next") == 0) {
        next_report = HOLD_NEXT;
    } else if (sscanf(command, "speak-every %d", &ms) == 1 && ms > 0) {
        speak_period_ms = ms;
        next_spoken_ms = now_ms() + ms;
        pthread_cond_broadcast(&state_changed);
    } else if (strcmp(command, "speak-stop") == 0) {
        speak_period_ms = 0;
    } else if (strcmp(command, "speak-before-next") == 0) {
        speak_before_next = 1;
    } else if (strcmp(command, "spoken") == 0) {
        snprintf(reply->line, sizeof reply->line, "ok %lu", spoken_sent);
    } else if (sscanf(command, "await-spoken %lu %d", &count, &ms) == 2 && ms >= 0) {
        if (await_state(enough_spoken_sent, count, ms))
            snprintf(reply->line, sizeof reply->line, "ok %lu", spoken_sent);
        else
            snprintf(reply->line, sizeof reply->line, "error %lu reports of its own sent after %d ms, not %lu",
                     spoken_sent, ms, count);
    } else if (strcmp(command, "release") == 0) {
        release_held_answers();
    } else if (sscanf(command, "stall-out %d", &ms) == 1 && ms >= 0) {
        if (!stall_out(ms))
            snprintf(reply->line, sizeof reply->line, "error the OUT endpoint still had a read waiting after %d ms",
                     STALL_START_LIMIT_MS);
    } else if (strcmp(command, "reports") == 0) {
        snprintf(reply->line, sizeof reply->line, "ok %lu", reports_received);
    } else if (sscanf(command, "received %lu", &count) == 1) {
        copy_received_reports(count, reply);
    } else if (sscanf(command, "answers-before %lu", &count) == 1) {
        if (count < reports_received)
            snprintf(reply->line, sizeof reply->line, "ok %lu", received_reports[count].answers_begun_before);
        else
            snprintf(reply->line, sizeof reply->line, "error no output report %lu: %lu received", count,
                     reports_received);
    } else if (strcmp(command, "answers") == 0) {
        snprintf(reply->line, sizeof reply->line, "ok %lu", answers_sent);
    } else if (sscanf(command, "await-answers %lu %d", &count, &ms) == 2 && ms >= 0) {
        if (await_state(enough_answers_sent, count, ms))
            snprintf(reply->line, sizeof reply->line, "ok %lu", answers_sent);
        else
            snprintf(reply->line, sizeof reply->line, "error %lu answers sent after %d ms, not %lu", answers_sent,
                     ms, count);
    } else if (sscanf(command, "await-idle %d", &ms) == 1 && ms >= 0) {
        if (!await_state(no_answer_waiting, 0, ms))
            snprintf(reply->line, sizeof reply->line, "error %d answers still waiting to be sent after %d ms",
                     pending_count + answers_in_flight, ms);
    } else {
        snprintf(reply->line, sizeof reply->line, "error unknown command: %s", command);
    }
    pthread_mutex_unlock(&state_lock);
}

static int listen_for_control(const char* path)
{
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    if (strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        die(path);
    }
    strcpy(address.sun_path, path);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        die("control socket");
    unlink(path);
    if (bind(listener, (struct sockaddr*)&address, sizeof address) < 0 || listen(listener, 8) < 0)
        die(path);
    return listener;
}

/* Reads one line, without its end, from a client; false on an error, a timeout or an end first. */
static int read_command(int client, char* command, size_t size)
{
    size_t length = 0;
    while (length + 1 < size) {
        ssize_t n = read(client, &command[length], 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        if (command[length] == '\n')
            break;
        ++length;
    }
    command[length] = '\0';
    command[strcspn(command, "\r")] = '\0';
    return 1;
}

/* Sends all of data; a client gone gives EPIPE here, not SIGPIPE. */
static int send_all(int client, const void* data, size_t length)
{
    const uint8_t* at = data;
    while (length > 0) {
        ssize_t n = send(client, at, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 0;
        at += n;
        length -= (size_t)n;
    }
    return 1;
}

/* One client at a time: a command line in, its reply out, then the connection is closed. */
static void* serve_control(void* argument)
{
    int listener = *(int*)argument;
    for (;;) {
        int client = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            die("accept a control client");
        }
        struct timeval limit = {CONTROL_CLIENT_LIMIT_S, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        char command[128];
        errno = 0;
        if (!read_command(client, command, sizeof command)) {
            say("a control client sent no command line: %s", errno ? strerror(errno) : "it closed");
        } else if (command[0] != '\0') {
            struct reply reply = {.data = NULL};
            run_command(command, &reply);
            say("%s -> %s", command, reply.line);
            strcat(reply.line, "\n");
            if (!send_all(client, reply.line, strlen(reply.line)) ||
                !send_all(client, reply.data, reply.data_length))
                say("the reply to '%s' did not reach its client: %s", command, strerror(errno));
            free(reply.data);
        }
        close(client);
    }
    return NULL;
}

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: %s PRODUCT_ID SERIAL CONTROL_SOCKET [UDC]\n", argv[0]);
        return 2;
    }
    unsigned product_id = (unsigned)strtoul(argv[1], NULL, 0);
    const char* serial = argv[2];

    /* A write to a peer that has gone fails with EPIPE instead of ending the program. */
    signal(SIGPIPE, SIG_IGN);
    struct sigaction wake = {.sa_handler = ignore_signal};  /* no SA_RESTART: a read ends with EINTR */
    sigemptyset(&wake.sa_mask);
    if (sigaction(SIGUSR1, &wake, NULL) < 0)
        die("sigaction SIGUSR1");

    pthread_condattr_t monotonic;
    if (pthread_condattr_init(&monotonic) != 0 || pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC) != 0 ||
        pthread_cond_init(&state_changed, &monotonic) != 0)
        die("pthread_cond_init");

    static int control_listener;
    control_listener = listen_for_control(argv[3]);
    find_udc(argc == 5 ? argv[4] : NULL);
    create_gadget(product_id, serial);
    int ep0 = open_ep0_with_descriptors();
    ep_in = open(FFS_MOUNT "/ep1", O_RDWR);
    ep_out = open(FFS_MOUNT "/ep2", O_RDWR);
    if (ep_in < 0 || ep_out < 0)
        die("open ep1/ep2");

    pthread_t sender, control;
    if (pthread_create(&reports_thread, NULL, serve_reports, NULL) != 0 ||
        pthread_create(&sender, NULL, send_reports, NULL) != 0 ||
        pthread_create(&control, NULL, serve_control, &control_listener) != 0)
        die("pthread_create");
    bind_to_controller(1);
    say("bound to %s as %04x:%04x, serial %s", udc_name, VENDOR_ID, product_id, serial);
    serve_ep0(ep0);
    return 0;
}
