/* A C client that gSOAP generates from a served WSDL (wsdl2h -c, then
 * soapcpp2 -c -C): calls GetRemoteTime through every binding at the address
 * the WSDL gives, and prints each result on a line of its own. Built with
 * RPC_DESCRIPTION defined for ?wsdl=rpc (its encoded and literal bindings),
 * without for ?wsdl (document/literal). */
#ifdef RPC_DESCRIPTION
#include "TarvoSoapEncodedBinding.nsmap"
#else
#include "TarvoSoapBinding.nsmap"
#endif
#include "soapH.h"

#include <stdio.h>

/* Prints the result of one call, or the fault; 1 for a failed call. */
static int Report(struct soap* soap, int status, const char* result) {
  if (status == SOAP_OK && result) {
    printf("%s\n", result);
    return 0;
  }
  soap_print_fault(soap, stderr);
  return 1;
}

int main(void) {
  struct soap* soap = soap_new();
  int failed = 0;
#ifdef RPC_DESCRIPTION
  char* encoded = NULL;
  struct ns1__GetRemoteTimeResponse_ literal = {NULL};
  int status = soap_call_ns1__GetRemoteTime(soap, NULL, NULL, &encoded);
  failed |= Report(soap, status, encoded);
  status = soap_call_ns1__GetRemoteTime_(soap, NULL, NULL, &literal);
  failed |= Report(soap, status, literal.return_);
#else
  struct _ns1__GetRemoteTime request;
  soap_default__ns1__GetRemoteTime(soap, &request);
  struct _ns1__GetRemoteTimeResponse reply = {NULL};
  const int status = soap_call___ns1__GetRemoteTime(soap, NULL, NULL, &request, &reply);
  failed |= Report(soap, status, reply.return_);
#endif
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
  return failed;
}
