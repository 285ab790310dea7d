#!/usr/bin/env python3
"""Lays out the stand-in system of a host root: the running Mac OS X's folders and files that the
image scripts copy, from the listings in scripts/system-root/*.paths (their format is described at
the top of base.paths).

Usage: make-system-root.py ROOT VERSION [--build BUILD] [--listings DIR]

VERSION is the product version the host describes ("10.9.5"); the listing rows of its "10.N" are
made. Files are small but real in kind: text files hold text, property lists are property lists,
programs are scripts, binaries start with a Mach-O header; SystemVersion.plist names the version,
the account file and the directory records hold password data: every user record its password
("passwd") and the three stored hashes (ShadowHashData, KerberosKeys, HeimdalSRPKey), an XML
property list, or a binary one where the listing gives the record the type "b"; the 10.4 NetInfo
store's own files (Index, Store.64) hold the same data. Each planted hash is the text "KZSECRET"
followed by 24 hexadecimal digits, so that a test can find it in any copy. Owners are set through the
stand-in chown (build/bin/hosttools, or KESTRUNE_TOOLS_DIR), which records an owner the host
won't let a normal user set. Re-running brings the root back to the listing; a real folder
standing where the listing has a link (an older host's /var, /tmp) is merged into the link's
target and replaced by the link.
"""
import argparse
import base64
import hashlib
import os
import plistlib
import shutil
import subprocess
import sys

import system_listing

HERE = os.path.dirname(os.path.abspath(__file__))

# Accounts of the stand-in system: (name, password field, uid, gid, gecos, home, shell).
ACCOUNTS = [
    ("nobody", "*", -2, -2, "Unprivileged User", "/var/empty", "/usr/bin/false"),
    ("root", "$1$Kz4rT9Qa$0bqvYk2Hn7mWcL1pXsE5d.", 0, 0, "System Administrator", "/var/root", "/bin/sh"),
    ("daemon", "*", 1, 1, "System Services", "/var/root", "/usr/bin/false"),
    ("system", "*", 300, 300, "System Owner", "/var/empty", "/usr/bin/false"),
    ("kestrune", "$1$Vm8dP3sL$Hq6rN2tY5uJ9wXc4aB7eF/", 501, 20, "Kestrune Owner", "/Users/kestrune", "/bin/bash"),
    ("guest", "$1$Gt5mW2xQ$7yR3kP9vL1nB4cD8fH2jS.", 201, 201, "Guest User", "/Users/Guest", "/bin/bash"),
]

# The stored password hashes of a user record.
HASHES = ("ShadowHashData", "KerberosKeys", "HeimdalSRPKey")


def planted_hash(kind, user):
    return b"KZSECRET" + hashlib.sha256(f"{kind}:{user}".encode()).hexdigest()[:24].encode()


def read_listings(folder, minor):
    items = {}
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".paths"):
            continue
        rows = system_listing.read_rows(os.path.join(folder, name), minor, "dfxble", "listing")
        for number, rest, kind, mode, owner, target in rows:
            if target is not None and target.startswith("/"):
                sys.exit(f"{name}:{number}: link targets are relative, as the system has them")
            item = (kind, int(mode, 8), owner, target)
            if rest in items and items[rest] != item:
                sys.exit(f"{name}:{number}: {rest} is listed differently elsewhere")
            items[rest] = item
    # Folders before what they hold, whichever file lists them.
    return [(p,) + items[p] for p in sorted(items, key=lambda p: p.split("/"))]


def plist(entries):
    body = "".join(f"\t<key>{k}</key>\n\t{v}\n" for k, v in entries)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
            f'<plist version="1.0">\n<dict>\n{body}</dict>\n</plist>\n')


def user_record(account, binary=False):
    name, password, uid, gid, gecos, home, shell = account
    fields = [("name", [name]), ("realname", [gecos]), ("uid", [str(uid)]), ("gid", [str(gid)]),
              ("home", [home]), ("shell", [shell]), ("passwd", [password]),
              ("authentication_authority", [";ShadowHash;HASHLIST:<SALTED-SHA512>"])]
    fields += [(kind, [planted_hash(kind, name)]) for kind in HASHES]
    if binary:
        return plistlib.dumps(dict(fields), fmt=plistlib.FMT_BINARY, sort_keys=False)

    def value(items):
        return "<array>" + "".join(
            f"<data>{base64.b64encode(v).decode()}</data>" if isinstance(v, bytes)
            else f"<string>{v.replace('<', '&lt;').replace('>', '&gt;')}</string>" for v in items) + "</array>"
    return plist([(k, value(v)) for k, v in fields]).encode()


def netinfo_store(name):
    """A NetInfo store file: the users' records, passwords and hashes, in a form of its own."""
    data = f"NetInfo {name} stand-in\0".encode()
    for account in ACCOUNTS:
        data += account[0].encode() + b"\0" + account[1].encode() + b"\0"
        data += b"".join(planted_hash(kind, account[0]) + b"\0" for kind in HASHES)
    return data


def content(path, kind, version, build):
    name = os.path.basename(path)
    if kind == "e":
        return b""
    if kind == "x":
        return f"#!/bin/sh\n# {path}: stand-in for the program of Mac OS X {version}\nexit 0\n".encode()
    if "/users/" in path and name.endswith(".plist"):
        user = name[:-len(".plist")]
        account = next((a for a in ACCOUNTS if a[0] == user), None)
        if account:
            return user_record(account, binary=kind == "b")
    if "/local.nidb/" in path and kind == "b":
        return netinfo_store(name)
    if kind == "b":
        return b"\xfe\xed\xfa\xce" + f"\0stand-in binary {path} of Mac OS X {version}\0".encode()
    if name == "SystemVersion.plist":
        return plist([("ProductBuildVersion", f"<string>{build}</string>"),
                      ("ProductCopyright", "<string>1983-2013 Apple Inc.</string>"),
                      ("ProductName", "<string>Mac OS X</string>"),
                      ("ProductUserVisibleVersion", f"<string>{version}</string>"),
                      ("ProductVersion", f"<string>{version}</string>")]).encode()
    if name == "master.passwd":
        lines = ["##", "# User Database", "##"]
        lines += [f"{n}:{p}:{u}:{g}::0:0:{c}:{h}:{s}" for n, p, u, g, c, h, s in ACCOUNTS]
        return ("\n".join(lines) + "\n").encode()
    if name == "passwd":
        lines = ["##", "# User Database", "##"]
        lines += [f"{n}:*:{u}:{g}:{c}:{h}:{s}" for n, p, u, g, c, h, s in ACCOUNTS]
        return ("\n".join(lines) + "\n").encode()
    if name == "group":
        return b"nogroup:*:-1:\nwheel:*:0:root\ndaemon:*:1:root\nstaff:*:20:root\nadmin:*:80:root,kestrune\n"
    if "/groups/" in path and name.endswith(".plist"):
        group = name[:-len(".plist")]
        return plist([("name", f"<array><string>{group}</string></array>"),
                      ("gid", "<array><string>80</string></array>"),
                      ("users", "<array><string>root</string><string>kestrune</string></array>")]).encode()
    if name == "secrets.tdb":
        return b"TDB stand-in: machine account password 'Xq7!pairing-secret'\n"
    if "/lockdown/" in path:
        return plist([("HostPrivateKey", "<data>c3RhbmQtaW4gcGFpcmluZyBrZXk=</data>")]).encode()
    if name.endswith(".plist"):
        return plist([("CFBundleName", f"<string>{os.path.splitext(name)[0]}</string>"),
                      ("Source", f"<string>{path}</string>")]).encode()
    if name == "hosts":
        return b"127.0.0.1\tlocalhost\n255.255.255.255\tbroadcasthost\n::1\tlocalhost\n"
    if name == "shells":
        return b"/bin/bash\n/bin/csh\n/bin/sh\n/bin/tcsh\n/bin/zsh\n"
    return f"# {path}: stand-in file of Mac OS X {version}\n".encode()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("root")
    ap.add_argument("version")
    ap.add_argument("--build", default="")
    ap.add_argument("--listings", default=os.path.join(HERE, "system-root"))
    args = ap.parse_args()
    minor = system_listing.mac_os_minor(args.version)
    if minor is None or not 4 <= minor <= 9:
        sys.exit(f"make-system-root: {args.version} is not a Mac OS X from 10.4 to 10.9")
    build = args.build or {4: "8S2167", 5: "9L31a", 6: "10K549", 7: "11G63", 8: "12F45", 9: "13F34"}[minor]
    root = os.path.abspath(args.root)
    tools = os.environ.get("KESTRUNE_TOOLS_DIR") or os.path.join(HERE, "..", "build", "bin", "hosttools")
    chown = os.path.join(tools, "chown")
    if not os.access(chown, os.X_OK):
        sys.exit(f"make-system-root: the stand-in chown is not built ({chown})")

    items = read_listings(args.listings, minor)
    os.makedirs(root, exist_ok=True)
    owners = {}
    for path, kind, mode, owner, target in items:
        host = root + path
        parent = os.path.dirname(host)
        if not os.path.isdir(parent):
            sys.exit(f"make-system-root: the folder above {path} is not listed")
        if kind == "l":
            if os.path.islink(host):
                os.unlink(host)
            elif os.path.isdir(host):
                # An older host's real folder.
                system_listing.merge_into_link_target(host, target)
            elif os.path.lexists(host):
                os.unlink(host)
            os.symlink(target, host)
        elif kind == "d":
            if os.path.islink(host) or (os.path.lexists(host) and not os.path.isdir(host)):
                os.unlink(host)
            os.makedirs(host, exist_ok=True)
        else:
            if os.path.islink(host) or os.path.isdir(host):
                shutil.rmtree(host) if os.path.isdir(host) and not os.path.islink(host) else os.unlink(host)
            with open(host, "wb") as f:
                f.write(content(path, kind, args.version, build))
        owners.setdefault(owner, []).append(path)

    env = dict(os.environ, KESTRUNE_HOST_ROOT=root)
    for owner, paths in owners.items():
        for i in range(0, len(paths), 200):
            subprocess.run([chown, "-h", owner] + paths[i:i + 200], env=env, check=True)
    # Modes after owners: a change of owner clears the set-id bits.
    for path, kind, mode, owner, target in items:
        if kind != "l":
            os.chmod(root + path, mode)
    print(f"make-system-root: Mac OS X {args.version} ({len(items)} items) in {root}")


if __name__ == "__main__":
    main()
