// The C interfaces of Apple's frameworks that the plain C++ part of the macOS backend calls.
// On a Mac these are the real framework headers; elsewhere the tests build this code against a
// shim that declares the same functions, types and constants (tests/macos/shim) and link it to
// a scripted fake of them.
#pragma once

#if defined(__APPLE__)
#include <ApplicationServices/ApplicationServices.h>
#include <AudioToolbox/AudioToolbox.h>
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#else
#include "macos_frameworks.h"
#endif
