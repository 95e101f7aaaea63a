package com.norvia.test.api;

import static org.junit.jupiter.api.Assertions.assertEquals;

import com.norvia.usb.Diagnosis;
import com.norvia.usb.Diagnosis.NodeFacts;

import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Set;
import java.util.stream.Stream;

import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The advice for a node that does not open, decided from the facts alone: one piece of advice per cause, so
 * that nobody is told to install a rule that is installed, to join a group they are in, or to replug for a
 * group that only a new login brings; and the advice for a library that does not load, so that nobody is
 * told to install a package that is installed.
 */
class DiagnosisAdviceTest {
    private static final int ROOT = 0;
    private static final int UPS = 998;     // the group ups of /etc/group
    private static final int ALICE = 1000;  // alice's user ID and her own group

    /** A Norvia UPS at hiddev0 that alice (not root) may not open; each case changes what differs. */
    private static final class Facts {
        Integer vendor = Diagnosis.NORVIA_VENDOR;
        String opened = "Permission denied";
        int ownerId = ROOT;
        String owner = "root";
        int groupId = ROOT;
        String group = "root";
        int mode = 0600;
        int uid = ALICE;
        Set<Integer> processGroups = Set.of(ALICE);
        Integer upsGroupId = UPS;
        boolean listedInGroupUps;
        boolean ruleInstalled;

        Facts vendor(Integer id) { vendor = id; return this; }
        Facts opened(String reason) { opened = reason; return this; }
        Facts node(String aGroup, int aGroupId, int aMode) { group = aGroup; groupId = aGroupId; mode = aMode; return this; }
        Facts asRoot() { uid = ROOT; processGroups = Set.of(ROOT); return this; }
        Facts listedInUps() { listedInGroupUps = true; return this; }
        Facts processInUps() { processGroups = Set.of(ALICE, UPS); return this; }
        Facts ruleInstalled() { ruleInstalled = true; return this; }
        Facts noGroupUps() { upsGroupId = null; return this; }

        NodeFacts build() {
            return new NodeFacts("/dev/usb/hiddev0", vendor, opened, ownerId, owner, groupId, group, mode, uid,
                    "alice", processGroups, upsGroupId, listedInGroupUps, ruleInstalled);
        }
    }

    private static final String REPLUG = "unplug and replug the UPS, or run sudo udevadm trigger --subsystem-match=usbmisc";

    static Stream<Arguments> cases() {
        return Stream.of(
                Arguments.of("root:root 0600, no rule, alice in no group ups",
                        new Facts().noGroupUps(),
                        "This user may not use the UPS: the udev rule 60-norvia-ups.rules is not installed, so the node"
                                + " keeps the kernel's root:root crw-------. Install the package libnorviausb-jni (or"
                                + " write the rule by hand); add alice to the group ups (sudo usermod -aG ups alice);"
                                + " log in again (or restart the service that runs as alice); then " + REPLUG + "."),
                Arguments.of("root:ups 0660 as the rule makes it, alice not in ups: only the group is missing",
                        new Facts().node("ups", UPS, 0660).ruleInstalled(),
                        "This user may not use the UPS: the node is root:ups crw-rw----, as the udev rule makes it,"
                                + " but alice is not in the group ups. Add alice to the group ups (sudo usermod -aG"
                                + " ups alice), then log in again (or restart the service that runs as alice); the"
                                + " UPS needs no replug."),
                Arguments.of("alice in ups in /etc/group, not in the running process",
                        new Facts().node("ups", UPS, 0660).ruleInstalled().listedInUps(),
                        "This user may not use the UPS: alice is in the group ups in /etc/group, but this process is"
                                + " not (its groups: 1000): it was started before alice joined the group, and a"
                                + " process keeps the groups it started with (id alice reads /etc/group). Log in"
                                + " again (or run newgrp ups), or restart the service that runs as alice; the UPS"
                                + " needs no replug."),
                Arguments.of("alice in ups, rule installed, node still root:root: the rule was not applied",
                        new Facts().ruleInstalled().listedInUps().processInUps(),
                        "This user may not use the UPS: the udev rule is installed but was not applied to this node"
                                + " (it is still root:root crw-------). Unplug and replug the UPS, or run sudo"
                                + " udevadm trigger --subsystem-match=usbmisc."),
                Arguments.of("rule installed but not applied, and alice not in ups either",
                        new Facts().ruleInstalled(),
                        "This user may not use the UPS: the udev rule is installed but was not applied to this node"
                                + " (it is still root:root crw-------). Add alice to the group ups (sudo usermod -aG"
                                + " ups alice); log in again (or restart the service that runs as alice); then "
                                + REPLUG + "."),
                Arguments.of("no rule, alice already in ups everywhere: no group advice",
                        new Facts().listedInUps().processInUps(),
                        "This user may not use the UPS: the udev rule 60-norvia-ups.rules is not installed, so the node"
                                + " keeps the kernel's root:root crw-------. Install the package libnorviausb-jni (or"
                                + " write the rule by hand); then " + REPLUG + "."),
                Arguments.of("root:ups 0600: another rule took the group's bits",
                        new Facts().node("ups", UPS, 0600).ruleInstalled().listedInUps().processInUps(),
                        "This user may not use the UPS: the node is root:ups crw-------: its group ups may not read"
                                + " and write it, so a rule other than 60-norvia-ups.rules set its mode (grep -r hiddev"
                                + " /etc/udev/rules.d); mend that rule, then run sudo udevadm trigger"
                                + " --subsystem-match=usbmisc."),
                Arguments.of("root:ups 0640, alice's process in ups: the group may read, not write",
                        new Facts().node("ups", UPS, 0640).ruleInstalled().listedInUps().processInUps(),
                        anotherRule("crw-r-----")),
                Arguments.of("root:ups 0640, alice in no group ups: still the other rule first",
                        new Facts().node("ups", UPS, 0640).ruleInstalled(), anotherRule("crw-r-----")),
                Arguments.of("root:ups 0620, alice in ups in /etc/group only: the group may write, not read",
                        new Facts().node("ups", UPS, 0620).ruleInstalled().listedInUps(), anotherRule("crw--w----")),
                Arguments.of("the mode lets the process in, the system refuses all the same",
                        new Facts().node("ups", UPS, 0660).ruleInstalled().listedInUps().processInUps(),
                        "This user may not use the UPS, although the node's mode lets this process in (its group"
                                + " ups): a security module (AppArmor, SELinux) or a container's device rules refuse"
                                + " the open; dmesg or the audit log names it."),
                Arguments.of("root refused",
                        new Facts().asRoot().opened("Operation not permitted"),
                        "This user may not use the UPS, although the node's mode lets this process in (root): a"
                                + " security module (AppArmor, SELinux) or a container's device rules refuse the"
                                + " open; dmesg or the audit log names it."),
                Arguments.of("ENXIO: the node stayed, its device is gone",
                        new Facts().opened("No such device or address").asRoot(),
                        "No device answers behind this node (No such device or address): the UPS went away or was"
                                + " reset while its node stayed. Unplug the UPS and plug it in again; dmesg shows the"
                                + " kernel's USB errors, if any."),
                Arguments.of("unknown vendor, Permission denied",
                        new Facts().vendor(null),
                        "This user may not open this node, and sysfs does not show its USB vendor, so neither this"
                                + " probe nor the udev rule (which matches the vendor 0b2c) can tell whether it is a"
                                + " Norvia UPS. Check that lsusb lists vendor 0b2c and that /sys is mounted; udevadm"
                                + " info /dev/usb/hiddev0 shows what udev knows of the node."),
                Arguments.of("another vendor's node, Permission denied: not the UPS, nothing to advise",
                        new Facts().vendor(0x046d), null),
                Arguments.of("another vendor's node without a device behind it: nothing to advise",
                        new Facts().vendor(0x046d).opened("No such device or address"), null),
                Arguments.of("the node opens", new Facts().opened("opens").node("ups", UPS, 0660), null),
                Arguments.of("a reason without advice of its own", new Facts().opened("Input/output error"), null));
    }

    /** The advice for a node of the group ups whose mode does not give that group reading and writing. */
    private static String anotherRule(String mode) {
        return "This user may not use the UPS: the node is root:ups " + mode + ": its group ups may not read and"
                + " write it, so a rule other than 60-norvia-ups.rules set its mode (grep -r hiddev"
                + " /etc/udev/rules.d); mend that rule, then run sudo udevadm trigger --subsystem-match=usbmisc.";
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("cases")
    void oneAdvicePerCause(String name, Facts facts, String advice) {
        assertEquals(advice, Diagnosis.advice(facts.build()));
    }

    private static final Path INSTALLED = Paths.get("/usr/lib/x86_64-linux-gnu/jni/libNorviaUsb.so");
    private static final String DEBIAN_PATH = "/usr/java/packages/lib:/usr/lib/x86_64-linux-gnu/jni"
            + ":/lib/x86_64-linux-gnu:/usr/lib/x86_64-linux-gnu:/usr/lib/jni:/lib:/usr/lib";

    static Stream<Arguments> libraries() {
        return Stream.of(
                Arguments.of("not installed", DEBIAN_PATH, null, "install the package libnorviausb-jni, or name the"
                        + " folder that holds the library with -Djava.library.path=DIR"),
                Arguments.of("installed, but -Djava.library.path replaced Debian's folders", "/opt/app/lib", INSTALLED,
                        "the package libnorviausb-jni installed it as " + INSTALLED + ", but java.library.path"
                                + " (/opt/app/lib) does not name /usr/lib/x86_64-linux-gnu/jni: -Djava.library.path"
                                + " replaces the JVM's default folders. Add it (-Djava.library.path=/opt/app/lib:"
                                + "/usr/lib/x86_64-linux-gnu/jni), or leave the option out"),
                Arguments.of("installed in a folder of the path, and still not loading", DEBIAN_PATH, INSTALLED,
                        "it is installed as " + INSTALLED + ", in a folder of java.library.path, and still does not"
                                + " load: the error says why (ldd " + INSTALLED + " names a library it needs that is"
                                + " missing)"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("libraries")
    void aLibraryThatDoesNotLoadGetsTheAdviceForItsCase(String name, String libraryPath, Path installed,
                                                         String advice) {
        assertEquals(advice, Diagnosis.libraryAdvice(libraryPath, installed));
    }
}
