package com.norvia.usb;

import java.nio.file.Path;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.locks.ReentrantLock;

/**
 * One lock per hiddev node: the exchanges of every object open on a node run one after the other (the
 * kernel hands each of the node's answers to every descriptor open on it, so two exchanges at once on one
 * node could not tell their answers apart), and exchanges on different nodes run side by side. A node's
 * lock is made at its first use and kept (there are at most a few hundred hiddev nodes).
 */
final class NodeLocks {
    private static final ConcurrentHashMap<Path, ReentrantLock> LOCKS = new ConcurrentHashMap<>();

    private NodeLocks() {
    }

    /** The node's lock, fair: exchanges on a node take their turns in the order they came. */
    static ReentrantLock of(Path node) {
        return LOCKS.computeIfAbsent(node, any -> new ReentrantLock(true));
    }
}
