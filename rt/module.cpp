#include "rt/module.h"

#include <dlfcn.h>

#include <string>

namespace rt {

namespace {

Error load_error(const std::string& doing) {
  const char* why = ::dlerror();
  return Error(doing, Error(why != nullptr ? why : "no reason given"));
}

}  // namespace

Result<void*> module_function(const char* what, const char* file, const char* entry) {
  // The handle is never closed (RTLD_NODELETE keeps the module even if it were).
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    return load_error(std::string("cannot load ") + what + " " + file);
  }
  void* function = ::dlsym(handle, entry);
  if (function == nullptr) {
    return load_error(std::string("no entry point in ") + what + " " + file);
  }
  return function;
}

}  // namespace rt
