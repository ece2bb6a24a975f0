#pragma once
// Owners for the GLib values this module holds. Each takes over one reference (adopt); where a
// borrowed value must be kept, the call site takes its own reference first, visibly.
#include <gio/gio.h>

#include <memory>
#include <string>
#include <string_view>

namespace ivra::glib {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* pointer) const {
    if (pointer != nullptr) Free(pointer);
  }
};

template <class T>
using ObjectPtr = std::unique_ptr<T, FreeWith<g_object_unref>>;
using ErrorPtr = std::unique_ptr<GError, FreeWith<g_error_free>>;
using VariantPtr = std::unique_ptr<GVariant, FreeWith<g_variant_unref>>;
using MainContextPtr = std::unique_ptr<GMainContext, FreeWith<g_main_context_unref>>;
using MainLoopPtr = std::unique_ptr<GMainLoop, FreeWith<g_main_loop_unref>>;
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, FreeWith<g_dbus_node_info_unref>>;
using CharPtr = std::unique_ptr<char, FreeWith<g_free>>;

// Fills a GError out-parameter into an owner: `ErrorOut error; f(..., error.out());`.
class ErrorOut {
 public:
  GError** out() { return &raw_; }
  ~ErrorOut() { FreeWith<g_error_free>{}(raw_); }
  explicit operator bool() const { return raw_ != nullptr; }
  const char* message() const { return raw_ != nullptr ? raw_->message : ""; }
  ErrorOut() = default;
  ErrorOut(const ErrorOut&) = delete;
  ErrorOut& operator=(const ErrorOut&) = delete;

 private:
  GError* raw_ = nullptr;
};

// Text that goes to D-Bus or into a desktop file must be UTF-8; invalid sequences become U+FFFD
// so that the rest of a path or argument stays readable.
inline std::string valid_utf8(std::string_view text) {
  const CharPtr valid{g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()))};
  return valid.get();
}

}  // namespace ivra::glib
