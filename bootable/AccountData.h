// The running system's account data as it goes into a boot image: no password of the system
// reaches the image, whatever the image's owner does with it later.
#pragma once

#include <QByteArray>

namespace bootable {

// The account file (master.passwd form, "name:password:uid:..."): every entry's password field,
// the second colon-separated one, replaced by "*"; comments, blank lines and every other field
// kept byte for byte.
QByteArray DisabledPasswords(const QByteArray &accountFile);

// One record of a directory database (an XML or a binary property list): its "passwd" value
// replaced by "*" and the stored password hashes ("ShadowHashData", "KerberosKeys",
// "HeimdalSRPKey") left out; everything else kept, in the record's own format. A record without
// any of these (a group, an alias) is kept byte for byte. False when the data is not a property
// list this can read; such a file may hold password data in a form this can't see, and is left
// out of the image rather than copied with whatever it holds.
bool RecordWithoutPasswords(const QByteArray &record, QByteArray *out);

} // namespace bootable
