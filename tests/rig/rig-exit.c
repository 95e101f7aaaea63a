/*
 * Ends the rig's virtual machine with an exit code: writes it to QEMU's
 * isa-debug-exit port (0xf4), and QEMU exits with 2 * code + 1.
 *
 *   rig-exit CODE
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/io.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    int code = argc > 1 ? atoi(argv[1]) : 1;
    sync();
    if (ioperm(0xf4, 4, 1) < 0) {
        perror("rig-exit: ioperm");
        return 1;
    }
    outb((unsigned char)code, 0xf4);
    /* Not reached when QEMU has the device. */
    fprintf(stderr, "rig-exit: no isa-debug-exit device\n");
    return 1;
}
