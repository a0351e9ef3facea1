/*
 * Loads an extension library and hands requests to it. Load opens the file, finds the exports and
 * then makes the version call; only a library that passes all three becomes an object, and a
 * failure after dlopen closes the handle before it returns null. From then on the object owns the
 * handle until its destructor unloads the library.
 */
#include "host/Extension.h"

#include <dlfcn.h>

#include <cstring>

namespace host {
namespace {

template <class Fn>
Fn Export(void* handle, const char* name) {
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

}  // namespace

std::unique_ptr<Extension> Extension::Load(const std::string& file, std::string& error) {
  // A name without "/" would make dlopen search the library path.
  if (file.find('/') == std::string::npos) {
    error = "extension '" + file + "': not a path to a file";
    return nullptr;
  }
  // With RTLD_NOW a symbol that cannot be resolved fails the load here and not a later request;
  // RTLD_LOCAL keeps the library's symbols from those loaded after it.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = "cannot load extension: " + std::string(why ? why : file);
    return nullptr;
  }
  auto getVersion = Export<PFN_GETEXTENSIONVERSION>(handle, "GetExtensionVersion");
  auto proc = Export<PFN_HTTPEXTENSIONPROC>(handle, "HttpExtensionProc");
  if (getVersion == nullptr || proc == nullptr) {
    dlclose(handle);
    error = "extension '" + file + "' does not export " +
            (getVersion == nullptr ? "GetExtensionVersion" : "HttpExtensionProc");
    return nullptr;
  }
  HSE_VERSION_INFO info{};
  if (getVersion(&info) == FALSE) {
    dlclose(handle);
    error = "extension '" + file + "' refused to load (GetExtensionVersion returned FALSE)";
    return nullptr;
  }
  std::unique_ptr<Extension> extension(new Extension);
  extension->handle_ = handle;
  extension->httpExtensionProc_ = proc;
  // Optional: when it is missing the field stays null and the destructor skips the call.
  extension->terminateExtension_ = Export<PFN_TERMINATEEXTENSION>(handle, "TerminateExtension");
  // The description need not be terminated within its buffer.
  extension->description_.assign(info.lpszExtensionDesc,
                                 strnlen(info.lpszExtensionDesc, sizeof info.lpszExtensionDesc));
  return extension;
}

Extension::~Extension() {
  // Has to come before dlclose, which may unmap the code this pointer leads to.
  if (terminateExtension_ != nullptr) (void)terminateExtension_(HSE_TERM_MUST_UNLOAD);
  dlclose(handle_);
}

DWORD Extension::HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) const {
  try {
    return httpExtensionProc_(ecb);
  } catch (...) {
    return HSE_STATUS_ERROR;
  }
}

}  // namespace host
