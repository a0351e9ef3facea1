#pragma once
// The extension object behind the three exports: an abstract base that the
// web server's entry points forward to through g_pExtension.

#include "platform/isapi/Isapi.h"

// Base of every extension object. Constructing one registers it in
// g_pExtension; destroying it clears the registration.
class CIsapiExtension {
 public:
  CIsapiExtension();
  CIsapiExtension(const CIsapiExtension&) = delete;
  CIsapiExtension& operator=(const CIsapiExtension&) = delete;
  virtual ~CIsapiExtension();

  // Answers one request; returns HSE_STATUS_SUCCESS or HSE_STATUS_ERROR.
  virtual DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) = 0;
  // Fills in the version and description; FALSE refuses the load.
  virtual BOOL GetExtensionVersion(HSE_VERSION_INFO* version) = 0;
  // Agrees to every unload, advisory or mandatory: TRUE.
  virtual BOOL TerminateExtension(DWORD flags);
};

// The registered extension object, or null while none exists.
extern CIsapiExtension* g_pExtension;
