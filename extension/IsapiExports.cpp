#include "extension/IsapiExports.h"

#include "extension/IsapiExtension.h"
#include "extension/SoapExtension.h"

// The one extension object: built while the library loads, destroyed while
// it unloads, so g_pExtension is set whenever the server can call in.
static CSoapExtension theExtension;

extern "C" {

BOOL GetExtensionVersion(HSE_VERSION_INFO* version) {
  return g_pExtension->GetExtensionVersion(version);
}

DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  return g_pExtension->HttpExtensionProc(ecb);
}

BOOL TerminateExtension(DWORD flags) { return g_pExtension->TerminateExtension(flags); }

}  // extern "C"
