#!/usr/bin/env python3
"""Gives a demo host's system its receipts, the items they name, and a few planted differences.

Usage: make-receipts.py ROOT [--tools DIR]

Takes the rows of scripts/receipts.paths for the Mac OS X version of ROOT/.host/machine.json and
writes them to ROOT/.host/receipts in the form the stand-in diskutil reads (TYPE MODE OWNER:GROUP
PATH, TYPE d, f or l), the file the host description's "receipts" names. Items missing from ROOT
are laid out (existing files keep their content; a real folder where a link belongs is merged
into the link's target). Then the stand-in `diskutil repairPermissions /` sets every item as the
receipts say, except the planted ones below, which it sets as planted, and the true receipts are
written last: verifyPermissions finds exactly the planted differences, and a repair mends them.
Owners thus go through the stand-in, which records an owner the host won't let a normal user set.
"""
import argparse
import json
import os
import subprocess
import sys

import system_listing

HERE = os.path.dirname(os.path.abspath(__file__))

# Differences planted in the host's files: PATH -> (mode, owner:group), None keeping the receipt's.
PLANTED = {
    "/Library/Preferences/com.apple.loginwindow.plist": ("666", None),
    "/usr/bin/sudo": ("511", None),
    "/Library/Logs": ("755", None),
    "/private/etc/sudoers": ("644", None),
    "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder": (None, "501:wheel"),
    "/Applications/Utilities/Terminal.app": (None, "root:staff"),
    "/private/var/log/install.log": (None, "501:staff"),
}


def read_rows(path, minor):
    rows = []
    for number, rest, kind, mode, owner, target in system_listing.read_rows(path, minor, "dfxbl", "receipt"):
        if any(p in (".", "..") for p in rest.split("/")):
            sys.exit(f"receipts.paths:{number}: {rest} is not a plain path")
        rows.append((rest, kind, mode, owner, target))
    return rows


def content(path, kind, version):
    if kind == "x":
        return f"#!/bin/sh\n# {path}: stand-in program of Mac OS X {version}\nexit 0\n".encode()
    if kind == "b":
        return b"\xfe\xed\xfa\xce" + f"\0stand-in binary {path} of Mac OS X {version}\0".encode()
    if os.path.basename(path) == "SystemVersion.plist":
        return ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
                f'\t<key>ProductName</key>\n\t<string>Mac OS X</string>\n'
                f'\t<key>ProductVersion</key>\n\t<string>{version}</string>\n</dict>\n</plist>\n').encode()
    return f"# {path}: stand-in file of Mac OS X {version}\n".encode()


def lay_out(root, rows, version):
    for path, kind, mode, owner, target in rows:
        host = root + path
        parent = os.path.dirname(host)
        if not os.path.isdir(parent):
            sys.exit(f"make-receipts: the folder above {path} is missing")
        if kind == "l":
            if os.path.islink(host):
                continue
            if os.path.isdir(host):
                # A real folder where the system has a link (an older host's /var, /tmp).
                system_listing.merge_into_link_target(host, target)
            elif os.path.lexists(host):
                continue
            os.symlink(target, host)
        elif kind == "d":
            if not os.path.lexists(host):
                os.mkdir(host)
        elif not os.path.lexists(host):
            with open(host, "wb") as f:
                f.write(content(path, kind, version))


def write_receipts(root, rows, planted):
    lines = ["# Receipts of the installed system: TYPE MODE OWNER:GROUP PATH"]
    for path, kind, mode, owner, target in rows:
        planted_mode, planted_owner = planted.get(path, (None, None))
        mode, owner = planted_mode or mode, planted_owner or owner
        kind = kind if kind in "dl" else "f"
        lines.append(f"{kind} {mode} {owner} {path}" + (f" -> {target}" if target else ""))
    tmp = os.path.join(root, ".host", "receipts.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, os.path.join(root, ".host", "receipts"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("root")
    ap.add_argument("--tools", default=os.environ.get("KESTRUNE_TOOLS_DIR")
                    or os.path.join(os.environ.get("KESTRUNE_BIN_DIR") or os.path.join(HERE, "..", "build", "bin"), "hosttools"))
    args = ap.parse_args()
    root = os.path.abspath(args.root)
    with open(os.path.join(root, ".host", "machine.json"), encoding="utf-8") as f:
        version = json.load(f).get("system", {}).get("productVersion", "10.9.5")
    minor = system_listing.mac_os_minor(version)
    if minor is None:
        sys.exit(f"make-receipts: {version} is not a Mac OS X version")
    rows = read_rows(os.path.join(HERE, "receipts.paths"), minor)
    missing = [p for p in PLANTED if p not in {r[0] for r in rows}]
    if missing:
        sys.exit(f"make-receipts: planted items without a receipt: {', '.join(missing)}")

    lay_out(root, rows, version)
    diskutil = os.path.join(args.tools, "diskutil")
    if os.access(diskutil, os.X_OK):
        write_receipts(root, rows, PLANTED)
        env = dict(os.environ, KESTRUNE_HOST_ROOT=root)
        run = subprocess.run([diskutil, "repairPermissions", "/"], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        if run.returncode != 0:
            print(f"make-receipts: some items could not be set as planted:\n{run.stderr.strip()}", file=sys.stderr)
    else:
        print(f"make-receipts: the stand-in tools are not built ({args.tools}); owners and modes left as made",
              file=sys.stderr)
    write_receipts(root, rows, {})
    print(f"make-receipts: {len(rows)} receipts of Mac OS X {version}, {len(PLANTED)} items planted differently")


if __name__ == "__main__":
    main()
