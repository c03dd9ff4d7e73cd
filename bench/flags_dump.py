#!/usr/bin/python3
"""Prints every UvcFlags value under ControlSet001\\Control\\Class, one line per
driver key: "<KEY BELOW Class, UPPER CASE>\\t<type>\\t<data in hex>", sorted;
the same lines make_system_hive --expect writes.

    flags_dump.py hive FILE      a hive file, read through libhivex
    flags_dump.py reg FILE       a regedit export (UTF-16 or ANSI)
"""
import re
import sys

CLASS = "ControlSet001\\Control\\Class\\"


def from_hive(path):
    import hivex

    h = hivex.Hivex(path)
    node = h.root()
    for part in CLASS.strip("\\").split("\\"):
        node = h.node_get_child(node, part)
    for class_key in h.node_children(node):
        for driver in h.node_children(class_key):
            try:
                value = h.node_get_value(driver, "UvcFlags")
            except RuntimeError:  # no such value
                continue
            kind, data = h.value_value(value)
            key = h.node_name(class_key) + "\\" + h.node_name(driver)
            yield "%s\t%d\t%s" % (key.upper(), kind, data.hex())


def reg_lines(path):
    raw = open(path, "rb").read()
    text = raw.decode("utf-16") if raw[:2] in (b"\xff\xfe", b"\xfe\xff") else raw.decode("latin-1")
    # Long hex values continue on the next line after a backslash.
    return text.replace("\\\r\n", "").replace("\\\n", "").splitlines()


def from_reg(path):
    prefix = re.compile(r"^\[HKEY_LOCAL_MACHINE\\SYSTEM\\" + re.escape(CLASS) + r"([^\\\]]+\\[^\\\]]+)\]$", re.I)
    key = None
    for line in reg_lines(path):
        if line.startswith("["):
            match = prefix.match(line)
            key = match.group(1) if match else None
        elif key and line.lower().startswith('"uvcflags"='):
            data = line.split("=", 1)[1]
            if data.startswith("dword:"):
                yield "%s\t4\t%s" % (key.upper(), int(data[6:], 16).to_bytes(4, "little").hex())
            else:
                yield "%s\t?\t%s" % (key.upper(), data)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("hive", "reg"):
        sys.exit(__doc__)
    lines = from_hive(sys.argv[2]) if sys.argv[1] == "hive" else from_reg(sys.argv[2])
    for line in sorted(lines):
        print(line)


if __name__ == "__main__":
    main()
