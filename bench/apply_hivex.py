#!/usr/bin/python3
"""Sets UvcFlags = 16 (REG_DWORD) in the driver key of every imaging
instance of a vendor 04F2 USB device, in an offline SYSTEM hive: the script
an administrator would write with Debian's python3-hivex.

    apply_hivex.py SYSTEM_HIVE            walk and write
    apply_hivex.py --read-only SYSTEM_HIVE  the same walk, nothing written
"""
import struct
import sys

import hivex


def lookup(h, node, path):
    for part in path.split("\\"):
        node = h.node_get_child(node, part)
        if node is None:
            return None
    return node


def text(h, node, name):
    try:
        value = h.node_get_value(node, name)
    except RuntimeError:  # no such value
        return None
    return h.value_string(value)


def main():
    read_only = sys.argv[1] == "--read-only"
    path = sys.argv[-1]
    h = hivex.Hivex(path, write=not read_only)
    root = h.root()
    usb = lookup(h, root, "ControlSet001\\Enum\\USB")
    if usb is None:
        sys.exit("no ControlSet001\\Enum\\USB in " + path)
    flags = {"key": "UvcFlags", "t": 4, "value": struct.pack("<I", 16)}
    for device in h.node_children(usb):
        if not h.node_name(device).upper().startswith("VID_04F2"):
            continue
        for instance in h.node_children(device):
            if (text(h, instance, "Class") or "").upper() != "IMAGE":
                continue
            driver = text(h, instance, "Driver")
            target = lookup(h, root, "ControlSet001\\Control\\Class\\" + driver) if driver else None
            if target is not None and not read_only:
                h.node_set_value(target, flags)
    if not read_only:
        h.commit(None)


if __name__ == "__main__":
    main()
