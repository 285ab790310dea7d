// Velmora Kestrune: a disk utility for HFS+ volumes.
#include "StartUp.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    int exitCode = 0;
    if (!StartUp(&exitCode))
        return exitCode;
    const int result = app.exec();
    ShutDown();
    return result;
}
