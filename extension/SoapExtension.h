#pragma once
// The SOAP extension: answers a POST as one SOAP call and any other verb
// with a one-line banner.

#include "extension/IsapiExtension.h"
#include "extension/ServiceDescription.h"

class CSoapExtension : public CIsapiExtension {
 public:
  // Builds the service descriptions from their embedded templates.
  CSoapExtension();
  ~CSoapExtension() override = default;

  // Handles one request on the calling thread. A GET or HEAD whose query is
  // "wsdl" or "wsdl=rpc" (any letter case) gets that service description;
  // any other verb the banner. A POST initialises COM
  // (multithreaded) for the call and balances it before returning; the
  // reply is the response envelope or a fault envelope, written with one
  // WriteClient call. HSE_STATUS_SUCCESS for the banner, a response or a
  // method fault; HSE_STATUS_ERROR for the handler's own faults and when
  // COM cannot be initialised (then nothing is written).
  DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) override;
  // Version 4.0 and the description "SOAPExtension"; TRUE (FALSE for null).
  BOOL GetExtensionVersion(HSE_VERSION_INFO* version) override;

 private:
  // Writes a description with the URL the client asked as its address.
  DWORD WriteDescription(EXTENSION_CONTROL_BLOCK* ecb, DescriptionQuery which) const;

  const CServiceDescription m_description;     // read-only, shared by all threads
  const CServiceDescription m_rpcDescription;  // likewise
};
