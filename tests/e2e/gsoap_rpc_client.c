/* A C client that gSOAP generates from the served rpc WSDL (?wsdl=rpc;
 * wsdl2h -c, then soapcpp2 -c -C): calls GetRemoteTime through both bindings
 * at the address the WSDL gives, and prints each result on a line of its own. */
#include "TarvoSoapEncodedBinding.nsmap"
#include "soapH.h"

#include <stdio.h>

int main(void) {
  struct soap* soap = soap_new();
  int failed = 0;
  char* encoded = NULL;
  struct ns1__GetRemoteTimeResponse_ literal = {NULL};
  if (soap_call_ns1__GetRemoteTime(soap, NULL, NULL, &encoded) == SOAP_OK && encoded) {
    printf("%s\n", encoded);
  } else {
    soap_print_fault(soap, stderr);
    failed = 1;
  }
  if (soap_call_ns1__GetRemoteTime_(soap, NULL, NULL, &literal) == SOAP_OK && literal.return_) {
    printf("%s\n", literal.return_);
  } else {
    soap_print_fault(soap, stderr);
    failed = 1;
  }
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
  return failed;
}
