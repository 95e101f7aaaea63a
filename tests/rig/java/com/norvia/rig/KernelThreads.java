package com.norvia.rig;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.TreeSet;
import java.util.stream.Stream;

/**
 * Where the kernel sees each thread of this process asleep: the function in
 * /proc/self/task/TID/wchan ("0" while the thread runs). The library's listening pass is a
 * thread of this process: asleep in the kernel's poll code while it waits for the device, in its
 * futex code while it waits for the next write. A thread whose HIDIOCSREPORT waits for the
 * device to take the output report sleeps in usbhid's wait for its output queue, holding the node's
 * lock meanwhile; a thread whose open(2) of the node waits for that lock sleeps in hiddev's open.
 * Those names are the kernel's own on every architecture the rig runs.
 */
final class KernelThreads {
    static final String POLL = "poll";
    static final String FUTEX = "futex";
    static final String HID_OUTPUT_WAIT = "usbhid_wait_io";
    static final String NODE_OPEN = "hiddev_open";

    private static final Path TASKS = Path.of("/proc/self/task");

    private KernelThreads() {
    }

    /** Every thread of this process with the kernel function it sleeps in; a thread gone is left out. */
    static Map<String, String> sleepingPlaces() throws IOException {
        Map<String, String> places = new TreeMap<>();
        try (Stream<Path> tasks = Files.list(TASKS)) {
            for (Path task : (Iterable<Path>) tasks::iterator) {
                String place = placeOf(task);
                if (place != null) {
                    places.put(task.getFileName().toString(), place);
                }
            }
        }
        return places;
    }

    /** The threads asleep in a kernel function whose name holds {@code place}. */
    static Set<String> asleepIn(String place) throws IOException {
        Set<String> threads = new TreeSet<>();
        sleepingPlaces().forEach((tid, where) -> {
            if (where.contains(place)) {
                threads.add(tid);
            }
        });
        return threads;
    }

    /** The kernel function thread {@code tid} sleeps in, or null once it has ended. */
    static String sleepingPlaceOf(String tid) {
        return placeOf(TASKS.resolve(tid));
    }

    private static String placeOf(Path task) {
        try {
            return Files.readString(task.resolve("wchan")).trim();
        } catch (IOException gone) {
            return null;
        }
    }
}
