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
        ProbedNode node = ProbedNode.look();
        return decide(node.file, node.vendor, node.opened, node.modeLetsThisProcessIn, discovered,
                System.getProperty("user.name"));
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

    /**
     * Decides the verdict from the facts of one look, as {@link #look(boolean)} does; looks at nothing but
     * its arguments.
     *
     * @param file what the name {@code /dev/usb/hiddev0} leads to, or null when there is no such name
     * @param vendor the USB vendor that sysfs shows for it, or null when sysfs shows none
     * @param opened what opening it for reading and writing answered: "opens", or the system's reason
     *        ("Permission denied", "No such device or address", ...)
     * @param modeLetsThisProcessIn whether its owner, group and mode let this process read and write it
     * @param discovered whether the library's discovery found a UPS there
     * @param user the name of this process's user
     * @return the verdict, never null
     */
    public static NodeVerdict decide(NodeFile file, Integer vendor, String opened, boolean modeLetsThisProcessIn,
                                     boolean discovered, String user) {
        String path = ProbedNode.PATH.toString();
        if (file == null)
            return noUps(path + " does not exist.");
        if (file.type() == 'l')
            return noUps(path + " is " + file.described() + ".");
        if (!file.isCharacterDevice())
            return noUps(path + " is " + file.described() + ", " + file.notHiddev() + ".");
        if (vendor != null && vendor != Diagnosis.NORVIA_VENDOR)
            return new NodeVerdict(Reason.OTHER_VENDOR, String.format("No UPS found: the device at %s is not a"
                    + " Norvia UPS (USB vendor 0x%04x; Norvia's is 0x%04x).", path, vendor, Diagnosis.NORVIA_VENDOR));
        if (opened.equals("No such device or address"))
            return noUps("no device answers behind " + path + " (No such device or address): the node stayed"
                    + " after its device went.");
        if (ProbedNode.GONE.contains(opened))
            return noUps("the device at " + path + " is gone (opening it answers " + opened + ").");
        String ups = vendor != null ? "A Norvia UPS is at " + path
                : "The device at " + path + " (USB vendor unknown) may be a Norvia UPS";
        boolean opens = opened.equals("opens");
        if (ProbedNode.REFUSED.contains(opened) || (!opens && !modeLetsThisProcessIn))
            return new NodeVerdict(Reason.NO_PERMISSION, ups + ", but this user (" + user + ") cannot open it: "
                    + opened + ".");
        if (!opens)
            return new NodeVerdict(Reason.OPEN_FAILED, ups + ", but opening it fails: " + opened + ".");
        if (vendor == null && !discovered)
            return noUps(path + " opens, but it is no Norvia UPS: sysfs shows no USB device for it (it is "
                    + file.described() + ") and it does not answer as a UPS.");
        return new NodeVerdict(Reason.OPEN_FAILED, (vendor != null ? "A Norvia UPS is at " + path
                : "A UPS is at " + path) + " and opens, but the library could not use it.");
    }

    private static NodeVerdict noUps(String why) {
        return new NodeVerdict(Reason.NO_UPS, "No UPS found: " + why);
    }
}
