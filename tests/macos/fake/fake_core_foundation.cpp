// Objects, strings, numbers, dictionaries, arrays and data.
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "fake_objects.hpp"

struct CFDictionaryKeyCallBacks {
  int version;
};
struct CFDictionaryValueCallBacks {
  int version;
};

namespace fake_macos {
namespace {

// `alive` holds every registered object that is not yet deleted, and live() checks pointers
// against it. `counted_alive` counts only the objects registered as counted, which are the objects
// the code under test receives from Create and Copy calls. Scripted values are not counted.
struct Registry {
  std::set<const Object*> alive;
  std::size_t counted_alive = 0;
  std::vector<std::string> misuse;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Immortal objects are never registered. live() accepts them, and retain and release ignore them,
// so they are never deleted.
template <class T, class... Args>
T* immortal(Args&&... args) {
  auto* object = new T(std::forward<Args>(args)...);
  object->immortal = true;
  return object;
}

// UTF-16 code units of a UTF-8 text, as CFStringGetLength counts them.
CFIndex utf16_length(const std::string& text) {
  CFIndex units = 0;
  for (unsigned char c : text) {
    if ((c & 0xc0) == 0x80) continue;  // continuation byte
    units += c >= 0xf0 ? 2 : 1;
  }
  return units;
}

__CFDictionary* new_dictionary(bool counted) {
  auto* d = new __CFDictionary();
  register_object(d, counted);
  return d;
}

}  // namespace

std::recursive_mutex& state_mutex() {
  static std::recursive_mutex m;
  return m;
}

// Takes no reference itself. The reference count is left as the object has it.
void register_object(Object* object, bool counted) {
  std::lock_guard lock(state_mutex());
  object->counted = counted;
  registry().alive.insert(object);
  if (counted) ++registry().counted_alive;
}

void record_misuse(std::string text) {
  std::lock_guard lock(state_mutex());
  registry().misuse.push_back(std::move(text));
}

// Checks a reference before use. NULL, or an object that is not alive, is recorded as misuse under
// the call's name and gives nullptr, so every caller turns that into its failure result. Immortal
// objects skip the registry check.
Object* live(CFTypeRef ref, const char* call) {
  std::lock_guard lock(state_mutex());
  auto* object = static_cast<Object*>(const_cast<void*>(ref));
  if (object == nullptr) {
    record_misuse(std::string(call) + " of NULL");
    return nullptr;
  }
  if (object->immortal) return object;
  if (registry().alive.count(object) == 0) {
    record_misuse(std::string(call) + " of an object that is not alive");
    return nullptr;
  }
  return object;
}

void retain_object(Object* object) {
  std::lock_guard lock(state_mutex());
  if (!object->immortal) ++object->references;
}

void release_object(Object* object) {
  std::lock_guard lock(state_mutex());
  if (object->immortal) return;
  // Deletes only when the last reference goes. For containers, the destructors then release their
  // contents.
  if (--object->references > 0) return;
  registry().alive.erase(object);
  if (object->counted) --registry().counted_alive;
  delete object;
}

// The handle takes over the creation reference and releases it when the last copy of the Value
// goes.
Value adopt(Object* object) {
  return Value(static_cast<const void*>(object), [](const void* p) {
    release_object(static_cast<Object*>(const_cast<void*>(p)));
  });
}

std::size_t objects_alive() {
  std::lock_guard lock(state_mutex());
  return registry().counted_alive;
}

std::vector<std::string> misuse() {
  std::lock_guard lock(state_mutex());
  return registry().misuse;
}

// Clears only the misuse log. Live objects and the count stay as they are.
void reset_core_foundation() {
  std::lock_guard lock(state_mutex());
  registry().misuse.clear();
}

Value number(std::int64_t value) {
  auto* n = new __CFNumber();
  n->integer = value;
  register_object(n, false);
  return adopt(n);
}

Value real(double value) {
  auto* n = new __CFNumber();
  n->is_real = true;
  n->real = value;
  register_object(n, false);
  return adopt(n);
}

Value text(std::string value) {
  auto* s = new __CFString(std::move(value));
  register_object(s, false);
  return adopt(s);
}

// kCFNull is immortal, so its handle's deleter does nothing.
Value null() {
  static Object* null_object = immortal<Object>(kNull);
  return Value(static_cast<const void*>(null_object), [](const void*) {});
}

// Each key becomes a new uncounted string owned by the dictionary. Each value is retained for the
// dictionary, so it outlives the caller's handles in `entries`.
Value dictionary(std::vector<std::pair<std::string, Value>> entries) {
  auto* d = new_dictionary(false);
  for (auto& [key, value] : entries) {
    auto* k = new __CFString(key);
    register_object(k, false);
    retain_object(object_of(value));
    d->entries.emplace_back(k, object_of(value));
  }
  return adopt(d);
}

// Builds a new dictionary and leaves `dict` unchanged. Every kept value is retained and then
// adopted into a temporary handle, so dictionary()'s retain and the handle's later release balance
// out. The replaced key is dropped and, when `value` is non-empty, added back at the end.
Value with(const Value& dict, const std::string& key, Value value) {
  auto* source = static_cast<__CFDictionary*>(object_of(dict));
  std::vector<std::pair<std::string, Value>> entries;
  for (auto& [k, v] : source->entries) {
    const std::string name = static_cast<__CFString*>(k)->text;
    if (name == key) continue;
    retain_object(v);
    entries.emplace_back(name, adopt(v));
  }
  if (value) entries.emplace_back(key, std::move(value));
  return dictionary(std::move(entries));
}

}  // namespace fake_macos

using fake_macos::Object;

// The dictionary holds one reference to each key and each value.
__CFDictionary::~__CFDictionary() {
  for (auto& [k, v] : entries) {
    fake_macos::release_object(k);
    fake_macos::release_object(v);
  }
}

__CFArray::~__CFArray() {
  for (Object* item : items) fake_macos::release_object(item);
}

// The image owns its data provider outright.
CGImage::~CGImage() { delete provider; }

extern "C" {

// Immortal, so CFRelease of kCFBooleanTrue leaves it in place.
const CFBooleanRef kCFBooleanTrue = fake_macos::immortal<__CFBoolean>(true);
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0};

void CFRelease(CFTypeRef cf) {
  if (Object* o = fake_macos::live(cf, "CFRelease")) fake_macos::release_object(o);
}

// Returns 0 for NULL or an object that is not alive.
CFTypeID CFGetTypeID(CFTypeRef cf) {
  Object* o = fake_macos::live(cf, "CFGetTypeID");
  return o != nullptr ? o->type : 0;
}

CFTypeID CFStringGetTypeID(void) { return fake_macos::kString; }
CFTypeID CFNumberGetTypeID(void) { return fake_macos::kNumber; }
CFTypeID CFDictionaryGetTypeID(void) { return fake_macos::kDictionary; }

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes, CFStringEncoding encoding,
                                    Boolean) {
  // Only UTF-8 and a non-negative length are accepted. Anything else gives NULL and creates
  // nothing.
  if (encoding != kCFStringEncodingUTF8 || numBytes < 0) return nullptr;
  auto* s = new __CFString(std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(numBytes)));
  // Counted, because this is a Create call: the caller must release it.
  fake_macos::register_object(s, true);
  return s;
}

CFIndex CFStringGetLength(CFStringRef theString) {
  auto* s = static_cast<__CFString*>(fake_macos::live(theString, "CFStringGetLength"));
  return s != nullptr ? fake_macos::utf16_length(s->text) : 0;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  // Three bytes per UTF-16 unit is the UTF-8 worst case. Other encodings give -1.
  return encoding == kCFStringEncodingUTF8 ? length * 3 : -1;
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  auto* s = static_cast<__CFString*>(fake_macos::live(theString, "CFStringGetCString"));
  if (s == nullptr || encoding != kCFStringEncodingUTF8) return false;
  // The buffer must hold the text plus its terminating NUL: "abc" needs bufferSize 4.
  if (bufferSize < 0 || static_cast<std::size_t>(bufferSize) < s->text.size() + 1) return false;
  std::memcpy(buffer, s->text.c_str(), s->text.size() + 1);
  return true;
}

// Keeps one immortal string per distinct text, so each call with the same text returns the same
// pointer.
CFStringRef __CFStringMakeConstantString(const char* cStr) {
  std::lock_guard lock(fake_macos::state_mutex());
  static std::map<std::string, __CFString*> constants;
  auto& s = constants[cStr];
  if (s == nullptr) s = fake_macos::immortal<__CFString>(cStr);
  return s;
}

CFIndex CFArrayGetCount(CFArrayRef theArray) {
  auto* a = static_cast<__CFArray*>(fake_macos::live(theArray, "CFArrayGetCount"));
  return a != nullptr ? static_cast<CFIndex>(a->items.size()) : 0;
}

const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
  auto* a = static_cast<__CFArray*>(fake_macos::live(theArray, "CFArrayGetValueAtIndex"));
  // A dead array is recorded twice, first by live() and then as out of range.
  if (a == nullptr || idx < 0 || static_cast<std::size_t>(idx) >= a->items.size()) {
    fake_macos::record_misuse("CFArrayGetValueAtIndex out of range");
    return nullptr;
  }
  return a->items[static_cast<std::size_t>(idx)];
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
  // The callback check only records misuse. The dictionary is still built.
  if (keyCallBacks != &kCFTypeDictionaryKeyCallBacks || valueCallBacks != &kCFTypeDictionaryValueCallBacks) {
    fake_macos::record_misuse("CFDictionaryCreate without the CFType callbacks");
  }
  auto* d = fake_macos::new_dictionary(true);
  for (CFIndex i = 0; i < numValues; ++i) {
    Object* k = fake_macos::live(keys[i], "CFDictionaryCreate key");
    Object* v = fake_macos::live(values[i], "CFDictionaryCreate value");
    // An entry whose key or value is NULL or dead is recorded by live() and left out, so the
    // dictionary can hold fewer than numValues entries.
    if (k == nullptr || v == nullptr) continue;
    fake_macos::retain_object(k);
    fake_macos::retain_object(v);
    d->entries.emplace_back(k, v);
  }
  return d;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void* key, const void** value) {
  auto* d = static_cast<__CFDictionary*>(fake_macos::live(theDict, "CFDictionaryGetValueIfPresent"));
  Object* wanted = fake_macos::live(key, "CFDictionaryGetValueIfPresent key");
  if (d == nullptr || wanted == nullptr) return false;
  for (auto& [k, v] : d->entries) {
    // Keys match by identity or, for two strings, by equal text. The first match in creation order
    // wins.
    const bool same = k == wanted || (k->type == fake_macos::kString && wanted->type == fake_macos::kString &&
                                      static_cast<__CFString*>(k)->text == static_cast<__CFString*>(wanted)->text);
    if (!same) continue;
    // The value is handed out without a retain, so the caller does not release it.
    if (value != nullptr) *value = v;
    return true;
  }
  return false;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
  auto* n = static_cast<__CFNumber*>(fake_macos::live(number, "CFNumberGetValue"));
  if (n == nullptr) return false;
  if (theType == kCFNumberSInt64Type) {
    if (!n->is_real) {
      *static_cast<std::int64_t*>(valuePtr) = n->integer;
      return true;
    }
    // The approximate value, and false when it is not exact.
    const double r = n->real;
    // Accepts only finite whole numbers in [-2^63, 2^63). 3.0 gives 3 and true, while 3.5 and NaN
    // give 0 and false.
    const bool exact = std::isfinite(r) && std::trunc(r) == r && r >= -9223372036854775808.0 && r < 9223372036854775808.0;
    *static_cast<std::int64_t*>(valuePtr) = exact ? static_cast<std::int64_t>(r) : 0;
    return exact;
  }
  if (theType == kCFNumberDoubleType) {
    if (n->is_real) {
      *static_cast<double*>(valuePtr) = n->real;
      return true;
    }
    const auto d = static_cast<double>(n->integer);
    *static_cast<double*>(valuePtr) = d;
    // Reports whether the integer survives the round trip through double: 2^53 + 1 becomes 2^53
    // and gives false.
    return static_cast<std::int64_t>(d) == n->integer;
  }
  fake_macos::record_misuse("CFNumberGetValue with a type the fake does not know");
  return false;
}

const UInt8* CFDataGetBytePtr(CFDataRef theData) {
  auto* d = static_cast<__CFData*>(fake_macos::live(theData, "CFDataGetBytePtr"));
  return d != nullptr ? d->bytes.data() : nullptr;
}

CFIndex CFDataGetLength(CFDataRef theData) {
  auto* d = static_cast<__CFData*>(fake_macos::live(theData, "CFDataGetLength"));
  return d != nullptr ? static_cast<CFIndex>(d->bytes.size()) : 0;
}

}  // extern "C"
