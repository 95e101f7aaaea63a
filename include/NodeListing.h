// The kernel's hiddev nodes in a folder, as discovery takes them, and what sysfs says of the USB
// device behind one.
#ifndef NORVIA_NODE_LISTING_H
#define NORVIA_NODE_LISTING_H

#include <string>
#include <vector>

// The full paths of the hiddev nodes in aDirectory (which ends in '/'): the entries named "hiddev"
// and digits (not "hiddev0.old"), in the order of their numbers (hiddev2 before hiddev10). A link to
// another entry of the listing is that node again and is left out. What kind of file an entry is, is
// left to the open and the device query. Empty when the folder cannot be listed.
std::vector<std::string> ListHiddevNodes(const std::string& aDirectory);

// The USB vendor ID that sysfs shows for the device behind the node aName (its idVendor), or -1
// when sysfs does not say (no such node there, no USB device behind it, no readable attribute).
int SysfsVendorOf(const std::string& aName);

#endif
