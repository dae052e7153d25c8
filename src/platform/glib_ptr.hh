#pragma once

// Owning pointers to GLib values, so a reference is released on every path out of a scope.

#include <glib-object.h>

#include <memory>

namespace uvo::glib {

// How a value of type T is released. The default is for GObject types; other types say their own.
template <class T>
struct Unref {
  void operator()(T* p) const noexcept { g_object_unref(p); }
};
template <>
struct Unref<gchar> {
  void operator()(gchar* p) const noexcept { g_free(p); }
};
template <>
struct Unref<GError> {
  void operator()(GError* p) const noexcept { g_error_free(p); }
};
template <>
struct Unref<GVariant> {
  void operator()(GVariant* p) const noexcept { g_variant_unref(p); }
};
template <>
struct Unref<GBytes> {
  void operator()(GBytes* p) const noexcept { g_bytes_unref(p); }
};
template <>
struct Unref<GSource> {
  void operator()(GSource* p) const noexcept { g_source_unref(p); }
};
template <>
struct Unref<GMainContext> {
  void operator()(GMainContext* p) const noexcept { g_main_context_unref(p); }
};
template <>
struct Unref<GMainLoop> {
  void operator()(GMainLoop* p) const noexcept { g_main_loop_unref(p); }
};

// Holds one reference the caller owns (a value returned "transfer full").
template <class T>
using Ptr = std::unique_ptr<T, Unref<T>>;

template <class T>
Ptr<T> own(T* p) {
  return Ptr<T>(p);
}

}  // namespace uvo::glib
