#pragma once
// An extension library loaded from one configured file: its exports, the
// version handshake at load, and TerminateExtension with the unload.

#include "platform/isapi/Isapi.h"

#include <memory>
#include <string>

namespace host {

class Extension {
 public:
  // Loads file (a path, never searched for), finds its exports and calls
  // GetExtensionVersion. Null with error set to one line when the file does
  // not load, lacks GetExtensionVersion or HttpExtensionProc, or refuses.
  static std::unique_ptr<Extension> Load(const std::string& file, std::string& error);

  // Calls TerminateExtension (when exported) and unloads the library.
  ~Extension();
  Extension(const Extension&) = delete;
  Extension& operator=(const Extension&) = delete;

  // Runs one request; any exception that escapes the extension reads as
  // HSE_STATUS_ERROR.
  DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) const;
  // The description the extension gave at load ("" when it gave none).
  const std::string& Description() const { return description_; }

 private:
  Extension() = default;

  void* handle_ = nullptr;
  PFN_HTTPEXTENSIONPROC httpExtensionProc_ = nullptr;
  PFN_TERMINATEEXTENSION terminateExtension_ = nullptr;
  std::string description_;
};

}  // namespace host
