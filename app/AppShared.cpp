/*
 * Defines the shared window flags, both false at program start.
 */
#include "AppShared.h"

bool m_bMax = false;
bool bCheckMainWin = false;
