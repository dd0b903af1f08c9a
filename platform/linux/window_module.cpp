// Loads the window module once, on first use: the program itself links none
// of GTK and WebKit.
#include <dlfcn.h>

#include <memory>
#include <string>

#include "platform/window.h"

namespace platform {

namespace {

constexpr const char* WINDOW_MODULE = "quillmar-window.so";

struct ModuleCloser {
  void operator()(void* handle) const { ::dlclose(handle); }
};
using ModuleHandle = std::unique_ptr<void, ModuleCloser>;

struct Loaded {
  ModuleHandle handle;
  const WindowModule* entry = nullptr;
};

rt::Error load_error(const std::string& what) {
  const char* why = ::dlerror();
  return rt::Error(what + " " + WINDOW_MODULE, rt::Error(why != nullptr ? why : "no reason given"));
}

rt::Result<Loaded> load() {
  // Never unloaded: GTK, once started, cannot be taken out of the process.
  ModuleHandle handle(::dlopen(WINDOW_MODULE, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
  if (!handle) {
    return load_error("cannot load the window module");
  }
  using Entry = const WindowModule* (*)();
  auto* entry = reinterpret_cast<Entry>(::dlsym(handle.get(), WINDOW_MODULE_ENTRY));
  if (entry == nullptr) {
    return load_error("no entry point in the window module");
  }
  return Loaded{std::move(handle), entry()};
}

}  // namespace

rt::Result<const WindowModule*> window_module() {
  static const rt::Result<Loaded> loaded = load();
  if (!loaded) {
    return loaded.error();
  }
  return loaded->entry;
}

bool start_gtk() {
  auto module = window_module();
  return module && (*module)->start_gtk();
}

void show_message(const std::string& title, const std::string& message, DialogLevel level) {
  if (auto module = window_module()) {
    (*module)->run_dialog(title, message, level, false);
  }
}

bool ask_yes_no(const std::string& title, const std::string& question, DialogLevel level) {
  auto module = window_module();
  return module && (*module)->run_dialog(title, question, level, true);
}

}  // namespace platform
