package com.norvia.usb;

import com.norvia.usb.UpsException.Reason;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * Why no UPS can be used at a hiddev node ({@code /dev/usb/hiddevN}), decided from one look at the node: the
 * {@linkplain #reason() reason} and a {@linkplain #headline() headline} that says what that reason means
 * there, naming the node. The API's failed open takes both (the headline is the first line of its
 * {@link UpsException}'s message), and the probe prints the headline and exits by the reason, so the two never
 * disagree. After a discovery that found no UPS at all, {@link #lookAtEveryNode()} decides over every node.
 *
 * <p>The decision for one node, in this order:
 * <ol>
 * <li>no such node, or a symbolic link that leads nowhere: {@link Reason#NO_UPS};
 * <li>a node that is not a character device (a regular file, a directory, a FIFO, ...): {@link Reason#NO_UPS};
 * <li>sysfs shows a USB vendor other than Norvia's (0x0B2C): {@link Reason#OTHER_VENDOR} (such a node is not
 *     opened);
 * <li>the open answers that the device is gone ({@code ENOENT}, {@code ENODEV}), or that no device is behind
 *     the node ({@code ENXIO}): {@link Reason#NO_UPS};
 * <li>the open is refused ({@code EACCES}, {@code EPERM}), or fails while the node's mode keeps this process
 *     out: {@link Reason#NO_PERMISSION};
 * <li>the open fails otherwise ({@code EIO}, {@code EBUSY}, ...): {@link Reason#OPEN_FAILED};
 * <li>the node opens, but sysfs shows no USB vendor for it and the discovery did not find a UPS there (a
 *     character device that is no hiddev node, such as a link to {@code /dev/null}): {@link Reason#NO_UPS};
 * <li>the node opens (a Norvia UPS, or one the discovery found): {@link Reason#OPEN_FAILED}, the library
 *     could not use it.
 * </ol>
 * What the open did decides, not the node's mode: a node that opens although its owner, group and mode seem
 * to keep this process out (an ACL, a capability such as {@code CAP_DAC_OVERRIDE}) is judged as one that opens.
 *
 * <p>Looking opens a node once for reading and writing and closes it again; it sends nothing.
 */
public final class NodeVerdict {
    private final Reason reason;
    private final String headline;
    /** The node in question; null for a verdict over every node that names none. */
    private final Path node;
    /** For a verdict of no UPS, what the headline says after "No UPS found: ", without its full stop. */
    private final String why;

    private NodeVerdict(Reason reason, String headline, Path node, String why) {
        this.reason = reason;
        this.headline = headline;
        this.node = node;
        this.why = why;
    }

    /**
     * Looks at one node now and says why the UPS there cannot be used: after the library did not open (or
     * this process cannot open) the UPS that its discovery found there, or for a node where the discovery
     * found none. A node that sysfs shows with another vendor is not opened.
     *
     * @param node the node, e.g. {@code /dev/usb/hiddev1}
     * @param discovered whether the library's discovery found a UPS there
     * @return the verdict, never null
     */
    public static NodeVerdict look(Path node, boolean discovered) {
        ProbedNode probed = ProbedNode.look(node);
        return decide(node, probed.file, probed.vendor, probed.opened, probed.modeLetsThisProcessIn, discovered,
                System.getProperty("user.name"));
    }

    /**
     * Looks at every hiddev node of {@code /dev/usb} now, in number order, after a discovery that found no
     * UPS, and says why none can be used: the verdict of the first node where a UPS is (or may be) but cannot
     * be used; otherwise "no UPS", with what each node is (see {@link #overEveryNode(List)}).
     *
     * @return the verdict, never null
     */
    public static NodeVerdict lookAtEveryNode() {
        List<Path> nodes = Diagnosis.hiddevNodes();
        if (nodes == null)
            return noUps(null, Diagnosis.DEV_USB + " does not exist");
        List<NodeVerdict> verdicts = new ArrayList<>();
        for (Path node : nodes)
            verdicts.add(look(node, false));
        return overEveryNode(verdicts);
    }

    /**
     * The verdict over several nodes, each decided alone, given in number order: the first that is not "no
     * UPS" (a UPS that cannot be used); else, for one node, its own; for none, "No UPS found: /dev/usb holds no
     * hiddev node."; for several, "No UPS found: " and each node's reason, joined by "; ", with the reason
     * {@link Reason#OTHER_VENDOR} when every node is another vendor's and {@link Reason#NO_UPS} otherwise.
     * Looks at nothing but its argument.
     *
     * @param verdicts the verdicts of the nodes, in number order
     * @return the verdict, never null
     */
    public static NodeVerdict overEveryNode(List<NodeVerdict> verdicts) {
        for (NodeVerdict verdict : verdicts)
            if (!verdict.noUpsThere())
                return verdict;
        if (verdicts.isEmpty())
            return noUps(null, Diagnosis.DEV_USB + " holds no hiddev node");
        if (verdicts.size() == 1)
            return verdicts.get(0);
        List<String> whys = new ArrayList<>();
        boolean allOtherVendors = true;
        for (NodeVerdict verdict : verdicts) {
            whys.add(verdict.why);
            allOtherVendors &= verdict.reason == Reason.OTHER_VENDOR;
        }
        return new NodeVerdict(allOtherVendors ? Reason.OTHER_VENDOR : Reason.NO_UPS,
                "No UPS found: " + String.join("; ", whys) + ".", null, String.join("; ", whys));
    }

    /**
     * Why the UPS cannot be used.
     *
     * @return {@link Reason#NO_UPS}, {@link Reason#OTHER_VENDOR}, {@link Reason#NO_PERMISSION} or
     *         {@link Reason#OPEN_FAILED}
     */
    public Reason reason() {
        return reason;
    }

    /**
     * What the reason means at this node, as one sentence without line end, e.g. "A Norvia UPS is at
     * /dev/usb/hiddev1, but this user (dev) cannot open it: Permission denied."
     *
     * @return the headline, never null
     */
    public String headline() {
        return headline;
    }

    /**
     * The node this verdict is about.
     *
     * @return the node, or null for a verdict over every node that is about none of them (no node at all, or
     *         several without a UPS)
     */
    public Path node() {
        return node;
    }

    /**
     * Whether the probe's "no UPS" exit status fits: nothing usable is attached ({@link Reason#NO_UPS},
     * {@link Reason#OTHER_VENDOR}), rather than a UPS that is there but cannot be used.
     *
     * @return true when no UPS is at the node
     */
    public boolean noUpsThere() {
        return reason == Reason.NO_UPS || reason == Reason.OTHER_VENDOR;
    }

    /**
     * Decides the verdict from the facts of one look, as {@link #look(Path, boolean)} does; looks at nothing
     * but its arguments.
     *
     * @param node the node, e.g. {@code /dev/usb/hiddev1}
     * @param file what the node's name leads to, or null when there is no such name
     * @param vendor the USB vendor that sysfs shows for it, or null when sysfs shows none
     * @param opened what opening it for reading and writing answered: "opens", or the system's reason
     *        ("Permission denied", "No such device or address", ...); for another vendor's node, which is not
     *        opened, anything
     * @param modeLetsThisProcessIn whether its owner, group and mode let this process read and write it
     *        (counts only when the open failed)
     * @param discovered whether the library's discovery found a UPS there
     * @param user the name of this process's user
     * @return the verdict, never null
     */
    public static NodeVerdict decide(Path node, NodeFile file, Integer vendor, String opened,
                                     boolean modeLetsThisProcessIn, boolean discovered, String user) {
        String path = node.toString();
        if (file == null)
            return noUps(node, path + " does not exist");
        if (file.type() == 'l')
            return noUps(node, path + " is " + file.described());
        if (!file.isCharacterDevice())
            return noUps(node, path + " is " + file.described() + ", " + file.notHiddev());
        if (vendor != null && vendor != Diagnosis.NORVIA_VENDOR) {
            String why = String.format("the device at %s is not a Norvia UPS (USB vendor 0x%04x; Norvia's is"
                    + " 0x%04x)", path, vendor, Diagnosis.NORVIA_VENDOR);
            return new NodeVerdict(Reason.OTHER_VENDOR, "No UPS found: " + why + ".", node, why);
        }
        if (opened.equals("No such device or address"))
            return noUps(node, "no device answers behind " + path + " (No such device or address): the node stayed"
                    + " after its device went");
        if (ProbedNode.GONE.contains(opened))
            return noUps(node, "the device at " + path + " is gone (opening it answers " + opened + ")");
        String ups = vendor != null ? "A Norvia UPS is at " + path
                : "The device at " + path + " (USB vendor unknown) may be a Norvia UPS";
        boolean opens = opened.equals("opens");
        if (ProbedNode.REFUSED.contains(opened) || (!opens && !modeLetsThisProcessIn))
            return new NodeVerdict(Reason.NO_PERMISSION, ups + ", but this user (" + user + ") cannot open it: "
                    + opened + ".", node, null);
        if (!opens)
            return new NodeVerdict(Reason.OPEN_FAILED, ups + ", but opening it fails: " + opened + ".", node, null);
        if (vendor == null && !discovered)
            return noUps(node, path + " opens, but it is no Norvia UPS: sysfs shows no USB device for it (it is "
                    + file.described() + ") and it does not answer as a UPS");
        return new NodeVerdict(Reason.OPEN_FAILED, (vendor != null ? "A Norvia UPS is at " + path
                : "A UPS is at " + path) + " and opens, but the library could not use it.", node, null);
    }

    private static NodeVerdict noUps(Path node, String why) {
        return new NodeVerdict(Reason.NO_UPS, "No UPS found: " + why + ".", node, why);
    }
}
