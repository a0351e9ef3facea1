/* A C client that gSOAP generates from the served WSDL (?wsdl, document/
 * literal; wsdl2h -c, then soapcpp2 -c -C): calls GetRemoteTime at the
 * address the WSDL gives and prints the result. */
#include "TarvoSoapBinding.nsmap"
#include "soapH.h"

#include <stdio.h>

int main(void) {
  struct soap* soap = soap_new();
  struct _ns1__GetRemoteTime request = {0};
  struct _ns1__GetRemoteTimeResponse reply = {NULL};
  int failed = 0;
  if (soap_call___ns1__GetRemoteTime(soap, NULL, NULL, &request, &reply) == SOAP_OK &&
      reply.return_) {
    printf("%s\n", reply.return_);
  } else {
    soap_print_fault(soap, stderr);
    failed = 1;
  }
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
  return failed;
}
