/* The part of Apple's CoreFoundation, CoreGraphics, ApplicationServices (accessibility) and
 * AudioToolbox C interfaces that the macOS backend's C++ code calls, declared with the
 * frameworks' documented signatures, types and constant values, so that the backend compiles on
 * Linux and links against the scripted fake in tests/macos/fake. Nothing here is Apple's code;
 * on a Mac the backend includes the real framework headers instead (see
 * host/src/platform/macos/frameworks.hpp). Add a declaration here only together with its fake. */
#ifndef VANTREL_MACOS_FRAMEWORKS_SHIM_H
#define VANTREL_MACOS_FRAMEWORKS_SHIM_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- CoreFoundation ---- */

typedef unsigned char Boolean;
/* Fixed-width aliases matching the frameworks' sizes, so the structures below keep their declared
   layout. */
typedef uint8_t UInt8;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef double Float64;
/* CFIndex is a signed long, so counts, lengths and indices are signed. */
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef UInt32 CFStringEncoding;
typedef CFIndex CFNumberType;

/* Each CF reference is a pointer to a const incomplete struct; the fake completes these structs as
   its own object types, so one pointer serves the backend and the fake. */
typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFArray* CFArrayRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef const struct __CFNumber* CFNumberRef;
typedef const struct __CFBoolean* CFBooleanRef;
typedef const struct __CFData* CFDataRef;
/* Only passed through to AudioQueueNewInput. */
typedef struct __CFRunLoop* CFRunLoopRef;

/* The dictionary callback records are only passed by address here. */
typedef struct CFDictionaryKeyCallBacks CFDictionaryKeyCallBacks;
typedef struct CFDictionaryValueCallBacks CFDictionaryValueCallBacks;

/* The default allocator is the null pointer. */
#define kCFAllocatorDefault ((CFAllocatorRef)0)
enum { kCFStringEncodingUTF8 = 0x08000100 };
/* The two number types read back through CFNumberGetValue: a 64-bit integer and a double. */
enum { kCFNumberSInt64Type = 4, kCFNumberDoubleType = 13 };

/* The fake's AXIsProcessTrustedWithOptions compares the prompt value against this constant by
   pointer, so a different true object does not count. */
extern const CFBooleanRef kCFBooleanTrue;
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

void CFRelease(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);

CFTypeID CFStringGetTypeID(void);
CFTypeID CFNumberGetTypeID(void);
CFTypeID CFDictionaryGetTypeID(void);

CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
CFIndex CFStringGetLength(CFStringRef theString);
/* In CoreFoundation this is a worst-case byte count without the terminating NUL, so a buffer for
   CFStringGetCString needs one byte more. */
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
/* What the CFSTR macro expands to where the compiler has no built-in constant strings. */
CFStringRef __CFStringMakeConstantString(const char* cStr);
/* Pasting "" on both sides lets only string literals through, since any other argument fails to
   concatenate. */
#define CFSTR(cStr) __CFStringMakeConstantString("" cStr "")

CFIndex CFArrayGetCount(CFArrayRef theArray);
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
/* Returns whether the key is present and writes through value only when it is. */
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void* key, const void** value);

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);

const UInt8* CFDataGetBytePtr(CFDataRef theData);
CFIndex CFDataGetLength(CFDataRef theData);

/* ---- CoreGraphics ---- */

typedef double CGFloat;
/* Geometry is in double-precision CGFloat throughout. */
typedef struct CGPoint { CGFloat x; CGFloat y; } CGPoint;
typedef struct CGSize { CGFloat width; CGFloat height; } CGSize;
typedef struct CGRect { CGPoint origin; CGSize size; } CGRect;
/* Defined by the fake with an infinite origin and zero size. */
extern const CGRect CGRectNull;

typedef int32_t CGError;
typedef uint32_t CGWindowID;
typedef uint32_t CGWindowListOption;
typedef uint32_t CGWindowImageOption;
enum { kCGNullWindowID = 0 };
/* List options are bit flags combined with |, and kCGWindowListOptionAll is the empty set; 1 | 16
   = 17 asks for on-screen windows without desktop elements. */
enum {
  kCGWindowListOptionAll = 0,
  kCGWindowListOptionOnScreenOnly = 1 << 0,
  kCGWindowListOptionOnScreenAboveWindow = 1 << 1,
  kCGWindowListOptionOnScreenBelowWindow = 1 << 2,
  /* With this flag the fake returns only the window named by relativeToWindow and ignores the
     other flags. */
  kCGWindowListOptionIncludingWindow = 1 << 3,
  kCGWindowListExcludeDesktopElements = 1 << 4
};
/* Image options are bit flags as well. */
enum {
  kCGWindowImageDefault = 0,
  kCGWindowImageBoundsIgnoreFraming = 1 << 0,
  kCGWindowImageShouldBeOpaque = 1 << 1,
  kCGWindowImageOnlyShadows = 1 << 2,
  kCGWindowImageBestResolution = 1 << 3,
  kCGWindowImageNominalResolution = 1 << 4
};

/* The caller owns the returned array and must release it; null stands for failure. */
CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relativeToWindow);
/* Deprecated in macOS 14 and unavailable in the macOS 15 SDK: the backend reaches it through a
 * pointer that it looks up at run time, on systems before macOS 14 only. */
typedef struct CGImage* CGImageRef;
CGImageRef CGWindowListCreateImage(CGRect screenBounds, CGWindowListOption listOption, CGWindowID windowID,
                                   CGWindowImageOption imageOption);

typedef struct CGDataProvider* CGDataProviderRef;
size_t CGImageGetWidth(CGImageRef image);
size_t CGImageGetHeight(CGImageRef image);
size_t CGImageGetBytesPerRow(CGImageRef image);
CGDataProviderRef CGImageGetDataProvider(CGImageRef image);
CFDataRef CGDataProviderCopyData(CGDataProviderRef provider);
/* Accepts null, which the fake ignores. */
void CGImageRelease(CGImageRef image);

/* The preflight only checks, while the request may show the system prompt; the fake records which
   one was called. */
bool CGPreflightScreenCaptureAccess(void);
bool CGRequestScreenCaptureAccess(void);

typedef struct __CGEvent* CGEventRef;
typedef struct __CGEventSource* CGEventSourceRef;
typedef uint32_t CGEventType;
typedef uint32_t CGMouseButton;
typedef uint32_t CGScrollEventUnit;
typedef uint32_t CGEventTapLocation;
typedef uint64_t CGEventFlags;
typedef uint16_t CGKeyCode;
/* Event type numbers as the framework defines them; the fake's posted lines name them, e.g.
   left-dragged for 6. */
enum {
  kCGEventNull = 0,
  kCGEventLeftMouseDown = 1,
  kCGEventLeftMouseUp = 2,
  kCGEventRightMouseDown = 3,
  kCGEventRightMouseUp = 4,
  kCGEventMouseMoved = 5,
  kCGEventLeftMouseDragged = 6,
  kCGEventRightMouseDragged = 7,
  kCGEventKeyDown = 10,
  kCGEventKeyUp = 11,
  kCGEventScrollWheel = 22,
  kCGEventOtherMouseDown = 25,
  kCGEventOtherMouseUp = 26
};
/* Button numbers appear in posted lines: left 0, right 1, and 2 for the middle button, posted as
   other-down and other-up. */
enum { kCGMouseButtonLeft = 0, kCGMouseButtonRight = 1, kCGMouseButtonCenter = 2 };
/* Line units are what tests see as "scroll line". */
enum { kCGScrollEventUnitPixel = 0, kCGScrollEventUnitLine = 1 };
enum { kCGHIDEventTap = 0, kCGSessionEventTap = 1, kCGAnnotatedSessionEventTap = 2 };

CGEventRef CGEventCreate(CGEventSourceRef source);
CGPoint CGEventGetLocation(CGEventRef event);
CGEventRef CGEventCreateMouseEvent(CGEventSourceRef source, CGEventType mouseType, CGPoint mouseCursorPosition,
                                   CGMouseButton mouseButton);
CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtualKey, bool keyDown);
/* Wheels after wheel1 follow as variadic int32_t arguments, wheelCount in all. */
CGEventRef CGEventCreateScrollWheelEvent(CGEventSourceRef source, CGScrollEventUnit units, uint32_t wheelCount,
                                         int32_t wheel1, ...);
void CGEventSetFlags(CGEventRef event, CGEventFlags flags);
void CGEventPost(CGEventTapLocation tap, CGEventRef event);
CGError CGWarpMouseCursorPosition(CGPoint newCursorPosition);

/* ---- ApplicationServices: accessibility ---- */

typedef const struct __AXUIElement* AXUIElementRef;
typedef const struct __AXValue* AXValueRef;
/* Error codes are negative, with success as 0. */
typedef int32_t AXError;
typedef UInt32 AXValueType;
/* APIDisabled is reported by the backend as Accessibility access not granted; CannotComplete is
   what the tests use for an application that does not answer. */
enum {
  kAXErrorSuccess = 0,
  kAXErrorFailure = -25200,
  kAXErrorCannotComplete = -25204,
  kAXErrorAttributeUnsupported = -25205,
  kAXErrorAPIDisabled = -25211,
  kAXErrorNoValue = -25212
};
/* Kinds AXValueGetValue reads: a CGPoint or a CGSize written through valuePtr. */
enum { kAXValueTypeCGPoint = 1, kAXValueTypeCGSize = 2 };

/* Options key for AXIsProcessTrustedWithOptions; a true value asks the system to prompt. */
extern const CFStringRef kAXTrustedCheckOptionPrompt;
/* Each attribute name expands through CFSTR, so it takes a string literal only. */
#define kAXFocusedApplicationAttribute CFSTR("AXFocusedApplication")
#define kAXFocusedWindowAttribute CFSTR("AXFocusedWindow")
#define kAXPositionAttribute CFSTR("AXPosition")
#define kAXSizeAttribute CFSTR("AXSize")
#define kAXTitleAttribute CFSTR("AXTitle")

Boolean AXIsProcessTrusted(void);
Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef options);
AXUIElementRef AXUIElementCreateSystemWide(void);
/* The tests expect every call here to pass 0.25 seconds. */
AXError AXUIElementSetMessagingTimeout(AXUIElementRef element, float timeoutInSeconds);
/* The copied value comes back with a reference the caller must release. */
AXError AXUIElementCopyAttributeValue(AXUIElementRef element, CFStringRef attribute, CFTypeRef* value);
AXError AXUIElementGetPid(AXUIElementRef element, pid_t* pid);
Boolean AXValueGetValue(AXValueRef value, AXValueType theType, void* valuePtr);

/* ---- AudioToolbox ---- */

typedef SInt32 OSStatus;
typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;
/* A four-character code packed into 32 bits, as its comment spells out. */
enum { kAudioFormatLinearPCM = 0x6C70636D /* 'lpcm' */ };
/* Flags are ORed together: float packed samples give 1 | 8 = 9. */
enum { kAudioFormatFlagIsFloat = 1u << 0, kAudioFormatFlagIsPacked = 1u << 3 };

/* Passed by pointer, so the field order must match the framework. For 48000 Hz stereo packed
   32-bit float, bytes per frame are 2 channels × 4 = 8, and with one frame per packet bytes per
   packet are 8 too. */
typedef struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
} AudioStreamBasicDescription;

typedef struct AudioStreamPacketDescription AudioStreamPacketDescription;
typedef struct AudioTimeStamp AudioTimeStamp;

/* Capacity and data pointer are fixed once AudioQueueAllocateBuffer makes the buffer;
   mAudioDataByteSize holds how many bytes are filled. */
typedef struct AudioQueueBuffer {
  const UInt32 mAudioDataBytesCapacity;
  void* const mAudioData;
  UInt32 mAudioDataByteSize;
  void* mUserData;
  const UInt32 mPacketDescriptionCapacity;
  AudioStreamPacketDescription* const mPacketDescriptions;
  UInt32 mPacketDescriptionCount;
} AudioQueueBuffer;
typedef AudioQueueBuffer* AudioQueueBufferRef;
typedef struct OpaqueAudioQueue* AudioQueueRef;

/* Receives each filled buffer; a buffer is filled again only after it is handed back with
   AudioQueueEnqueueBuffer. */
typedef void (*AudioQueueInputCallback)(void* inUserData, AudioQueueRef inAQ, AudioQueueBufferRef inBuffer,
                                        const AudioTimeStamp* inStartTime, UInt32 inNumberPacketDescriptions,
                                        const AudioStreamPacketDescription* inPacketDescs);

/* On success the new queue is written to outAQ; with a null run loop AudioToolbox calls the
   callback on a thread of its own. */
OSStatus AudioQueueNewInput(const AudioStreamBasicDescription* inFormat, AudioQueueInputCallback inCallbackProc,
                            void* inUserData, CFRunLoopRef inCallbackRunLoop, CFStringRef inCallbackRunLoopMode,
                            UInt32 inFlags, AudioQueueRef* outAQ);
OSStatus AudioQueueAllocateBuffer(AudioQueueRef inAQ, UInt32 inBufferByteSize, AudioQueueBufferRef* outBuffer);
OSStatus AudioQueueEnqueueBuffer(AudioQueueRef inAQ, AudioQueueBufferRef inBuffer, UInt32 inNumPacketDescs,
                                 const AudioStreamPacketDescription* inPacketDescs);
/* Buffers need to be allocated and enqueued before start, or the callback has nothing to fill. */
OSStatus AudioQueueStart(AudioQueueRef inAQ, const AudioTimeStamp* inStartTime);
OSStatus AudioQueueStop(AudioQueueRef inAQ, Boolean inImmediate);
/* Disposing frees the queue together with the buffers allocated for it, so none may be used
   afterwards. */
OSStatus AudioQueueDispose(AudioQueueRef inAQ, Boolean inImmediate);

#ifdef __cplusplus
}
#endif

#endif
