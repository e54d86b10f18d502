// The fake's object model: every CoreFoundation-like object it hands out is an Object with a
// reference count, registered while alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fake_macos.hpp"

namespace fake_macos {

enum TypeId : CFTypeID {
  kString = 1,
  kNumber,
  kDictionary,
  kArray,
  kBoolean,
  kData,
  kNull,
  kImage,
  kDataProvider,
  kEvent,
  kAXElement,
  kAXValue,
};

struct Object {
  explicit Object(CFTypeID t) : type(t) {}
  virtual ~Object() = default;
  CFTypeID type;
  int references = 1;
  bool immortal = false;  // constants: never counted, never freed
  bool counted = false;   // handed out by a Create or Copy call
};

// The lock of all fake state. Recursive: an audio callback that the fake calls may call back in.
std::recursive_mutex& state_mutex();

// Registers a new object with one reference; `counted` objects count in objects_alive().
void register_object(Object* object, bool counted);
void record_misuse(std::string text);
// The object behind a reference, or null (recorded as misuse) when it is not alive.
Object* live(CFTypeRef ref, const char* call);

// Objects that hold other objects retain them and release them when they go.
void retain_object(Object* object);
void release_object(Object* object);

// A scripted value (a test's handle) as an object reference.
inline Object* object_of(const Value& value) { return static_cast<Object*>(const_cast<void*>(value.get())); }
// Each area's part of reset().
void reset_core_foundation();
void reset_window_server();
void reset_events();
void reset_audio();

// A handle that keeps one reference of the object and releases it with the last copy.
Value adopt(Object* object);

}  // namespace fake_macos

// The frameworks' opaque types, completed here.
struct __CFString : fake_macos::Object {
  explicit __CFString(std::string t) : Object(fake_macos::kString), text(std::move(t)) {}
  std::string text;
};
struct __CFNumber : fake_macos::Object {
  __CFNumber() : Object(fake_macos::kNumber) {}
  bool is_real = false;
  std::int64_t integer = 0;
  double real = 0;
};
struct __CFBoolean : fake_macos::Object {
  explicit __CFBoolean(bool v) : Object(fake_macos::kBoolean), value(v) {}
  bool value;
};
struct __CFDictionary : fake_macos::Object {
  __CFDictionary() : Object(fake_macos::kDictionary) {}
  ~__CFDictionary() override;
  std::vector<std::pair<fake_macos::Object*, fake_macos::Object*>> entries;  // retained
};
struct __CFArray : fake_macos::Object {
  __CFArray() : Object(fake_macos::kArray) {}
  ~__CFArray() override;
  std::vector<fake_macos::Object*> items;  // retained
};
struct __CFData : fake_macos::Object {
  __CFData() : Object(fake_macos::kData) {}
  std::vector<std::uint8_t> bytes;
};
struct CGDataProvider : fake_macos::Object {
  CGDataProvider() : Object(fake_macos::kDataProvider) {}
  std::vector<std::uint8_t> bytes;
  bool copy_fails = false;
};
struct CGImage : fake_macos::Object {
  CGImage() : Object(fake_macos::kImage) {}
  ~CGImage() override;
  std::size_t width = 0, height = 0, bytes_per_row = 0;
  CGDataProvider* provider = nullptr;  // owned
};
struct __CGEvent : fake_macos::Object {
  __CGEvent() : Object(fake_macos::kEvent) {}
  std::string description;
  CGEventFlags flags = 0;
  CGPoint location{0, 0};
};
struct __AXUIElement : fake_macos::Object {
  enum class Role { System, Application, Window };
  explicit __AXUIElement(Role r) : Object(fake_macos::kAXElement), role(r) {}
  Role role;
};
struct __AXValue : fake_macos::Object {
  __AXValue() : Object(fake_macos::kAXValue) {}
  AXValueType kind = 0;
  CGPoint point{0, 0};
  CGSize size{0, 0};
};
