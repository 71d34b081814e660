#pragma once
// The error numbers this room answers with beyond the C standard's. MinGW's C library names
// none of these three, so they get numbers there that no name of its own takes (its highest
// is 140); elsewhere they are the system's own.

#include <cerrno>

#ifndef EUCLEAN
#define EUCLEAN 160  // a damaged volume: the reason is told beside the number
#endif
#ifndef ESTALE
#define ESTALE 161  // an object of a volume that another has changed since
#endif
#ifndef ELIBACC
#define ELIBACC 162  // a library that could not be loaded
#endif
