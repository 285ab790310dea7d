// Preloaded into repair-image by scripts/compare-rebuilds.sh: the two things a repair takes from
// outside the volume, the clock (dates of the folders and files the rebuild makes) and a new UUID
// (the lost-data folder's name), are fixed, so that two runs on the same image write the same bytes.
#include <QDateTime>
#include <QUuid>

QUuid QUuid::createUuid() {
    return QUuid(0x5ca1ab1e, 0x1234, 0x4321, 0x80, 1, 2, 3, 4, 5, 6, 7);
}

qint64 QDateTime::currentSecsSinceEpoch() noexcept {
    return 1700000000;
}
