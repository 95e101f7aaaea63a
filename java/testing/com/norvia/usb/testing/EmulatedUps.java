package com.norvia.usb.testing;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Objects;
import java.util.Optional;
import java.util.concurrent.TimeUnit;

/**
 * The emulated UPS of the {@code norvia-emulate} that runs this process, driven through its control socket:
 * {@link #unplug()}, {@link #replug()}, {@link #setDelay(Duration)}, {@link #setSilent(boolean)},
 * {@link #outputReports()}, and the reports the UPS sends by itself: {@link #speakEvery(Duration)},
 * {@link #stopSpeaking()}, {@link #speak(int)} and {@link #reportsSpoken()}; between tests, {@link #status()}
 * and {@link #reset()} (which {@link EmulatedUpsExtension} calls before each test). Each call returns once the change has taken effect in the emulator: an exchange
 * that the program makes after {@code unplug()} returns meets an unplugged UPS.
 *
 * <p>Every call opens a connection to the socket, sends one command line and reads one reply line, all of it
 * within the {@linkplain #timeout() timeout} (5 s unless {@link #withTimeout(Duration)} says otherwise): a
 * call never hangs. It throws {@link EmulatedUpsException} when the emulator answers with an error, does not
 * answer in time, or cannot be reached. Objects are immutable and may be used from any thread; the emulator
 * carries out one command at a time.
 *
 * <p>Several devices: under {@code norvia-emulate --devices} (for example {@code --devices hid,ups,ups:B}) the
 * machine has other USB devices beside the UPS, or several UPSes, each named by its kind and number ({@code
 * ups1}, {@code ups2}, {@code hid1}, {@code lp1}) and at the node the kernel would give it: {@code hiddevN} or
 * {@code lpN} with the lowest N that no other node has, at each plug-in. {@link #devices()} lists them with
 * their nodes, {@link #plug(String)} plugs a new one in, and {@link #device(String)} gives the object whose
 * calls go to one of them ({@code emulated.device("hid1").unplug()}); the calls of {@link #fromEnvironment()}'s
 * object go to {@code ups1}, and {@link #node()} says where it is now.
 *
 * <p>The socket speaks a line protocol that other languages can use as well: a command per line ({@code
 * unplug}, {@code replug}, {@code delay MS}, {@code silent}, {@code answer}, {@code reports}, {@code
 * speak-every MS}, {@code speak-stop}, {@code speak N}, {@code spoken}, {@code status}, {@code reset}, {@code
 * node}, {@code mode OCTAL}, {@code devices}, {@code plug ITEM}, and {@code on DEVICE COMMAND} for another device than ups1), each
 * ended by a newline, and a reply line for each, {@code ok ...} or {@code error TEXT}.
 */
public final class EmulatedUps {
    /** The environment variable in which {@code norvia-emulate} names its control socket. */
    public static final String CONTROL_VARIABLE = "NORVIA_EMULATE_CONTROL";
    /** How long a call (connect, send, reply) may take unless {@link #withTimeout} says otherwise. */
    public static final Duration DEFAULT_TIMEOUT = Duration.ofSeconds(5);

    /** Replies are short; a longer one is not from norvia-emulate. */
    private static final int MAX_REPLY_BYTES = 4096;

    private final Path socket;
    private final Duration timeout;
    private final String device;  // null: ups1, the UPS of norvia-emulate's commands without "on DEVICE"

    private EmulatedUps(Path socket, Duration timeout, String device) {
        this.socket = socket;
        this.timeout = timeout;
        this.device = device;
    }

    /**
     * Whether this process runs under {@code norvia-emulate}: whether {@value #CONTROL_VARIABLE} is set. A test
     * can skip itself otherwise ({@code Assumptions.assumeTrue(EmulatedUps.isAvailable())}).
     *
     * @return true when the environment names a control socket
     */
    public static boolean isAvailable() {
        String path = System.getenv(CONTROL_VARIABLE);
        return path != null && !path.isEmpty();
    }

    /**
     * The emulated UPS of the {@code norvia-emulate} that runs this process, whose control socket is named in
     * {@value #CONTROL_VARIABLE}. Does not connect yet.
     *
     * @return the emulated UPS, with the default timeout
     * @throws IllegalStateException when the variable is not set: the process does not run under
     *         {@code norvia-emulate}
     */
    public static EmulatedUps fromEnvironment() {
        if (!isAvailable())
            throw new IllegalStateException(notUnderEmulate());
        return at(Path.of(System.getenv(CONTROL_VARIABLE)));
    }

    /** Why there is no emulated UPS, and how to get one. */
    static String notUnderEmulate() {
        return CONTROL_VARIABLE + " is not set: this process does not run under norvia-emulate, which has the"
                + " emulated UPS. Run it as norvia-emulate -- COMMAND (for example norvia-emulate -- mvn test).";
    }

    /**
     * The emulated UPS whose {@code norvia-emulate} listens on this control socket (its option
     * {@code --control PATH}). Does not connect yet.
     *
     * @param socket the control socket's path
     * @return the emulated UPS, with the default timeout
     */
    public static EmulatedUps at(Path socket) {
        return new EmulatedUps(Objects.requireNonNull(socket, "socket"), DEFAULT_TIMEOUT, null);
    }

    /**
     * The same emulated UPS with another timeout for its calls.
     *
     * @param timeout how long a call (connect, send, and the wait for the reply) may take; more than zero
     * @return a new object with that timeout
     * @throws IllegalArgumentException when the timeout is zero or negative
     */
    public EmulatedUps withTimeout(Duration timeout) {
        if (timeout.isNegative() || timeout.isZero())
            throw new IllegalArgumentException("a timeout is more than zero, not " + timeout);
        return new EmulatedUps(socket, timeout, device);
    }

    /**
     * The device of that name on the same emulated machine ({@code ups2}, {@code hid1}, {@code lp1}, as
     * {@link #devices()} names them): the calls of the object returned go to it, with this object's timeout.
     * A UPS takes every call; another device {@link #unplug()}, {@link #replug()}, {@link #node()} and
     * {@link #setMode(int)}, and
     * the others fail with {@link EmulatedUpsException} ("hid1 is not a UPS"). Does not connect yet: a name
     * that is no device's fails at the first call.
     *
     * @param name a device's name: letters, digits, '-' or '.'
     * @return the object for that device
     * @throws IllegalArgumentException when the name is empty or holds other characters
     */
    public EmulatedUps device(String name) {
        if (!name.matches("[A-Za-z0-9.-]+"))
            throw new IllegalArgumentException("a device's name is letters, digits, '-' or '.', not \"" + name + "\"");
        return new EmulatedUps(socket, timeout, name);
    }

    /**
     * The name of the device this object's calls go to.
     *
     * @return the name given to {@link #device(String)}, or {@code "ups1"} for the object of
     *         {@link #fromEnvironment()} or {@link #at(Path)}
     */
    public String deviceName() {
        return device == null ? "ups1" : device;
    }

    /**
     * The node the device is at now, for example {@code "hiddev1"} or {@code "lp0"}; empty while it is
     * unplugged. A device takes the lowest free number at each plug-in, so a replug may move it.
     *
     * @return the node's name in {@code /dev/usb}, or empty
     * @throws EmulatedUpsException when there is no such device, or the emulator did not answer
     */
    public Optional<String> node() throws EmulatedUpsException {
        String node = send(addressed("node"));
        return node.equals("unplugged") ? Optional.empty() : Optional.of(node);
    }

    /**
     * Gives the device's node these mode bits, as udev changes a node that the kernel made root's 0600: a
     * program's next open (and a stat) sees them, and a watch on {@code /dev/usb} sees the node's attributes
     * change. They stay over replugs; {@link #reset()} gives the node its first mode again.
     *
     * @param bits 0 to 0777, for example {@code 0660}
     * @throws IllegalArgumentException when the bits are outside 0 to 0777
     * @throws EmulatedUpsException when the device is unplugged, or the emulator did not answer
     */
    public void setMode(int bits) throws EmulatedUpsException {
        if (bits < 0 || bits > 0777)
            throw new IllegalArgumentException("a mode is 0 to 0777, not 0" + Integer.toOctalString(bits));
        send(addressed(String.format("mode %04o", bits)));
    }

    /**
     * One USB device of the emulated machine, as {@link #devices()} lists it.
     *
     * @param name its name for {@link #device(String)}: {@code ups1}, {@code hid1}, {@code lp1} ...
     * @param node the node it is at now ({@code "hiddev0"}), or null while it is unplugged
     */
    public record Device(String name, String node) {
        /**
         * Whether it is plugged in.
         *
         * @return whether it has a node
         */
        public boolean pluggedIn() {
            return node != null;
        }

        /** The device in a word of the reply to "devices", "ups1=hiddev0" or "hid1=unplugged"; null if none. */
        static Device parse(String word) {
            int equals = word.indexOf('=');
            if (equals <= 0 || equals == word.length() - 1)
                return null;
            String node = word.substring(equals + 1);
            return new Device(word.substring(0, equals), node.equals("unplugged") ? null : node);
        }
    }

    /**
     * Every USB device of the emulated machine, in the order they were first plugged in, each with the node
     * it is at now: the devices of {@code --devices} (by default the one UPS, {@code ups1}) and those that
     * {@link #plug(String)} added.
     *
     * @return the devices
     * @throws EmulatedUpsException when the emulator did not answer, or its reply is not such a list
     */
    public List<Device> devices() throws EmulatedUpsException {
        String reply = send("devices");
        List<Device> devices = new ArrayList<>();
        for (String word : reply.split(" ")) {
            Device device = Device.parse(word);
            if (device == null)
                throw new EmulatedUpsException("norvia-emulate answered \"devices\" with \"ok " + reply
                        + "\", not with a list of devices");
            devices.add(device);
        }
        return devices;
    }

    /**
     * Plugs a new USB device in, at the node the kernel would give it (the lowest free number), as an item of
     * {@code --devices} names it: {@code "ups"} (a UPS with the serial {@code NORVIA-DEMO-000N}, N its
     * number), {@code "ups:SERIAL"}, {@code "hid"} (another vendor's HID device, root's, mode 0600) or
     * {@code "lp"} (a USB printer). {@link #reset()} unplugs it again.
     *
     * @param item what to plug in
     * @return the new device: its name and its node
     * @throws EmulatedUpsException when the item is none of those, or the emulator did not answer
     */
    public Device plug(String item) throws EmulatedUpsException {
        String reply = send("plug " + item);
        String[] words = reply.split(" ");
        if (words.length != 2)
            throw new EmulatedUpsException("norvia-emulate answered \"plug " + item + "\" with \"ok " + reply
                    + "\", not with a device and its node");
        return new Device(words[0], words[1]);
    }

    /** The command for this object's device: as it is for ups1, after "on DEVICE" for another. */
    private String addressed(String command) {
        return device == null ? command : "on " + device + " " + command;
    }

    /**
     * The control socket's path.
     *
     * @return the path this object connects to
     */
    public Path socket() {
        return socket;
    }

    /**
     * How long a call may take.
     *
     * @return the timeout of a call: its connect, its send, and the wait for its reply
     */
    public Duration timeout() {
        return timeout;
    }

    /**
     * Unplugs the UPS as a real USB unplug does: descriptors still open on its node fail (the program's next
     * exchange fails with {@code UNPLUGGED}), and the node leaves {@code /dev/usb} (new opens find no UPS).
     *
     * @throws EmulatedUpsException when the UPS is unplugged already, or the emulator did not answer
     */
    public void unplug() throws EmulatedUpsException {
        send(addressed("unplug"));
    }

    /**
     * Plugs an unplugged UPS in again: its node is back as a new device, with the same serial, delay and
     * silence as before, at the lowest free number then (its own unless another device took it; see
     * {@link #node()}). A program that had the UPS open finds it with {@code reconnect}. A UPS that is
     * plugged in stays as it is (its node and the descriptors open on it too): the call does nothing then.
     *
     * @throws EmulatedUpsException when the emulator did not answer
     */
    public void replug() throws EmulatedUpsException {
        send(addressed("replug"));
    }

    /**
     * Makes the UPS answer each message this long after it arrives, from now on (as the option
     * {@code --delay}): beyond the 400 ms that an exchange waits, the program sees {@code NO_ANSWER}.
     *
     * @param delay zero or more, in whole milliseconds (at most one hour)
     * @throws IllegalArgumentException when the delay is negative
     * @throws EmulatedUpsException when the emulator refused it (longer than an hour) or did not answer
     */
    public void setDelay(Duration delay) throws EmulatedUpsException {
        if (delay.isNegative())
            throw new IllegalArgumentException("a delay is zero or more, not " + delay);
        send(addressed("delay " + delay.toMillis()));
    }

    /**
     * Stops (true) or resumes (false) the UPS's answers, from now on (as the option {@code --silent}). A
     * message sent while it is silent is never answered, also after it answers again.
     *
     * @param silent true: answer no message; false: answer every message
     * @throws EmulatedUpsException when the emulator did not answer
     */
    public void setSilent(boolean silent) throws EmulatedUpsException {
        send(addressed(silent ? "silent" : "answer"));
    }

    /**
     * How many output reports (messages) the UPS has received since {@code norvia-emulate} started, also
     * before an unplug: every exchange of the program that reached the UPS sent one.
     *
     * @return the number of output reports received
     * @throws EmulatedUpsException when the emulator did not answer
     */
    public int outputReports() throws EmulatedUpsException {
        long count = count(addressed("reports"));
        if (count > Integer.MAX_VALUE)
            throw new EmulatedUpsException("norvia-emulate counts " + count + " output reports, more than an int holds");
        return (int) count;
    }

    /** Sends a command whose reply is "ok N", and gives N. */
    private long count(String command) throws EmulatedUpsException {
        String count = send(command);
        try {
            return Long.parseLong(count);
        } catch (NumberFormatException notANumber) {
            throw new EmulatedUpsException("norvia-emulate answered \"" + command + "\" with \"ok " + count
                    + "\", not with a count");
        }
    }

    /**
     * Makes the UPS send one input report of its own every {@code period} from now on (as the option {@code
     * --speak-every}), as a real UPS reports its state on a timer: one record of another usage than the
     * answers' (Battery System RemainingCapacity, 100), on the same node, reaching every descriptor open on
     * it between the answers. It goes on after a replug and pauses while the UPS is unplugged; a new call
     * replaces the period.
     *
     * @param period at least 1 ms and at most one hour, in whole milliseconds
     * @throws IllegalArgumentException when the period is under 1 ms
     * @throws EmulatedUpsException when the emulator refused it (longer than an hour) or did not answer
     */
    public void speakEvery(Duration period) throws EmulatedUpsException {
        if (period.toMillis() < 1)
            throw new IllegalArgumentException("a period is 1 ms or more, not " + period);
        send(addressed("speak-every " + period.toMillis()));
    }

    /**
     * Makes the UPS send no report of its own from now on (it sends none unless told to).
     *
     * @throws EmulatedUpsException when the emulator did not answer
     */
    public void stopSpeaking() throws EmulatedUpsException {
        send(addressed("speak-stop"));
    }

    /**
     * Makes the UPS send {@code count} reports of its own now, back to back, as a real UPS does at a change
     * of its state (see {@link #speakEvery(Duration)} for what one is).
     *
     * @param count 1 to 4096
     * @throws IllegalArgumentException when the count is under 1
     * @throws EmulatedUpsException when the UPS is unplugged, the count is over 4096, or the emulator did not
     *         answer
     */
    public void speak(int count) throws EmulatedUpsException {
        if (count < 1)
            throw new IllegalArgumentException("a burst is 1 report or more, not " + count);
        send(addressed("speak " + count));
    }

    /**
     * How many reports the UPS has sent by itself (its timer's and its bursts) since {@code norvia-emulate}
     * started, also before an unplug; none while it was unplugged.
     *
     * @return the number of reports the UPS sent by itself
     * @throws EmulatedUpsException when the emulator did not answer
     */
    public long reportsSpoken() throws EmulatedUpsException {
        return count(addressed("spoken"));
    }

    /**
     * What the UPS is like now: plugged in or not, its delay, its silence, and the period of its reports of
     * its own.
     *
     * @return the UPS's status now
     * @throws EmulatedUpsException when the emulator did not answer, or its reply is not a status
     */
    public Status status() throws EmulatedUpsException {
        String reply = send(addressed("status"));
        Status status = Status.parse(reply);
        if (status == null)
            throw new EmulatedUpsException("norvia-emulate answered \"status\" with \"ok " + reply
                    + "\", not with a status");
        return status;
    }

    /**
     * Brings the UPS back to the defaults of a {@code norvia-emulate} without options, as a test expects to
     * find it: plugged in (replugged when it was unplugged), answering at once, sending no report of its own.
     * Its options ({@code --delay}, {@code --silent}, {@code --speak-every}) are undone as well. The counts
     * ({@link #outputReports()}, {@link #reportsSpoken()}) go on. It is for every device, whichever this
     * object's is: the devices of {@code --devices} are back at the nodes they had at the start (one
     * plugged in elsewhere is unplugged and plugged in again), every UPS answers at once, and devices that
     * {@link #plug(String)} added are unplugged.
     *
     * @throws EmulatedUpsException when the emulator did not answer
     */
    public void reset() throws EmulatedUpsException {
        send("reset");
    }

    /**
     * The UPS's status as {@link #status()} reads it.
     *
     * @param pluggedIn whether the UPS is plugged in (its node is in {@code /dev/usb})
     * @param delay how long after each message its answer comes
     * @param silent whether the UPS answers no message
     * @param speakingPeriod how often it sends a report of its own; {@link Duration#ZERO} when it sends none
     */
    public record Status(boolean pluggedIn, Duration delay, boolean silent, Duration speakingPeriod) {
        /** The status of a UPS with the defaults: plugged in, answering at once, sending nothing by itself. */
        public static final Status DEFAULTS = new Status(true, Duration.ZERO, false, Duration.ZERO);

        /** The status in a reply "plugged delay 0 answering speak-every 0", or null when it is not one. */
        static Status parse(String reply) {
            String[] words = reply.split(" ");
            if (words.length != 6 || !words[1].equals("delay") || !words[4].equals("speak-every"))
                return null;
            boolean pluggedIn = words[0].equals("plugged");
            boolean silent = words[3].equals("silent");
            if (!pluggedIn && !words[0].equals("unplugged") || !silent && !words[3].equals("answering"))
                return null;
            try {
                return new Status(pluggedIn, Duration.ofMillis(Long.parseLong(words[2])), silent,
                        Duration.ofMillis(Long.parseLong(words[5])));
            } catch (NumberFormatException notANumber) {
                return null;
            }
        }
    }

    /**
     * Sends one command line of the control protocol and returns what the reply says after {@code "ok"}.
     *
     * @param command one command, without a newline (for example {@code "delay 500"})
     * @return the rest of the reply after {@code "ok "}, or an empty text
     * @throws IllegalArgumentException when the command holds a line break
     * @throws EmulatedUpsException when the reply is an error ({@code "error TEXT"}: the message says
     *         TEXT), or no reply came within the timeout, or the socket cannot be reached
     */
    public String send(String command) throws EmulatedUpsException {
        if (command.indexOf('\n') >= 0 || command.indexOf('\r') >= 0)
            throw new IllegalArgumentException("a command is one line: " + command);
        String reply;
        try {
            reply = exchange(command);
        } catch (EmulatedUpsException failure) {
            throw failure;
        } catch (IOException failure) {
            throw new EmulatedUpsException("cannot reach norvia-emulate's control socket " + socket + " for \""
                    + command + "\" (has norvia-emulate ended?): " + failure, failure);
        }
        if (reply.equals("ok"))
            return "";
        if (reply.startsWith("ok "))
            return reply.substring(3);
        if (reply.startsWith("error "))
            throw new EmulatedUpsException("norvia-emulate refused \"" + command + "\": " + reply.substring(6));
        throw new EmulatedUpsException("norvia-emulate answered \"" + command + "\" with \"" + reply
                + "\", neither ok nor error");
    }

    /** One connection: the command out, the reply line in, all within the timeout. */
    private String exchange(String command) throws IOException {
        long deadline = System.nanoTime() + timeout.toNanos();
        try (SocketChannel channel = SocketChannel.open(StandardProtocolFamily.UNIX);
             Selector selector = Selector.open()) {
            channel.configureBlocking(false);
            SelectionKey key = channel.register(selector, 0);
            if (!channel.connect(UnixDomainSocketAddress.of(socket))) {
                while (!channel.finishConnect())
                    await(deadline, selector, key, SelectionKey.OP_CONNECT, "connecting to", command);
            }
            ByteBuffer out = ByteBuffer.wrap((command + "\n").getBytes(StandardCharsets.UTF_8));
            while (out.hasRemaining()) {
                if (channel.write(out) == 0)
                    await(deadline, selector, key, SelectionKey.OP_WRITE, "sending to", command);
            }
            ByteArrayOutputStream reply = new ByteArrayOutputStream();
            ByteBuffer in = ByteBuffer.allocate(512);
            while (true) {
                int count = channel.read(in);
                if (count < 0)
                    throw new EmulatedUpsException("norvia-emulate closed its control socket " + socket
                            + " without a whole reply to \"" + command + "\"" + (reply.size() > 0 ? ": \""
                            + reply.toString(StandardCharsets.UTF_8) + "\"" : ""));
                if (count == 0) {
                    await(deadline, selector, key, SelectionKey.OP_READ, "waiting for a reply on", command);
                    continue;
                }
                for (int i = 0; i < in.position(); ++i) {
                    if (in.get(i) == '\n')
                        return reply.toString(StandardCharsets.UTF_8);
                    reply.write(in.get(i));
                }
                in.clear();
                if (reply.size() > MAX_REPLY_BYTES)
                    throw new EmulatedUpsException("the reply to \"" + command + "\" from " + socket
                            + " is longer than " + MAX_REPLY_BYTES + " bytes: not norvia-emulate's");
            }
        }
    }

    /** Waits until the channel is ready for one step, at most until the call's deadline. */
    private void await(long deadline, Selector selector, SelectionKey key, int operation, String step,
            String command) throws IOException {
        key.interestOps(operation);
        while (true) {
            long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime());
            if (left <= 0)
                throw new EmulatedUpsException("norvia-emulate did not answer \"" + command + "\" within "
                        + timeout.toMillis() + " ms (still " + step + " its control socket " + socket + ")");
            if (selector.select(left) > 0)
                break;
        }
        selector.selectedKeys().clear();
    }
}
