package com.norvia.usb;

import com.norvia.usb.UpsException.Reason;

/**
 * Why no UPS can be used at {@code /dev/usb/hiddev0}, decided from one look at the node: the
 * {@linkplain #reason() reason} and a {@linkplain #headline() headline} that says what that reason means
 * here. The API's failed open takes both (the headline is the first line of its {@link UpsException}'s
 * message), and the probe prints the headline and exits by the reason, so the two never disagree.
 *
 * <p>The decision, in this order:
 * <ol>
 * <li>no such node, or a symbolic link that leads nowhere: {@link Reason#NO_UPS};
 * <li>a node that is not a character device (a regular file, a directory, a FIFO, ...): {@link Reason#NO_UPS};
 * <li>sysfs shows a USB vendor other than Norvia's (0x0B2C): {@link Reason#OTHER_VENDOR};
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
 *
 * <p>Looking opens the node once for reading and writing and closes it again; it sends nothing.
 */
public final class NodeVerdict {
    private final Reason reason;
    private final String headline;

    private NodeVerdict(Reason reason, String headline) {
        this.reason = reason;
        this.headline = headline;
    }

    /**
     * Looks at {@code /dev/usb/hiddev0} now and says why the UPS there cannot be used, after a discovery that
     * found none, or after the library did not open (or this process cannot open) the one it found.
     *
     * @param discovered whether the library's discovery found a UPS there
     * @return the verdict, never null
     */
    public static NodeVerdict look(boolean discovered) {
        return decide(ProbedNode.look(), discovered, System.getProperty("user.name"));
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
     * /dev/usb/hiddev0, but this user (dev) cannot open it: Permission denied."
     *
     * @return the headline, never null
     */
    public String headline() {
        return headline;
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

    static NodeVerdict decide(ProbedNode node, boolean discovered, String user) {
        String path = ProbedNode.PATH.toString();
        if (node.file == null)
            return noUps(path + " does not exist.");
        if (node.file.type() == 'l')
            return noUps(path + " is " + node.file.described() + ".");
        if (!node.file.isCharacterDevice())
            return noUps(path + " is " + node.file.described() + ", not a device node.");
        if (node.vendor != null && node.vendor != Diagnosis.NORVIA_VENDOR)
            return new NodeVerdict(Reason.OTHER_VENDOR, String.format("No UPS found: the device at %s is not a"
                    + " Norvia UPS (USB vendor 0x%04x; Norvia's is 0x%04x).", path, node.vendor,
                    Diagnosis.NORVIA_VENDOR));
        if (node.opened.equals("No such device or address"))
            return noUps("no device answers behind " + path + " (No such device or address): the node stayed"
                    + " after its device went.");
        if (node.gone())
            return noUps(path + " went while it was looked at (" + node.opened + ").");
        String ups = node.vendor != null ? "A Norvia UPS is at " + path
                : "The device at " + path + " (USB vendor unknown) may be a Norvia UPS";
        if (node.refused() || (!node.opened.equals("opens") && !node.modeLetsThisProcessIn))
            return new NodeVerdict(Reason.NO_PERMISSION, ups + ", but this user (" + user + ") cannot open it: "
                    + node.opened + ".");
        if (!node.opened.equals("opens"))
            return new NodeVerdict(Reason.OPEN_FAILED, ups + ", but opening it fails: " + node.opened + ".");
        if (node.vendor == null && !discovered)
            return noUps(path + " opens, but it is no Norvia UPS: sysfs shows no USB device for it (it is "
                    + node.file.described() + ") and it does not answer as a UPS.");
        return new NodeVerdict(Reason.OPEN_FAILED, (node.vendor != null ? "A Norvia UPS is at " + path
                : "A UPS is at " + path) + " and opens, but the library could not use it.");
    }

    private static NodeVerdict noUps(String why) {
        return new NodeVerdict(Reason.NO_UPS, "No UPS found: " + why);
    }
}
