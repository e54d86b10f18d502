// Ownership of CoreFoundation objects: a created or copied object is released when its holder
// goes away, on every path.
#pragma once

#include <type_traits>
#include <utility>

#include "platform/macos/frameworks.hpp"

namespace vantrel_host::platform::macos {

template <class Ref>
class CfRef {
 public:
  CfRef() = default;
  // Takes over one reference (the result of a Create or Copy call); null is allowed.
  explicit CfRef(Ref ref) : ref_(ref) {}
  ~CfRef() { reset(); }
  CfRef(CfRef&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
  CfRef& operator=(CfRef&& other) noexcept {
    if (this != &other) {
      reset();
      ref_ = std::exchange(other.ref_, nullptr);
    }
    return *this;
  }
  CfRef(const CfRef&) = delete;
  CfRef& operator=(const CfRef&) = delete;

  Ref get() const { return ref_; }
  // Gives the reference up to the caller, who releases it.
  Ref release() { return std::exchange(ref_, nullptr); }
  explicit operator bool() const { return ref_ != nullptr; }
  void reset() {
    if (ref_ == nullptr) return;
    if constexpr (std::is_same_v<Ref, CGImageRef>) {
      CGImageRelease(ref_);
    } else {
      CFRelease(static_cast<CFTypeRef>(ref_));
    }
    ref_ = nullptr;
  }

 private:
  Ref ref_ = nullptr;
};

}  // namespace vantrel_host::platform::macos
