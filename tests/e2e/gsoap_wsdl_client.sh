#!/bin/sh
# Generates a C client from the served WSDL with gSOAP's wsdl2h and soapcpp2,
# compiles it with CLIENT (gsoap_document_client.c for ?wsdl,
# gsoap_rpc_client.c for ?wsdl=rpc) in WORKDIR and runs it.
#   sh gsoap_wsdl_client.sh WSDL_URL WORKDIR CLIENT
set -e
here=$(cd "$(dirname "$0")" && pwd)
cd "$2"
wsdl2h -c -o service.h "$1" >wsdl2h.log 2>&1 || { cat wsdl2h.log >&2; exit 3; }
soapcpp2 -c -C -x -I/usr/share/gsoap/import service.h >soapcpp2.log 2>&1 ||
  { cat soapcpp2.log >&2; exit 3; }
cc -I. -o client "$here/$3" soapC.c soapClient.c -lgsoap
exec ./client
